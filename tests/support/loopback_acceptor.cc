#include "support/loopback_acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"

namespace orvan::test {

constexpr int kBacklog = 16;

LoopbackAcceptor::LoopbackAcceptor(OnAccept onAccept) : onAccept_(std::move(onAccept)) {
  int port = 0;
  listenFd_ = ListenOnLoopback(kBacklog, &port);
  if (listenFd_ < 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  port_ = port;
  acceptor_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) onAccept_(fd);
    }
  });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  stop();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void LoopbackAcceptor::stop() {
  if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
}

}  // namespace orvan::test
