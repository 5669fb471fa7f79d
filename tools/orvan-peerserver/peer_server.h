// The peer server: devices sign in under a name and device id, keep one
// long-polling wait request open, and pass text messages to one another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http_server.h"
#include "log_text.h"
#include "presence_log.h"

namespace orvan::internal {

struct PeerServerSettings {
  // Empty: any non-empty X-Api-Key is accepted.
  std::string apiKey;
  // A wait request with nothing to deliver is answered empty after this long.
  std::chrono::milliseconds waitTimeout{30000};
  // A peer without an open wait request for this long is signed out.
  std::chrono::milliseconds peerTimeout{60000};
  // Peers signed in at once; a sign-in beyond is refused with 503.
  size_t maxPeers = 1000;
  // Message bytes waiting in all queues together; a message beyond is refused with 503.
  size_t maxQueuedBytes = 64u << 20;
  // Connection caps and deadlines of the HTTP side (its log name and
  // version are the peer server's own).
  HttpServerSettings http;
};

// Thread contract: created, used and destroyed on the thread that runs `io`.
class PeerServer {
 public:
  PeerServer(asio::io_context& io, PeerServerSettings settings);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error);
  uint16_t port() const { return http_.port(); }
  // "http" or "https".
  const char* scheme() const { return http_.scheme(); }

 private:
  struct QueuedMessage {
    int from = 0;
    std::string body;
    // The presence log's head when queued: changes up to it go out first.
    uint64_t presenceMark = 0;
  };

  struct Peer {
    int id = 0;
    std::string name;
    std::string deviceId;
    std::string token;
    std::shared_ptr<IHttpExchange> waiter;
    std::unique_ptr<asio::steady_timer> waitTimer;
    std::deque<QueuedMessage> messages;
    // Position in the presence log: every change up to it has been told.
    uint64_t presenceSeen = 0;
    std::chrono::steady_clock::time_point lastSeen;
  };

  // settings_.http with the peer server's log name, version and head check.
  HttpServerSettings httpSettings();
  // Before the body is read: path, method, API key or session token.
  std::optional<HttpResponse> checkHead(const HttpRequest& request);
  void handle(const std::shared_ptr<IHttpExchange>& exchange);
  HttpResponse signIn(const HttpRequest& request);
  void wait(const std::shared_ptr<IHttpExchange>& exchange, Peer& peer);
  HttpResponse message(const HttpRequest& request, Peer& peer);
  // The signed-in peer the request speaks for, or the status to answer.
  Peer* authenticate(const HttpRequest& request, int* failureStatus);
  // Answers the peer's parked wait request with the next presence change or
  // message; false when there is nothing to tell or no wait request.
  bool answerWaiter(Peer& peer);
  void respondToWaiter(Peer& peer, int pragma, std::string body);
  void waiterGone(int id, const IHttpExchange* exchange);
  // Tells every parked wait request of a presence change.
  void presenceChanged();
  void removePeer(int id, const char* why);
  void sweep();
  // Forgets departures every peer has learned, and signs out peers that lag
  // behind more departures than `maxPeers`.
  void trimPresence();
  bool messagesFit(size_t bodyBytes) const;

  asio::io_context& io_;
  PeerServerSettings settings_;
  HttpServer http_;
  asio::steady_timer sweepTimer_;
  std::map<int, Peer> peers_;
  PresenceLog presence_;
  size_t queuedBytes_ = 0;
  int nextId_ = 1;
  LogThrottle refusalLog_;
};

}  // namespace orvan::internal
