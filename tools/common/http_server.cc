#include "http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>

#include "http_session.h"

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
      std::cerr << shared_->settings.logName << ": accepting connections again\n";
    }
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void HttpServer::pauseAccepting(const std::error_code& why) {
  // Retrying at once would spin: the waiting connection keeps the acceptor readable.
  if (!acceptPaused_) {
    acceptPaused_ = true;
    std::cerr << shared_->settings.logName << ": cannot accept connections: " << why.message()
              << "; accepting paused, retried every " << shared_->settings.acceptRetryDelay.count() << " ms\n";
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
  const auto it = shared_->openPerAddress.find(address);
  const size_t fromAddress = it == shared_->openPerAddress.end() ? 0 : it->second;
  if (shared_->open >= settings.maxConnections || fromAddress >= settings.maxConnectionsPerAddress) {
    size_t heldBack = 0;
    if (shared_->refusalLog.allow(&heldBack)) {
      std::cerr << settings.logName << ": refused a connection from " << address << ": ";
      if (shared_->open >= settings.maxConnections) {
        std::cerr << shared_->open << " connections open (limit " << settings.maxConnections << ")";
      } else {
        std::cerr << fromAddress << " open from this address (limit " << settings.maxConnectionsPerAddress << ")";
      }
      if (heldBack) std::cerr << "; " << heldBack << " more refused since the last such line";
      std::cerr << '\n';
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

bool ParseEndpoint(const std::string& text, tcp::endpoint* out, std::string* error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5 ||
      !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    *error = "expected IP:PORT, not " + text;
    return false;
  }
  const unsigned long port = std::stoul(text.substr(colon + 1));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || port > 65535) {
    *error = "expected IP:PORT, not " + text;
    return false;
  }
  *out = tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

std::string HostForUrl(const tcp::endpoint& at) {
  const std::string host = at.address().to_string();
  return at.address().is_v6() ? "[" + host + "]" : host;
}

}  // namespace orvan::internal
