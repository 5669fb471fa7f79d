#include "support/black_hole_server.h"

#include <unistd.h>

namespace orvan::test {

BlackHoleServer::BlackHoleServer()
    : acceptor_([this](int fd) {
        held_.push_back(fd);
        ++accepted_;
      }) {}

BlackHoleServer::~BlackHoleServer() {
  acceptor_.stop();
  for (int fd : held_) close(fd);
}

}  // namespace orvan::test
