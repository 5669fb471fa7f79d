#include "http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "client_source.h"
#include "command_option.h"
#include "http_session.h"
#include "tool_log.h"

namespace orvan::internal {
namespace {

using asio::ip::tcp;

// accept() failures that end only when descriptors or memory are freed.
bool OutOfResources(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

HttpAsyncHandler AnswerAtOnce(HttpHandler handler) {
  return [handler = std::move(handler)](const std::shared_ptr<IHttpExchange>& exchange) {
    exchange->respond(handler(exchange->request()));
  };
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, HttpServerSettings settings, HttpHandler handler)
    : HttpServer(io, std::move(settings), AnswerAtOnce(std::move(handler))) {}

HttpServer::HttpServer(asio::io_context& io, HttpServerSettings settings, HttpAsyncHandler handler)
    : acceptor_(io), acceptRetry_(io), shared_(std::make_shared<HttpServerState>()) {
  shared_->settings = std::move(settings);
  shared_->handler = std::move(handler);
}

HttpServer::~HttpServer() { stop(); }

const char* HttpServer::scheme() const { return shared_->tls ? "https" : "http"; }

bool HttpServer::listen(const tcp::endpoint& at, std::string* error) {
  const HttpServerSettings& settings = shared_->settings;
  if (settings.tlsCertFile.empty() != settings.tlsKeyFile.empty()) {
    *error = "a TLS certificate and its key go together";
    return false;
  }
  std::error_code ec;
  if (!settings.tlsCertFile.empty()) {
    shared_->tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(shared_->tls->native_handle(), TLS1_2_VERSION);
    shared_->tls->use_certificate_chain_file(settings.tlsCertFile, ec);
    if (ec) {
      *error = "cannot load the certificate " + settings.tlsCertFile + ": " + ec.message();
      return false;
    }
    shared_->tls->use_private_key_file(settings.tlsKeyFile, asio::ssl::context::pem, ec);
    if (ec) {
      *error = "cannot load the key " + settings.tlsKeyFile + ": " + ec.message();
      return false;
    }
  }
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  accept();
  return true;
}

void HttpServer::stop() {
  std::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
}

void HttpServer::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    // Checked before touching `this`: a closed or destroyed acceptor reports operation_aborted.
    if (ec == asio::error::operation_aborted) return;
    if (!acceptor_.is_open()) return;
    if (OutOfResources(ec)) return pauseAccepting(ec);
    if (acceptPaused_) {
      acceptPaused_ = false;
      WriteLogLine(shared_->settings.logName, "accepting connections again");
    }
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void HttpServer::pauseAccepting(const std::error_code& why) {
  // Retrying at once would spin: the waiting connection keeps the acceptor readable.
  if (!acceptPaused_) {
    acceptPaused_ = true;
    WriteLogLine(shared_->settings.logName, "cannot accept connections: " + why.message() +
                                                "; accepting paused, retried every " +
                                                FormatSeconds(shared_->settings.acceptRetryDelay) + " s");
  }
  acceptRetry_.expires_after(shared_->settings.acceptRetryDelay);
  acceptRetry_.async_wait([this](std::error_code ec) {
    if (!ec) accept();
  });
}

void HttpServer::admit(tcp::socket socket) {
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const std::string address = peer.address().to_string();
  const HttpServerSettings& settings = shared_->settings;
  const auto it = shared_->openPerAddress.find(ClientSource(address));
  const size_t fromAddress = it == shared_->openPerAddress.end() ? 0 : it->second;
  if (shared_->open >= settings.maxConnections || fromAddress >= settings.maxConnectionsPerAddress) {
    size_t heldBack = 0;
    if (shared_->refusalLog.allow(&heldBack)) {
      std::string line = "refused a connection from " + address + ": ";
      if (shared_->open >= settings.maxConnections) {
        line += std::to_string(shared_->open) + " connections open (limit " +
                std::to_string(settings.maxConnections) + ")";
      } else {
        line += std::to_string(fromAddress) + " open from its source " + ClientSource(address) + " (limit " +
                std::to_string(settings.maxConnectionsPerAddress) + ")";
      }
      if (heldBack) line += "; " + std::to_string(heldBack) + " more refused since the last such line";
      WriteLogLine(settings.logName, line);
    }
    return;  // the socket closes here
  }
  const bool loopback = peer.address().is_loopback();
  if (shared_->tls) {
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *shared_->tls), shared_, address, loopback)
        ->start();
  } else {
    std::make_shared<HttpSession<tcp::socket>>(std::move(socket), shared_, address, loopback)->start();
  }
}

std::string HostForUrl(const tcp::endpoint& at) {
  const std::string host = at.address().to_string();
  return at.address().is_v6() ? "[" + host + "]" : host;
}

}  // namespace orvan::internal
