#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmallSegmentBytes = 536;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Content-Length of a head, or -1.
long long ContentLength(const std::string& head) {
  const std::string name = "\r\nContent-Length: ";
  const size_t at = head.find(name);
  return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + name.size());
}

}  // namespace

std::string RawAnswer::header(const std::string& name) const {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

int ConnectFrom(const std::string& sourceIp, int port, int receiveBuffer) {
  const bool v6 = sourceIp.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Small segments keep the server's send buffer small too (it grows with
    // the segment size): on loopback it would otherwise take in megabytes.
    const int segment = kSmallSegmentBytes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  bool connected = false;
  if (v6) {
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port));
    target.sin6_addr = in6addr_loopback;
    connected = ::inet_pton(AF_INET6, sourceIp.c_str(), &source.sin6_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  } else {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::inet_pton(AF_INET, sourceIp.c_str(), &source.sin_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

RawAnswer ReadAnswer(int fd, std::chrono::milliseconds timeout) {
  RawAnswer answer;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  std::string data;
  for (;;) {
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const long long length = ContentLength(data.substr(0, headEnd + 2));
      if (length >= 0 && data.size() >= headEnd + 4 + static_cast<size_t>(length)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.closed = true;
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  answer.latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const size_t headEnd = data.find("\r\n\r\n");
  if (data.rfind("HTTP/1.", 0) == 0 && data.size() > 12) answer.status = std::atoi(data.c_str() + 9);
  answer.head = data.substr(0, headEnd == std::string::npos ? data.size() : headEnd + 2);
  if (headEnd != std::string::npos) answer.body = data.substr(headEnd + 4);
  return answer;
}

RawAnswer RawExchange(int port, const std::string& request, const std::string& sourceIp,
                      std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const int fd = ConnectFrom(sourceIp, port);
  if (fd < 0) return {};
  RawAnswer answer;
  if (SendAll(fd, request)) answer = ReadAnswer(fd, timeout);
  answer.latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return answer;
}

bool WaitClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

}  // namespace orvan::test
