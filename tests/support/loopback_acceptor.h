// A TCP listener on 127.0.0.1 at a port the system chose, with a thread that
// accepts connections and hands each one to the owner, for the tests' small
// servers. Stopping wakes the thread through a pipe rather than closing the
// listener under it.
#pragma once

#include <functional>
#include <thread>

namespace orvan::test {

class LoopbackAcceptor {
 public:
  // Called on the accepting thread with each accepted descriptor (close on
  // exec), which it owns from then on.
  using OnAccept = std::function<void(int fd)>;

  explicit LoopbackAcceptor(OnAccept onAccept);
  // Stops and closes the listener.
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // 0 when no listener could be had.
  int port() const { return port_; }
  // Returns once the accepting thread has ended: `onAccept` is not called
  // after it. Idempotent; the listener stays open until destruction.
  void stop();

 private:
  const OnAccept onAccept_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptor_;
};

}  // namespace orvan::test
