// The admin interface: HTTP/1.1 with JSON bodies on a loopback address, on the
// tools' common HTTP server. Every request carries "Authorization: Bearer
// <admin key>". Endpoints are listed in README.md.
//
// Thread contract: created, used and destroyed on the thread that runs the
// io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http_server.h"
#include "signal_hub.h"

namespace orvan::internal {

// The request logic without the socket: authorisation, routing, validation.
HttpResponse HandleAdminRequest(SignalHub& hub, const std::string& adminKey, const HttpRequest& request);

class AdminServer {
 public:
  AdminServer(asio::io_context& io, SignalHub& hub, std::string adminKey);
  ~AdminServer();

  // Refuses any address that is not a loopback address.
  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return server_.port(); }
  void stop();

 private:
  HttpServer server_;
};

}  // namespace orvan::internal
