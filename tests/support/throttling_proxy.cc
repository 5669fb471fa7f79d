#include "support/throttling_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace orvan::test {
namespace {

constexpr int kSocketBufferBytes = 16 * 1024;
constexpr int kPollMs = 20;

void SmallBuffers(int fd) {
  int size = kSocketBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool SendAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

ThrottlingProxy::ThrottlingProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SmallBuffers(listenFd_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ThrottlingProxy::~ThrottlingProxy() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : relays_) t.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void ThrottlingProxy::acceptLoop() {
  while (!stopping_.load()) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void ThrottlingProxy::relay(int client) {
  SmallBuffers(client);
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SmallBuffers(server);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(targetPort_));
  if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    close(server);
    return;
  }
  const int generation = cutGeneration_.load();
  // Token bucket of the upstream direction, in bytes.
  double budget = 0;
  double downBudget = 0;
  auto last = std::chrono::steady_clock::now();
  char buffer[4096];
  while (!stopping_.load() && cutGeneration_.load() == generation) {
    const int kbps = upstreamKbps_.load();
    auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    budget = kbps > 0 ? std::min(budget + seconds * kbps * 125.0, 8192.0) : 1e9;
    const int downKbps = downstreamKbps_.load();
    downBudget = downKbps > 0 ? std::min(downBudget + seconds * downKbps * 125.0, 8192.0) : downKbps < 0 ? 0 : 1e9;
    const bool mayRead = budget >= 1;
    const bool mayReceive = downBudget >= 1;
    pollfd fds[2] = {{client, static_cast<short>(mayRead ? POLLIN : 0), 0},
                     {server, static_cast<short>(mayReceive ? POLLIN : 0), 0}};
    if (poll(fds, 2, mayRead && mayReceive ? kPollMs : 5) < 0) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const size_t want = std::min<size_t>(sizeof buffer, static_cast<size_t>(std::max(budget, 1.0)));
      ssize_t got = recv(client, buffer, want, 0);
      if (got <= 0 || !SendAll(server, buffer, got)) break;
      if (kbps > 0) budget -= static_cast<double>(got);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const size_t want = std::min<size_t>(sizeof buffer, static_cast<size_t>(std::max(downBudget, 1.0)));
      ssize_t got = recv(server, buffer, want, 0);
      if (got <= 0 || !SendAll(client, buffer, got)) break;
      if (downKbps > 0) downBudget -= static_cast<double>(got);
    }
  }
  close(client);
  close(server);
}

}  // namespace orvan::test
