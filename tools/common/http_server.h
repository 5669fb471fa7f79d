// A small HTTP/1.1 server on standalone asio for the project's tools: one
// request per connection, bounded head and body, the body read only once the
// head is accepted, deadlines for reading the request and writing the answer,
// caps on open connections, optional TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http_exchange.h"
#include "http_router.h"

namespace orvan::internal {

// Sees a request once its head is read, before any byte of its body (the
// body is empty): an answer (401, 403, 404, 405, 413 ...) ends the request
// there, std::nullopt lets the body be read and the handler called.
// Runs on the server's thread; may throw (the server answers 500).
using HttpHeaderCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// Asked once a request's head is accepted: the pace, in bytes a second, at
// which its body is read (a slow link for clients under test); 0 reads it as
// fast as it comes. Runs on the server's thread.
using HttpBodyPace = std::function<size_t(const HttpRequest&)>;

struct HttpServerSettings {
  // Name in the server's log lines on stderr (after the timestamp), e.g. "orvan-devserver".
  std::string logName = "http";
  // Answer `GET /healthz` with 200 "ok" before headerCheck and the handler:
  // no key needed, nothing recorded, nothing told but that the server answers.
  bool healthz = false;
  // The version the status line names: "HTTP/1.0" for servers whose clients expect it.
  std::string httpVersion = "HTTP/1.1";
  size_t maxHeaderBytes = 16 * 1024;
  // Announced bodies beyond this are refused with 413 before any byte is read.
  size_t maxBodyBytes = 1 << 20;
  // Time a client has to send its whole request.
  std::chrono::milliseconds requestTimeout{10000};
  // Time a client has to take in the whole answer; then the connection is closed.
  std::chrono::milliseconds writeTimeout{30000};
  // Connections open at once, in total and from one IP address; a connection
  // beyond either is closed at once (and logged).
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 256;
  // While descriptors are exhausted, accepting pauses this long between tries.
  std::chrono::milliseconds acceptRetryDelay{200};
  // PEM files; https when both are set.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  HttpHeaderCheck headerCheck;
  // Unset: every body is read as fast as it comes. A paced body gives its
  // client `requestTimeout` anew for each piece, since the server is the slow side.
  HttpBodyPace bodyPace;
};

// What the server's connections share with it; they may outlive it.
struct HttpServerState;

// Thread contract: created, used and destroyed on the thread that runs `io`.
class HttpServer {
 public:
  // `handler` answers each request at once.
  HttpServer(asio::io_context& io, HttpServerSettings settings, HttpHandler handler);
  // `handler` may keep the exchange and answer later (long polling).
  HttpServer(asio::io_context& io, HttpServerSettings settings, HttpAsyncHandler handler);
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
  void admit(asio::ip::tcp::socket socket);
  void pauseAccepting(const std::error_code& why);

  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::shared_ptr<HttpServerState> shared_;
  uint16_t port_ = 0;
  bool acceptPaused_ = false;
};

// The endpoint's address as a URL host: IPv6 in brackets.
std::string HostForUrl(const asio::ip::tcp::endpoint& at);

}  // namespace orvan::internal
