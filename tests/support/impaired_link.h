// Delay and loss for real calls, on the sending side of an engine's own UDP
// sockets: a socket server for a WebRTC network thread whose datagrams leave
// `delayMs` late (posted to that thread), and are lost at random or in bursts
// (a Gilbert-Elliott model that loses everything in its bad state).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_server.h"

namespace orvan::test {

struct ImpairmentSettings {
  int delayMs = 0;
  double randomLossPercent = 0;
  // Mean loss of the burst model, in percent; bursts last about 3 datagrams.
  double burstLossPercent = 0;
};

// The current settings, changed at any time from any thread.
class LinkImpairment {
 public:
  void set(const ImpairmentSettings& settings);
  ImpairmentSettings settings() const;
  // Whether the next datagram is lost.
  bool shouldLose();
  uint64_t lost() const { return lost_.load(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  mutable std::mutex mutex_;
  ImpairmentSettings settings_;
  bool bad_ = false;
  std::mt19937_64 random_{0x5eed};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lost_{0};
};

// The platform's socket server with impaired UDP sockets. Hand it to
// webrtc::Thread's constructor; it then lives as long as that thread.
class ImpairingSocketServer : public rtc::SocketServer {
 public:
  explicit ImpairingSocketServer(std::shared_ptr<LinkImpairment> impairment)
      : impairment_(std::move(impairment)) {}

  rtc::Socket* CreateSocket(int family, int type) override;
  void SetMessageQueue(rtc::Thread* queue) override {
    thread_ = queue;
    inner_.SetMessageQueue(queue);
  }
  bool Wait(webrtc::TimeDelta maxWait, bool processIo) override {
    return inner_.Wait(maxWait, processIo);
  }
  void WakeUp() override { inner_.WakeUp(); }

 private:
  const std::shared_ptr<LinkImpairment> impairment_;
  rtc::PhysicalSocketServer inner_;
  rtc::Thread* thread_ = nullptr;
};

}  // namespace orvan::test
