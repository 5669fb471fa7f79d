// Accepts the WebSocket port's connections and hands each to the I/O shard
// that is home to the room its join token names. For ws:// it peeks at the
// HTTP request head (nothing is read off the socket: the shard's WebSocket
// server reads the handshake itself); a head without a readable token goes to
// shard 0, where the handshake is refused. wss:// connections, whose head is
// encrypted, go to the shards in turn. Accepting pauses while the process
// has no descriptor left.
//
// Thread contract: created, used and destroyed on the control thread; the
// hand-over callback runs there too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace orvan::internal {

// The shard of the room named by the join token of a request head (request
// line and fields); 0 when it names none.
size_t HomeOfRequestHead(std::string_view head, size_t shardCount);

class HandshakeRouter {
 public:
  // An accepted connection for `shard`: `socket` is open and now the callee's.
  using HandOver = std::function<void(size_t shard, asio::ip::tcp::socket::native_handle_type socket,
                                      const asio::ip::tcp& protocol)>;

  // `peekHeads` false (wss://, or one shard): connections go to the shards in turn.
  HandshakeRouter(asio::io_context& io, size_t shardCount, bool peekHeads, HandOver handOver);
  ~HandshakeRouter();
  HandshakeRouter(const HandshakeRouter&) = delete;
  HandshakeRouter& operator=(const HandshakeRouter&) = delete;

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return port_; }
  // Stops accepting and closes connections whose head has not arrived.
  void stop();

 private:
  struct Pending;

  void acceptNext();
  void pauseAccepting(const std::string& why);
  void waitForHead(const std::shared_ptr<Pending>& pending);
  void peek(const std::shared_ptr<Pending>& pending);
  void route(const std::shared_ptr<Pending>& pending, size_t shard);
  void drop(const std::shared_ptr<Pending>& pending);

  asio::io_context& io_;
  size_t shardCount_;
  bool peekHeads_;
  HandOver handOver_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptTimer_;
  bool acceptPaused_ = false;
  uint16_t port_ = 0;
  size_t nextShard_ = 0;
  std::map<Pending*, std::shared_ptr<Pending>> pending_;
};

}  // namespace orvan::internal
