// The admin interface: HTTP/1.1 with JSON bodies on a loopback address. Every
// request carries "Authorization: Bearer <admin key>". Endpoints are listed in
// README.md.
//
// Thread contract: created, used and destroyed on the thread that runs the
// io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "signal_hub.h"

namespace orvan::internal {

struct AdminResponse {
  int status = 200;
  nlohmann::json body;
};

// The request logic without the socket: authorisation, routing, validation.
AdminResponse HandleAdminRequest(SignalHub& hub, const std::string& adminKey,
                                 const std::string& method, const std::string& path,
                                 const std::string& authorization, const std::string& body);

class AdminServer {
 public:
  AdminServer(asio::io_context& io, SignalHub& hub, std::string adminKey);
  ~AdminServer();

  // Refuses any address that is not a loopback address.
  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return port_; }
  void stop();

 private:
  void accept();

  asio::io_context& io_;
  SignalHub& hub_;
  std::string adminKey_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

}  // namespace orvan::internal
