// A TCP server on 127.0.0.1 that accepts connections and never answers nor
// reads: a media server whose handshake hangs.
#pragma once

#include <atomic>
#include <vector>

#include "support/loopback_acceptor.h"

namespace orvan::test {

class BlackHoleServer {
 public:
  BlackHoleServer();
  ~BlackHoleServer();
  BlackHoleServer(const BlackHoleServer&) = delete;
  BlackHoleServer& operator=(const BlackHoleServer&) = delete;

  int port() const { return acceptor_.port(); }
  int acceptedCount() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // on the accepting thread until it stopped
  LoopbackAcceptor acceptor_;
};

}  // namespace orvan::test
