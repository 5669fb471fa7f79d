#include "support/packet_dropper.h"

#include <algorithm>
#include <sys/socket.h>

#include "rtc_base/async_socket.h"

namespace orvan::test {
namespace {

constexpr int kFullPercent = 100;

// Reports a dropped datagram as sent, as a lossy network would.
class DroppingSocket : public rtc::AsyncSocketAdapter {
 public:
  DroppingSocket(rtc::Socket* socket, std::shared_ptr<PacketDropper> dropper)
      : rtc::AsyncSocketAdapter(socket), dropper_(std::move(dropper)) {}

  int Send(const void* data, size_t size) override {
    if (dropper_->shouldDrop()) return static_cast<int>(size);
    return rtc::AsyncSocketAdapter::Send(data, size);
  }
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override {
    if (dropper_->shouldDrop()) return static_cast<int>(size);
    return rtc::AsyncSocketAdapter::SendTo(data, size, address);
  }

 private:
  const std::shared_ptr<PacketDropper> dropper_;
};

}  // namespace

void PacketDropper::setDropPercent(int percent) {
  percent_.store(std::clamp(percent, 0, kFullPercent));
}

bool PacketDropper::shouldDrop() {
  const int percent = percent_.load();
  if (percent <= 0) return false;
  // Datagram n is dropped when n * percent wraps past a multiple of 100:
  // exactly `percent` of every hundred, spread out.
  const uint64_t n = sent_.fetch_add(1);
  const bool drop = (n * static_cast<uint64_t>(percent)) % kFullPercent <
                    static_cast<uint64_t>(percent);
  if (drop) dropped_.fetch_add(1);
  return drop;
}

rtc::Socket* DroppingSocketServer::CreateSocket(int family, int type) {
  rtc::Socket* socket = inner_.CreateSocket(family, type);
  if (socket == nullptr || type != SOCK_DGRAM) return socket;
  return new DroppingSocket(socket, dropper_);
}

}  // namespace orvan::test
