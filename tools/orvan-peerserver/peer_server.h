// The peer server: devices sign in under a name and device id, keep one
// long-polling wait request open, and pass text messages to one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace orvan::internal {

struct PeerServerSettings {
  // Empty: any non-empty X-Api-Key is accepted.
  std::string apiKey;
  // A wait request with nothing to deliver is answered empty after this long.
  std::chrono::milliseconds waitTimeout{30000};
  // A peer without an open wait request for this long is signed out.
  std::chrono::milliseconds peerTimeout{60000};
};

class PeerConnection;

// Thread contract: created, used and destroyed on the thread that runs `io`.
class PeerServer {
 public:
  PeerServer(asio::io_context& io, PeerServerSettings settings);
  ~PeerServer();

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return port_; }

  // Called by a connection once its request is read.
  void handle(const std::shared_ptr<PeerConnection>& connection);
  // Called when a parked wait request's connection went away.
  void waiterGone(const PeerConnection* connection);

 private:
  struct Peer {
    int id = 0;
    std::string name;
    std::string deviceId;
    std::string token;
    std::shared_ptr<PeerConnection> waiter;
    std::unique_ptr<asio::steady_timer> waitTimer;
    std::deque<std::pair<int, std::string>> pending;  // Pragma, body
    std::chrono::steady_clock::time_point lastSeen;
  };

  void accept();
  void sweep();
  void signIn(const std::shared_ptr<PeerConnection>& c);
  void wait(const std::shared_ptr<PeerConnection>& c, Peer& peer);
  void message(const std::shared_ptr<PeerConnection>& c, Peer& peer);
  void signOut(const std::shared_ptr<PeerConnection>& c, Peer& peer);
  // The signed-in peer the request speaks for, or the status to answer.
  Peer* authenticate(const PeerConnection& c, int* failureStatus);
  // Queues a notification for `to`, answering its wait request when parked.
  bool deliver(Peer& to, int pragma, std::string body);
  void answerWaiter(Peer& peer);
  void removePeer(int id, const char* why);
  void broadcastPresence(const Peer& about, bool connected);

  asio::io_context& io_;
  PeerServerSettings settings_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweepTimer_;
  std::map<int, Peer> peers_;
  int nextId_ = 1;
  uint16_t port_ = 0;
};

}  // namespace orvan::internal
