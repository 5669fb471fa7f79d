#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace orvan::test {
namespace {

// A request line longer than this is kept cut.
constexpr size_t kMaxLineBytes = 8192;

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : targetPort_(targetPort) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relays.swap(relays_);
  }
  for (std::thread& thread : relays) thread.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (const int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::holdAnswers(const std::string& prefix, std::chrono::milliseconds delay, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdPrefix_ = prefix;
  holdDelay_ = delay;
  holdCount_ = count;
}

std::vector<std::string> TcpRelay::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool TcpRelay::readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void TcpRelay::acceptLoop() {
  while (readable(listenFd_)) {
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void TcpRelay::relay(int client) {
  const int server = ConnectLoopback(targetPort_);
  std::string firstLine;
  bool lineDone = false;
  std::chrono::milliseconds hold{0};
  char buffer[16384];
  while (server >= 0) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if ((fds[2].revents & POLLIN) != 0) break;
    // A side that is done (or gone) ends the relay: one request per connection.
    if (fds[0].revents != 0) {
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      if (!lineDone) {
        const std::string part(buffer, static_cast<size_t>(n));
        const size_t end = part.find("\r\n");
        firstLine += part.substr(0, end);
        lineDone = end != std::string::npos || firstLine.size() >= kMaxLineBytes;
        if (lineDone) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(firstLine.substr(0, kMaxLineBytes));
          if (holdCount_ > 0 && firstLine.rfind(holdPrefix_, 0) == 0) {
            --holdCount_;
            hold = holdDelay_;
          }
        }
      }
      if (!WriteAll(server, buffer, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = recv(server, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      if (hold.count() > 0) {
        std::this_thread::sleep_for(std::exchange(hold, std::chrono::milliseconds(0)));
      }
      if (!WriteAll(client, buffer, static_cast<size_t>(n))) break;
    }
  }
  if (server >= 0) close(server);
  close(client);
}

}  // namespace orvan::test
