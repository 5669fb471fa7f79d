// Raw HTTP/1.x over TCP on loopback, for tests that act as clients no library
// would be: requests cut short, answers never read, many connections, a
// chosen source address (any 127.x.y.z, or an IPv6 address on lo) to stand
// for another host.
#pragma once

#include <chrono>
#include <string>

namespace orvan::test {

// A connected socket to 127.0.0.1:`port` from `sourceIp` (an IPv4 address),
// or to [::1]:`port` when `sourceIp` is an IPv6 address (one added to lo in
// a network namespace of the test's own, AddLoopbackAddresses); -1 on failure.
// `receiveBuffer` > 0 shrinks the socket's receive buffer and segment size
// (a client that reads nothing then holds back the server's writes early).
int ConnectFrom(const std::string& sourceIp, int port, int receiveBuffer = 0);
bool SendAll(int fd, const std::string& data);

struct RawAnswer {
  // 0 when no status line arrived.
  int status = 0;
  std::string head;
  std::string body;
  // Whether the connection ended (closed or reset) while reading.
  bool closed = false;
  std::chrono::milliseconds latency{0};

  // Value of the header `name` (exact case), empty when absent.
  std::string header(const std::string& name) const;
};

// Reads from `fd` until the answer is complete (Content-Length), the peer
// closes, or `timeout` passes.
RawAnswer ReadAnswer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Connects from `sourceIp`, sends `request`, reads the answer, closes.
RawAnswer RawExchange(int port, const std::string& request, const std::string& sourceIp = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether the server closed `fd` within `timeout` (reading and dropping what it sent).
bool WaitClosedByPeer(int fd, std::chrono::milliseconds timeout);

}  // namespace orvan::test
