// A relay on 127.0.0.1 that stands for a proxy between the SDK and a server:
// each connection it accepts is joined to a new connection to the target
// port on 127.0.0.1, the bytes pass both ways unchanged, and the first line
// each client sent (its HTTP request line) is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::test {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string url() const;
  // The first line of each connection, in the order the connections came.
  std::vector<std::string> requestLines() const;
  // The server's answer on each of the next `count` connections whose first
  // line starts with `prefix` reaches the client `delay` late: a server
  // slow to answer that request.
  void holdAnswers(const std::string& prefix, std::chrono::milliseconds delay, int count);

 private:
  void acceptLoop();
  void relay(int client);
  // Waits for `fd` to be readable; false when the relay stops first.
  bool readable(int fd);

  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  // Written once to stop every thread.
  int stopPipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::vector<std::string> lines_;
  std::string holdPrefix_;
  std::chrono::milliseconds holdDelay_{0};
  int holdCount_ = 0;
};

}  // namespace orvan::test
