#include "rtc/datagram_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace orvan::internal {
namespace {

// RFC 7983: a first byte in [20, 63] is DTLS.
constexpr uint8_t kDtlsFirstByteMin = 20;
constexpr uint8_t kDtlsFirstByteMax = 63;
constexpr int64_t kMicrosPerSecond = 1000000;
// As large as a datagram the socket layer above reads.
constexpr size_t kMaxDatagramBytes = 64 * 1024;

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
  hasAhead_ = false;
  forgetLocalAddress();
  return rtc::SocketDispatcher::Close();
}

int DatagramSocket::SetOption(Option option, int value) {
  if (IsBufferOption(option)) value = std::max(value, kMinDatagramBufferBytes);
  return rtc::SocketDispatcher::SetOption(option, value);
}

int DatagramSocket::RecvFrom(void* buffer, size_t length, rtc::SocketAddress* from,
                             int64_t* timestamp) {
  ++reads_;
  if (hasAhead_) return takeReadAhead(buffer, length, from, timestamp);
  const int received = rtc::SocketDispatcher::RecvFrom(buffer, length, from, nullptr);
  if (timestamp != nullptr) *timestamp = received >= 0 ? arrivalOf(buffer, received) : -1;
  return received;
}

void DatagramSocket::OnEvent(uint32_t events, int error) {
  const uint64_t readsBefore = reads_;
  rtc::SocketDispatcher::OnEvent(events, error);
  // Read ahead only for a reader that took what it was woken for.
  if ((events & rtc::DE_READ) == 0 || reads_ == readsBefore) return;
  for (int reads = 1; reads < kMaxReadsPerWakeUp && !hasAhead_ && readAhead(); ++reads) {
    SignalReadEvent(this);
  }
}

bool DatagramSocket::readAhead() {
  if (ahead_.empty()) ahead_.resize(kMaxDatagramBytes);
  const int received =
      rtc::SocketDispatcher::RecvFrom(ahead_.data(), ahead_.size(), &aheadFrom_, nullptr);
  if (received < 0) return false;
  hasAhead_ = true;
  aheadSize_ = received;
  aheadArrival_ = arrivalOf(ahead_.data(), received);
  return true;
}

int DatagramSocket::takeReadAhead(void* buffer, size_t length, rtc::SocketAddress* from,
                                  int64_t* timestamp) {
  hasAhead_ = false;
  // A plain read re-arms the readable event; so does this one.
  EnableEvents(rtc::DE_READ);
  const size_t size = std::min(length, static_cast<size_t>(aheadSize_));
  std::memcpy(buffer, ahead_.data(), size);
  if (from != nullptr) *from = aheadFrom_;
  if (timestamp != nullptr) *timestamp = aheadArrival_;
  return static_cast<int>(size);
}

int64_t DatagramSocket::arrivalOf(const void* datagram, int size) const {
  const bool dtls = size > 0 && IsDtlsRecord(*static_cast<const uint8_t*>(datagram));
  return dtls ? -1 : lastArrivalMicros();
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
