// A TCP server on 127.0.0.1 that accepts connections and never answers nor
// reads: a media server whose handshake hangs.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace orvan::test {

class BlackHoleServer {
 public:
  BlackHoleServer();
  ~BlackHoleServer();
  BlackHoleServer(const BlackHoleServer&) = delete;
  BlackHoleServer& operator=(const BlackHoleServer&) = delete;

  int port() const { return port_; }
  int acceptedCount() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread acceptor_;
};

}  // namespace orvan::test
