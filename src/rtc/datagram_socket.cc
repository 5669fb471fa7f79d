#include "rtc/datagram_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace orvan::internal {
namespace {

// RFC 7983: a first byte in [20, 63] is DTLS.
constexpr uint8_t kDtlsFirstByteMin = 20;
constexpr uint8_t kDtlsFirstByteMax = 63;
constexpr int64_t kMicrosPerSecond = 1000000;

bool IsBufferOption(rtc::Socket::Option option) {
  return option == rtc::Socket::OPT_RCVBUF || option == rtc::Socket::OPT_SNDBUF;
}

}  // namespace

DatagramSocket::DatagramSocket(rtc::PhysicalSocketServer* server)
    : rtc::SocketDispatcher(server) {}

bool DatagramSocket::Create(int family, int type) {
  if (!rtc::SocketDispatcher::Create(family, type)) return false;
  // Best effort: a smaller buffer than asked for still works.
  SetOption(OPT_RCVBUF, kMinDatagramBufferBytes);
  SetOption(OPT_SNDBUF, kMinDatagramBufferBytes);
  return true;
}

rtc::SocketAddress DatagramSocket::GetLocalAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex_);
  if (localAddress_) return *localAddress_;
  rtc::SocketAddress address = rtc::SocketDispatcher::GetLocalAddress();
  // Unbound, or the query failed: ask again next time.
  if (!address.IsNil() && address.port() != 0) localAddress_ = address;
  return address;
}

int DatagramSocket::Bind(const rtc::SocketAddress& address) {
  forgetLocalAddress();
  return rtc::SocketDispatcher::Bind(address);
}

// Connecting a socket bound to the wildcard address fixes its local address.
int DatagramSocket::Connect(const rtc::SocketAddress& address) {
  forgetLocalAddress();
  return rtc::SocketDispatcher::Connect(address);
}

int DatagramSocket::Close() {
  forgetLocalAddress();
  return rtc::SocketDispatcher::Close();
}

int DatagramSocket::SetOption(Option option, int value) {
  if (IsBufferOption(option)) value = std::max(value, kMinDatagramBufferBytes);
  return rtc::SocketDispatcher::SetOption(option, value);
}

int DatagramSocket::RecvFrom(void* buffer, size_t length, rtc::SocketAddress* from,
                             int64_t* timestamp) {
  const int received = rtc::SocketDispatcher::RecvFrom(buffer, length, from, nullptr);
  if (timestamp != nullptr) {
    const bool dtls = received > 0 && IsDtlsRecord(*static_cast<const uint8_t*>(buffer));
    *timestamp = received >= 0 && !dtls ? lastArrivalMicros() : -1;
  }
  return received;
}

bool DatagramSocket::IsDtlsRecord(uint8_t first) {
  return first >= kDtlsFirstByteMin && first <= kDtlsFirstByteMax;
}

void DatagramSocket::forgetLocalAddress() {
  std::lock_guard<std::mutex> lock(addressMutex_);
  localAddress_.reset();
}

int64_t DatagramSocket::lastArrivalMicros() const {
  timeval arrival{};
  if (::ioctl(s_, SIOCGSTAMP, &arrival) != 0) return -1;
  return kMicrosPerSecond * static_cast<int64_t>(arrival.tv_sec) + arrival.tv_usec;
}

}  // namespace orvan::internal
