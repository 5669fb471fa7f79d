// One connection of HttpServer: reads one request (head, then the body as it
// arrives), hands it to the handler, writes the answer under a deadline and
// closes. Only http_server.cc includes this file.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "client_source.h"
#include "http_exchange.h"
#include "http_server.h"
#include "command_option.h"
#include "log_text.h"
#include "tool_log.h"

namespace orvan::internal {

inline constexpr char kHealthPath[] = "/healthz";

// The answer to /healthz: that the server answers, nothing more.
inline HttpResponse HealthAnswer(const HttpRequest& request) {
  if (request.method == "GET") return HttpResponse::Text(200, "ok\n");
  HttpResponse refused = HttpResponse::Error(405, "use GET");
  refused.headers.emplace_back("Allow", "GET");
  return refused;
}

struct HttpServerState {
  HttpServerSettings settings;
  HttpAsyncHandler handler;
  std::optional<asio::ssl::context> tls;
  // Connections open now, in total and per client source (ClientSource).
  size_t open = 0;
  std::unordered_map<std::string, size_t> openPerAddress;
  LogThrottle refusalLog;
  LogThrottle writeTimeoutLog;
};

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Body bytes read per step: the body grows with what arrives, never to the announced size at once.
inline constexpr size_t kBodyChunkBytes = 16 * 1024;
// A paced body is read in this many pieces a second.
inline constexpr size_t kPacedReadsPerSecond = 20;
// After an answer sent before the request was read whole, unread bytes are
// drained this long so that closing does not reset the answer away.
inline constexpr std::chrono::seconds kLingerTime{1};

template <class Stream>
class HttpSession : public IHttpExchange, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, std::shared_ptr<HttpServerState> shared, std::string address, bool loopback)
      : stream_(std::move(stream)),
        deadline_(stream_.get_executor()),
        delay_(stream_.get_executor()),
        shared_(std::move(shared)),
        head_(shared_->settings.maxHeaderBytes),
        source_(ClientSource(address)) {
    request_.remoteAddress = std::move(address);
    request_.fromLoopback = loopback;
    ++shared_->open;
    ++shared_->openPerAddress[source_];
  }

  ~HttpSession() override {
    --shared_->open;
    auto it = shared_->openPerAddress.find(source_);
    if (it != shared_->openPerAddress.end() && --it->second == 0) shared_->openPerAddress.erase(it);
  }

  void start() {
    auto self = this->shared_from_this();
    deadline_.expires_after(shared_->settings.requestTimeout);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec && !self->requestRead_ && !self->answered_) self->close();
    });
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
        if (!ec) self->readHead();
        else self->close();
      });
    } else {
      readHead();
    }
  }

  const HttpRequest& request() const override { return request_; }
  bool answered() const override { return answered_; }
  void onClientGone(std::function<void()> callback) override { gone_ = std::move(callback); }

  void respond(HttpResponse response) override {
    if (answered_ || closed_) return;
    answered_ = true;
    gone_ = nullptr;
    response_ = std::move(response);
    deadline_.cancel();
    if (response_.delay.count() <= 0) return send();
    auto self = this->shared_from_this();
    delay_.expires_after(response_.delay);
    delay_.async_wait([self](std::error_code ec) {
      if (!ec) self->send();
    });
  }

 private:
  void readHead() {
    auto self = this->shared_from_this();
    asio::async_read_until(stream_, head_, "\r\n\r\n", [self](std::error_code ec, size_t headBytes) {
      if (ec == asio::error::not_found) return self->respond(HttpResponse::Error(431, "request header too large"));
      if (ec) return self->close();
      self->onHead(headBytes);
    });
  }

  void onHead(size_t headBytes) {
    constexpr size_t kHeadEndBytes = 4;
    const auto begin = asio::buffers_begin(head_.data());
    const std::string head(begin, begin + static_cast<std::ptrdiff_t>(headBytes - kHeadEndBytes));
    head_.consume(headBytes);
    int status = 400;
    std::string problem;
    auto parsed = ParseRequestHead(head, shared_->settings.maxBodyBytes, &status, &problem);
    if (!parsed) return respond(HttpResponse::Error(status, problem));
    std::string remote = std::move(request_.remoteAddress);
    const bool loopback = request_.fromLoopback;
    request_ = std::move(parsed->request);
    request_.remoteAddress = std::move(remote);
    request_.fromLoopback = loopback;
    bodyLength_ = parsed->contentLength;

    if (shared_->settings.healthz && request_.path == kHealthPath) return respond(HealthAnswer(request_));
    if (const HttpHeaderCheck& check = shared_->settings.headerCheck) {
      std::optional<HttpResponse> early;
      try {
        early = check(request_);
      } catch (const std::exception& e) {
        logFailure(e);
        early = HttpResponse::Error(500, "internal error");
      }
      if (early) return respond(std::move(*early));
    }
    if (const HttpBodyPace& pace = shared_->settings.bodyPace) {
      try {
        bytesPerSecond_ = pace(request_);
      } catch (const std::exception& e) {
        logFailure(e);
        return respond(HttpResponse::Error(500, "internal error"));
      }
    }
    const size_t buffered = std::min(head_.size(), bodyLength_);
    const auto rest = asio::buffers_begin(head_.data());
    request_.body.assign(rest, rest + static_cast<std::ptrdiff_t>(buffered));
    head_.consume(head_.size());
    readBody();
  }

  void readBody() {
    const size_t missing = bodyLength_ - request_.body.size();
    if (missing == 0) return dispatch();
    const size_t piece =
        bytesPerSecond_ == 0 ? kBodyChunkBytes
                             : std::clamp<size_t>(bytesPerSecond_ / kPacedReadsPerSecond, 1, kBodyChunkBytes);
    chunk_.resize(std::min(piece, missing));
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(chunk_), [self](std::error_code ec, size_t n) {
      if (ec) return self->close();
      self->request_.body.append(self->chunk_.data(), n);
      if (self->bytesPerSecond_ == 0) return self->readBody();
      self->pauseAfter(n);
    });
  }

  // A paced body: the next read waits as long as `bytes` take at the pace,
  // and the client has `requestTimeout` anew.
  void pauseAfter(size_t bytes) {
    auto self = this->shared_from_this();
    deadline_.expires_after(shared_->settings.requestTimeout);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec && !self->requestRead_ && !self->answered_) self->close();
    });
    delay_.expires_after(std::chrono::microseconds(bytes * 1000000 / bytesPerSecond_));
    delay_.async_wait([self](std::error_code ec) {
      if (!ec && !self->closed_) self->readBody();
    });
  }

  void dispatch() {
    requestRead_ = true;
    std::vector<char>().swap(chunk_);
    deadline_.cancel();
    auto self = this->shared_from_this();
    try {
      shared_->handler(self);
    } catch (const std::exception& e) {
      logFailure(e);
      respond(HttpResponse::Error(500, "internal error"));
    }
    if (!writing_ && !closed_) watchClient();
  }

  // Until the answer is written, reads what the client sends after its
  // request: the client going away ends the exchange.
  void watchClient() {
    auto scratch = std::make_shared<std::array<char, 256>>();
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(*scratch), [self, scratch](std::error_code ec, size_t) {
      if (self->writing_ || self->closed_) return;
      if (!ec) return self->watchClient();
      std::function<void()> gone = std::move(self->gone_);
      self->gone_ = nullptr;
      self->close();
      if (gone) gone();
    });
  }

  void send() {
    if (closed_) return;
    writing_ = true;
    replyHead_ = SerializeResponseHead(response_, shared_->settings.httpVersion);
    auto self = this->shared_from_this();
    deadline_.expires_after(shared_->settings.writeTimeout);
    deadline_.async_wait([self](std::error_code ec) {
      if (ec || self->closed_) return;
      size_t heldBack = 0;
      if (self->shared_->writeTimeoutLog.allow(&heldBack)) {
        std::string line = "closed the connection of " + self->request_.remoteAddress +
                           ": answer not taken within " + FormatSeconds(self->shared_->settings.writeTimeout) + " s";
        if (heldBack) line += " (and " + std::to_string(heldBack) + " more since the last such line)";
        WriteLogLine(self->shared_->settings.logName, line);
      }
      self->close();
    });
    const std::string& body = response_.bodyText();
    const size_t bodyBytes = std::min(body.size(), response_.cutAfter.value_or(body.size()));
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(replyHead_), asio::buffer(body.data(), bodyBytes)};
    asio::async_write(stream_, buffers, [self](std::error_code ec, size_t) {
      self->deadline_.cancel();
      if (ec) return self->close();
      if (self->response_.cutAfter) return self->holdThenClose();
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->close();
      } else if (self->requestRead_) {
        std::error_code ignored;
        self->stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        self->close();
      } else {
        self->linger();
      }
    });
  }

  // A cut answer: the connection stays open and silent, then closes without the rest.
  void holdThenClose() {
    if (response_.holdAfterCut.count() <= 0) return close();
    auto self = this->shared_from_this();
    delay_.expires_after(response_.holdAfterCut);
    delay_.async_wait([self](std::error_code) { self->close(); });
  }

  // Plain TCP only.
  void linger() {
    std::error_code ignored;
    stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto self = this->shared_from_this();
    deadline_.expires_after(kLingerTime);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(*scratch), [self, scratch](std::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    gone_ = nullptr;
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
    deadline_.cancel();
    delay_.cancel();
  }

  void logFailure(const std::exception& e) const {
    WriteLogLine(shared_->settings.logName, request_.method + ' ' + request_.path + " failed: " + e.what());
  }

  Stream stream_;
  // The request's deadline, then the answer's, then the lingering close's.
  asio::steady_timer deadline_;
  asio::steady_timer delay_;
  std::shared_ptr<HttpServerState> shared_;
  asio::streambuf head_;
  // The client's source, as its connection is counted in openPerAddress.
  std::string source_;
  HttpRequest request_;
  size_t bodyLength_ = 0;
  // 0: the body is read as fast as it comes.
  size_t bytesPerSecond_ = 0;
  std::vector<char> chunk_;
  HttpResponse response_;
  std::string replyHead_;
  std::function<void()> gone_;
  bool requestRead_ = false;
  bool answered_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace orvan::internal
