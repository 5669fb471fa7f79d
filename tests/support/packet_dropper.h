// Loss injection for real calls: a socket server for a WebRTC network thread
// whose UDP sockets drop a chosen share of the datagrams they send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_server.h"

namespace orvan::test {

// The share to drop; changed at any time from any thread.
class PacketDropper {
 public:
  void setDropPercent(int percent);
  int dropPercent() const { return percent_.load(); }
  // Whether the next datagram goes; drops spread evenly, not in bursts.
  bool shouldDrop();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  std::atomic<int> percent_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
};

// The platform's socket server with dropping UDP sockets. Hand it to
// webrtc::Thread's constructor; it then lives as long as that thread.
class DroppingSocketServer : public rtc::SocketServer {
 public:
  explicit DroppingSocketServer(std::shared_ptr<PacketDropper> dropper)
      : dropper_(std::move(dropper)) {}

  rtc::Socket* CreateSocket(int family, int type) override;
  void SetMessageQueue(rtc::Thread* queue) override { inner_.SetMessageQueue(queue); }
  bool Wait(webrtc::TimeDelta maxWait, bool processIo) override {
    return inner_.Wait(maxWait, processIo);
  }
  void WakeUp() override { inner_.WakeUp(); }

 private:
  rtc::PhysicalSocketServer inner_;
  const std::shared_ptr<PacketDropper> dropper_;
};

}  // namespace orvan::test
