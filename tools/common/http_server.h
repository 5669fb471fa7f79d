// A small HTTP/1.1 server on standalone asio for the project's tools: one
// request per connection, bounded head and body, a deadline for reading the
// request, optional TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http_router.h"

namespace orvan::internal {

struct HttpServerSettings {
  // Prefix of the server's lines on stderr, e.g. "orvan-devserver".
  std::string logName = "http";
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1 << 20;
  // Time a client has to send its whole request.
  std::chrono::milliseconds requestTimeout{10000};
  // PEM files; https when both are set.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

// What the server's connections share with it; they may outlive it.
struct HttpServerState;

// Thread contract: created, used and destroyed on the thread that runs `io`.
class HttpServer {
 public:
  HttpServer(asio::io_context& io, HttpServerSettings settings, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS certificate when configured, binds and starts accepting.
  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return port_; }
  // "http" or "https".
  const char* scheme() const;
  // Stops accepting; requests in progress are still answered.
  void stop();

 private:
  void accept();

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<HttpServerState> shared_;
  uint16_t port_ = 0;
};

// "IPv4:PORT" or "[IPv6]:PORT", port 0 to 65535.
bool ParseEndpoint(const std::string& text, asio::ip::tcp::endpoint* out, std::string* error);
// The endpoint's address as a URL host: IPv6 in brackets.
std::string HostForUrl(const asio::ip::tcp::endpoint& at);

}  // namespace orvan::internal
