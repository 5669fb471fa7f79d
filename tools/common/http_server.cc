#include "http_server.h"

#include <openssl/ssl.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <type_traits>

namespace orvan::internal {

struct HttpServerState {
  HttpServerSettings settings;
  HttpHandler handler;
  std::optional<asio::ssl::context> tls;
};

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr char kHeadEnd[] = "\r\n\r\n";

// One connection: read one request, answer it, close.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, std::shared_ptr<const HttpServerState> shared)
      : stream_(std::move(stream)),
        deadline_(stream_.get_executor()),
        delay_(stream_.get_executor()),
        shared_(std::move(shared)),
        head_(shared_->settings.maxHeaderBytes) {}

  void start() {
    auto self = this->shared_from_this();
    deadline_.expires_after(shared_->settings.requestTimeout);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec) self->close();
    });
    std::error_code ec;
    const tcp::endpoint peer = stream_.lowest_layer().remote_endpoint(ec);
    if (!ec) {
      request_.remoteAddress = peer.address().to_string();
      request_.fromLoopback = peer.address().is_loopback();
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
        if (!ec) self->readHead();
        else self->close();
      });
    } else {
      readHead();
    }
  }

 private:
  void readHead() {
    auto self = this->shared_from_this();
    asio::async_read_until(stream_, head_, kHeadEnd, [self](std::error_code ec, size_t headBytes) {
      if (ec == asio::error::not_found) return self->respond(HttpResponse::Error(431, "request header too large"));
      if (ec) return self->close();
      self->onHead(headBytes);
    });
  }

  void onHead(size_t headBytes) {
    const auto begin = asio::buffers_begin(head_.data());
    const std::string head(begin, begin + static_cast<std::ptrdiff_t>(headBytes - (sizeof kHeadEnd - 1)));
    head_.consume(headBytes);
    int status = 400;
    std::string problem;
    auto parsed = ParseRequestHead(head, shared_->settings.maxBodyBytes, &status, &problem);
    if (!parsed) return respond(HttpResponse::Error(status, problem));
    const std::string remote = request_.remoteAddress;
    const bool loopback = request_.fromLoopback;
    request_ = std::move(parsed->request);
    request_.remoteAddress = remote;
    request_.fromLoopback = loopback;

    const size_t length = parsed->contentLength;
    const size_t have = std::min(head_.size(), length);
    const auto rest = asio::buffers_begin(head_.data());
    request_.body.assign(rest, rest + static_cast<std::ptrdiff_t>(have));
    if (have == length) return onRequest();
    request_.body.resize(length);
    auto self = this->shared_from_this();
    asio::async_read(stream_, asio::buffer(&request_.body[have], length - have),
                     [self](std::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->onRequest();
                     });
  }

  void onRequest() {
    HttpResponse response;
    try {
      response = shared_->handler(request_);
    } catch (const std::exception& e) {
      std::cerr << shared_->settings.logName << ": " << request_.method << ' ' << request_.path
                << " failed: " << e.what() << '\n';
      response = HttpResponse::Error(500, "internal error");
    }
    deadline_.cancel();
    if (response.delay.count() <= 0) return respond(response);
    auto self = this->shared_from_this();
    delay_.expires_after(response.delay);
    delay_.async_wait([self, response](std::error_code ec) {
      if (!ec) self->respond(response);
    });
  }

  void respond(const HttpResponse& response) {
    reply_ = SerializeResponse(response);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(reply_), [self](std::error_code, size_t) { self->close(); });
  }

  void close() {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
    deadline_.cancel();
    delay_.cancel();
  }

  Stream stream_;
  asio::steady_timer deadline_;
  asio::steady_timer delay_;
  std::shared_ptr<const HttpServerState> shared_;
  asio::streambuf head_;
  HttpRequest request_;
  std::string reply_;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, HttpServerSettings settings, HttpHandler handler)
    : acceptor_(io), shared_(std::make_shared<HttpServerState>()) {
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
}

void HttpServer::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    // Checked before touching `this`: a closed or destroyed acceptor reports operation_aborted.
    if (ec == asio::error::operation_aborted) return;
    if (!acceptor_.is_open()) return;
    if (!ec) {
      if (shared_->tls) {
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *shared_->tls), shared_)->start();
      } else {
        std::make_shared<HttpSession<tcp::socket>>(std::move(socket), shared_)->start();
      }
    }
    accept();
  });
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
