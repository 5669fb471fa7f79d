#include "support/impaired_link.h"

#include <sys/socket.h>

#include <vector>

#include "rtc_base/async_socket.h"
#include "rtc_base/thread.h"

namespace orvan::test {
namespace {

// Chance per datagram of leaving the burst model's bad state: bursts of about
// 1 / 0.3 = 3 datagrams.
constexpr double kLeaveBad = 0.3;

// Sends what it is given `delayMs` later on the network thread, unless lost.
// A dropped or delayed datagram is reported as sent, as a network would.
class ImpairedSocket : public rtc::AsyncSocketAdapter {
 public:
  ImpairedSocket(rtc::Socket* socket, std::shared_ptr<LinkImpairment> impairment,
                 rtc::Thread* thread)
      : rtc::AsyncSocketAdapter(socket),
        impairment_(std::move(impairment)),
        thread_(thread),
        alive_(std::make_shared<bool>(true)) {}
  // Runs on the network thread, as the delayed sends do.
  ~ImpairedSocket() override { *alive_ = false; }

  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override {
    if (impairment_->shouldLose()) return static_cast<int>(size);
    const int delayMs = impairment_->settings().delayMs;
    if (delayMs <= 0 || thread_ == nullptr) {
      return rtc::AsyncSocketAdapter::SendTo(data, size, address);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    thread_->PostDelayedTask(
        [this, alive = alive_, copy = std::vector<uint8_t>(bytes, bytes + size), address] {
          if (*alive) rtc::AsyncSocketAdapter::SendTo(copy.data(), copy.size(), address);
        },
        webrtc::TimeDelta::Millis(delayMs));
    return static_cast<int>(size);
  }

 private:
  const std::shared_ptr<LinkImpairment> impairment_;
  rtc::Thread* const thread_;
  const std::shared_ptr<bool> alive_;
};

}  // namespace

void LinkImpairment::set(const ImpairmentSettings& settings) {
  std::lock_guard<std::mutex> guard(mutex_);
  settings_ = settings;
  bad_ = false;
}

ImpairmentSettings LinkImpairment::settings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return settings_;
}

bool LinkImpairment::shouldLose() {
  sent_.fetch_add(1);
  std::lock_guard<std::mutex> guard(mutex_);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  bool lose = false;
  if (settings_.burstLossPercent > 0) {
    // Mean loss p / (p + r) of the two-state model, solved for p.
    const double mean = settings_.burstLossPercent / 100.0;
    const double enterBad = mean * kLeaveBad / (1.0 - mean);
    bad_ = bad_ ? unit(random_) >= kLeaveBad : unit(random_) < enterBad;
    lose = bad_;
  } else if (settings_.randomLossPercent > 0) {
    lose = unit(random_) < settings_.randomLossPercent / 100.0;
  }
  if (lose) lost_.fetch_add(1);
  return lose;
}

rtc::Socket* ImpairingSocketServer::CreateSocket(int family, int type) {
  rtc::Socket* socket = inner_.CreateSocket(family, type);
  if (socket == nullptr || type != SOCK_DGRAM) return socket;
  return new ImpairedSocket(socket, impairment_, thread_);
}

}  // namespace orvan::test
