// The admin interface: HTTP/1.1 with JSON bodies on a loopback address, on the
// tools' common HTTP server. Every request carries "Authorization: Bearer
// <admin key>". Endpoints are listed in README.md.
//
// Thread contract: created, used and destroyed on the control thread (the one
// running its io_context); requests reach the rooms' shards from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http_exchange.h"
#include "http_server.h"
#include "hub_shards.h"

namespace orvan::internal {

// The request logic without the socket: authorisation, routing, validation.
// Answers at once, or once the room's thread has (503 past the shards' timeout).
void HandleAdminRequest(HubShards& shards, const std::string& adminKey, const std::shared_ptr<IHttpExchange>& exchange);

class AdminServer {
 public:
  AdminServer(asio::io_context& io, HubShards& shards, std::string adminKey);
  ~AdminServer();

  // Refuses any address that is not a loopback address.
  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return server_.port(); }
  void stop();

 private:
  HttpServer server_;
};

}  // namespace orvan::internal
