// What the machine charges for the kernel's side of a packet, so that
// figures taken on two machines can be told apart. A bare libwebrtc channel
// on its own sockets makes about eight system calls per data packet (a
// getsockname per send, an arrival-time ioctl and an epoll wait per read),
// the SDK's network thread about one (sends and reads go in batches): on a
// guest where a system call costs a microsecond or more, the bare channel's
// throughput falls several times further than the engines'.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvan::bench {

constexpr int kSystemCallSamples = 200000;
constexpr int kLoopbackDatagrams = 20000;
constexpr size_t kLoopbackDatagramBytes = 1200;  // about an SCTP packet's size

struct SystemCallCost {
  double nullCallUs = 0;          // a system call that does nothing
  double loopbackDatagramUs = 0;  // one datagram sent to 127.0.0.1 and read back; 0: unusable
};

inline SystemCallCost MeasureSystemCallCost() {
  using Clock = std::chrono::steady_clock;
  const auto microsSince = [](Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  SystemCallCost cost;
  auto start = Clock::now();
  for (int i = 0; i < kSystemCallSamples; ++i) syscall(SYS_getppid);
  cost.nullCallUs = microsSince(start) / kSystemCallSamples;

  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (sender >= 0 && receiver >= 0 &&
      bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    std::vector<uint8_t> datagram(kLoopbackDatagramBytes, 0x5a);
    int done = 0;
    start = Clock::now();
    for (; done < kLoopbackDatagrams; ++done) {
      if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address) < 0 ||
          recv(receiver, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) {
        break;
      }
    }
    if (done == kLoopbackDatagrams) cost.loopbackDatagramUs = microsSince(start) / done;
  }
  if (sender >= 0) close(sender);
  if (receiver >= 0) close(receiver);
  return cost;
}

}  // namespace orvan::bench
