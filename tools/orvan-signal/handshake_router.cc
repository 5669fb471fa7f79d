#include "handshake_router.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/socket_base.hpp>

#include "http_message.h"
#include "hub_shards.h"
#include "signal_hub.h"
#include "tool_log.h"
#include "wire/join_token.h"

namespace orvan::internal {
namespace {

constexpr int kListenBacklog = 4096;
// Accepting again after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The whole handshake has this long (websocketpp's own deadline for the rest).
constexpr std::chrono::milliseconds kHeadDeadline{5000};
// A head that came in pieces is looked at again this much later (the socket
// stays readable while the piece that came is unread).
constexpr std::chrono::milliseconds kPartialHeadRetry{5};
// websocketpp refuses larger heads; one this long goes to shard 0 to be refused.
constexpr size_t kMaxHeadBytes = 16000;

}  // namespace

size_t HomeOfRequestHead(std::string_view head, size_t shardCount) {
  int status = 0;
  std::string problem;
  std::optional<HttpRequestHead> parsed = ParseRequestHead(head, 0, &status, &problem);
  if (!parsed) return 0;
  std::optional<wire::JoinTokenClaims> claims =
      wire::ReadJoinToken(internal::BearerTokenOf(parsed->request.header("Authorization")));
  if (!claims) return 0;
  return HomeShard(claims->vhost, claims->channel, shardCount);
}

struct HandshakeRouter::Pending {
  explicit Pending(asio::io_context& io) : socket(io), deadline(io), retry(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  asio::steady_timer retry;
};

HandshakeRouter::HandshakeRouter(asio::io_context& io, size_t shardCount, bool peekHeads, HandOver handOver)
    : io_(io),
      shardCount_(shardCount),
      peekHeads_(peekHeads && shardCount > 1),
      handOver_(std::move(handOver)),
      acceptor_(io),
      acceptTimer_(io) {}

HandshakeRouter::~HandshakeRouter() { stop(); }

bool HandshakeRouter::listen(const asio::ip::tcp::endpoint& at, std::string* error) {
  std::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(kListenBacklog, ec);
  if (ec) {
    *error = ec.message();
    std::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  acceptNext();
  return true;
}

void HandshakeRouter::stop() {
  std::error_code ec;
  acceptTimer_.cancel();
  acceptor_.close(ec);
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [raw, p] : pending) {
    p->deadline.cancel();
    p->retry.cancel();
    p->socket.close(ec);
  }
}

// One accept at a time, so that accepting can pause while the process has no
// descriptor left instead of retrying at once.
void HandshakeRouter::acceptNext() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      return pauseAccepting(ec.message());
    }
    if (acceptPaused_) {
      acceptPaused_ = false;
      WriteLogLine("orvan-signal", "accepting connections again");
    }
    const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
    if (!peekHeads_) {
      // Nothing to read the room from (wss://): the threads take turns.
      std::error_code released;
      auto fd = socket.release(released);
      if (!released) handOver_(nextShard_++ % shardCount_, fd, protocol);
    } else {
      auto pending = std::make_shared<Pending>(io_);
      pending->socket = std::move(socket);
      pending_[pending.get()] = pending;
      pending->deadline.expires_after(kHeadDeadline);
      pending->deadline.async_wait([this, pending](std::error_code cancelled) {
        if (!cancelled) drop(pending);
      });
      waitForHead(pending);
    }
    acceptNext();
  });
}

void HandshakeRouter::pauseAccepting(const std::string& why) {
  if (!acceptPaused_) {
    acceptPaused_ = true;
    WriteLogLine("orvan-signal",
                 "accept failed (" + why + "); retrying every " + std::to_string(kAcceptRetry.count()) + " ms");
  }
  acceptTimer_.expires_after(kAcceptRetry);
  acceptTimer_.async_wait([this](std::error_code ec) {
    if (!ec) acceptNext();
  });
}

void HandshakeRouter::waitForHead(const std::shared_ptr<Pending>& pending) {
  pending->socket.async_wait(asio::socket_base::wait_read, [this, pending](std::error_code ec) {
    if (ec) return drop(pending);
    peek(pending);
  });
}

void HandshakeRouter::peek(const std::shared_ptr<Pending>& pending) {
  char head[kMaxHeadBytes];
  const ssize_t got = ::recv(pending->socket.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return waitForHead(pending);
  if (got <= 0) return drop(pending);  // closed before its head was complete
  const std::string_view text(head, static_cast<size_t>(got));
  const size_t end = text.find("\r\n\r\n");
  if (end != std::string_view::npos) return route(pending, HomeOfRequestHead(text.substr(0, end + 2), shardCount_));
  if (text.size() >= kMaxHeadBytes) return route(pending, 0);
  pending->retry.expires_after(kPartialHeadRetry);
  pending->retry.async_wait([this, pending](std::error_code ec) {
    if (!ec) waitForHead(pending);
  });
}

void HandshakeRouter::route(const std::shared_ptr<Pending>& pending, size_t shard) {
  pending_.erase(pending.get());
  pending->deadline.cancel();
  std::error_code ec;
  const asio::ip::tcp protocol = pending->socket.local_endpoint(ec).protocol();
  auto fd = pending->socket.release(ec);
  if (!ec) handOver_(shard, fd, protocol);
}

void HandshakeRouter::drop(const std::shared_ptr<Pending>& pending) {
  if (!pending_.erase(pending.get())) return;
  std::error_code ec;
  pending->deadline.cancel();
  pending->retry.cancel();
  pending->socket.close(ec);
}

}  // namespace orvan::internal
