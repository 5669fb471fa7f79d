// A TCP proxy on 127.0.0.1 in front of a server on 127.0.0.1 whose upstream
// direction (client to server) can be limited to a rate, changed while
// connections run: a slow uplink for publishers. Small socket buffers keep
// the limit felt by the client instead of hidden in kernel queues.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvan::test {

class ThrottlingProxy {
 public:
  explicit ThrottlingProxy(int targetPort);
  ~ThrottlingProxy();
  ThrottlingProxy(const ThrottlingProxy&) = delete;
  ThrottlingProxy& operator=(const ThrottlingProxy&) = delete;

  int port() const { return port_; }
  // 0: no limit.
  void setUpstreamKbps(int kbps) { upstreamKbps_.store(kbps); }
  // The downstream direction (server to client): 0 no limit, a negative value
  // lets nothing through (a starved client).
  void setDownstreamKbps(int kbps) { downstreamKbps_.store(kbps); }
  // Closes every connection open now (both sides); later ones pass.
  void cutConnections() { ++cutGeneration_; }

 private:
  void acceptLoop();
  void relay(int client);

  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> upstreamKbps_{0};
  std::atomic<int> downstreamKbps_{0};
  std::atomic<int> cutGeneration_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
};

}  // namespace orvan::test
