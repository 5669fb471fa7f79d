#include "rtc/datagram_socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/network_socket_server.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

// RFC 7983: a first byte in [20, 63] is DTLS.
constexpr uint8_t kDtlsFirstByteMin = 20;
constexpr uint8_t kDtlsFirstByteMax = 63;
constexpr int64_t kMicrosPerSecond = 1000000;
// As large as a datagram the socket layer above reads.
constexpr size_t kMaxDatagramBytes = 64 * 1024;
// Larger sends skip the queue: a size the kernel would refuse is then
// refused to the caller. Packets of the transports are far below it.
constexpr size_t kMaxQueuedDatagramBytes = 16 * 1024;
// Refused datagrams logged per socket.
constexpr uint64_t kMaxDropsLogged = 5;

bool IsBufferOption(rtc::Socket::Option option) {
  return option == rtc::Socket::OPT_RCVBUF || option == rtc::Socket::OPT_SNDBUF;
}

}  // namespace

DatagramSocket::DatagramSocket(NetworkSocketServer* server)
    : rtc::SocketDispatcher(server), server_(server) {}

// The base class closes too, but no longer reaches this class's Close.
DatagramSocket::~DatagramSocket() { Close(); }

bool DatagramSocket::Create(int family, int type) {
  if (!rtc::SocketDispatcher::Create(family, type)) return false;
  // Best effort: a smaller buffer than asked for still works.
  SetOption(OPT_RCVBUF, kMinDatagramBufferBytes);
  SetOption(OPT_SNDBUF, kMinDatagramBufferBytes);
  // Best effort too: without it every datagram is one read, as before.
  const int on = 1;
  coalescing_ = ::setsockopt(s_, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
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
  // What was reported sent goes if the kernel has room; the rest is dropped.
  blocked_ = false;
  flushQueued();
  queue_.clear();
  blocked_ = false;
  refusedWhileBlocked_ = false;
  if (listed_) server_->forget(*this);
  listed_ = false;
  hasAhead_ = false;
  forgetLocalAddress();
  return rtc::SocketDispatcher::Close();
}

int DatagramSocket::SetOption(Option option, int value) {
  // The option (DSCP ...) applies to what is sent after it.
  if (server_->onOwnThread()) flushQueued();
  if (IsBufferOption(option)) value = std::max(value, kMinDatagramBufferBytes);
  return rtc::SocketDispatcher::SetOption(option, value);
}

int DatagramSocket::Send(const void* buffer, size_t length) {
  return send(buffer, length, nullptr);
}

int DatagramSocket::SendTo(const void* buffer, size_t length, const rtc::SocketAddress& address) {
  return send(buffer, length, &address);
}

int DatagramSocket::send(const void* buffer, size_t length, const rtc::SocketAddress* to) {
  const auto now = [&] {
    return to != nullptr ? rtc::SocketDispatcher::SendTo(buffer, length, *to)
                         : rtc::SocketDispatcher::Send(buffer, length);
  };
  if (!server_->onOwnThread()) return now();
  // Inside a batch, unless too large to be sure of, or an unconnected Send
  // (which fails at once, as it always did).
  const bool queue = server_->batching() && length <= kMaxQueuedDatagramBytes &&
                     (to != nullptr || GetState() == CS_CONNECTED);
  if (!queue) flushQueued();  // what was queued goes first
  if (blocked_) {
    refusedWhileBlocked_ = true;
    SetError(EWOULDBLOCK);
    return -1;
  }
  if (!queue) return now();

  sockaddr_storage address{};
  socklen_t addressSize = 0;
  if (to != nullptr) {
    addressSize = static_cast<socklen_t>(to->ToSockAddrStorage(&address));
    if (addressSize == 0) return now();  // not an address: the base class says why
  }
  queue_.push(buffer, length, to != nullptr ? reinterpret_cast<const sockaddr*>(&address) : nullptr,
              addressSize);
  if (!listed_) {
    listed_ = true;
    server_->queued(*this);
  }
  if (queue_.full()) flushQueued();
  return static_cast<int>(length);
}

void DatagramSocket::flushQueued() {
  if (blocked_ || queue_.empty()) return;
  onFlushed(queue_.flush([this](mmsghdr* messages, unsigned count) {
    return sendBatch(messages, count);
  }));
}

void DatagramSocket::flushForBatch() {
  listed_ = false;
  flushQueued();
}

int DatagramSocket::sendBatch(mmsghdr* messages, unsigned count) {
  return ::sendmmsg(s_, messages, count, MSG_NOSIGNAL);
}

void DatagramSocket::onFlushed(const DatagramQueue::Flush& flush) {
  if (flush.error != 0) SetError(flush.error);
  if (flush.dropped > 0) {
    if (dropped_ < kMaxDropsLogged) {
      RTC_LOG(LS_WARNING) << "UDP datagrams dropped after queueing: " << flush.dropped
                          << ", error " << flush.error;
    }
    dropped_ += static_cast<uint64_t>(flush.dropped);
  }
  if (flush.blocked) {
    blocked_ = true;
    EnableEvents(rtc::DE_WRITE);
  }
}

void DatagramSocket::onWritable(uint32_t& events) {
  if ((events & rtc::DE_WRITE) == 0 || !blocked_) return;
  blocked_ = false;
  flushQueued();
  if (blocked_) {
    events &= ~rtc::DE_WRITE;  // still full: wait on
    return;
  }
  if (!refusedWhileBlocked_) {
    DisableEvents(rtc::DE_WRITE);
    events &= ~rtc::DE_WRITE;
  }
  refusedWhileBlocked_ = false;
}

int DatagramSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  return RecvFrom(buffer, length, nullptr, timestamp);
}

int DatagramSocket::RecvFrom(void* buffer, size_t length, rtc::SocketAddress* from,
                             int64_t* timestamp) {
  ++reads_;
  if (hasAhead_) return takeReadAhead(buffer, length, from, timestamp);
  // A coalesced run must be cut into its datagrams: such a socket always
  // reads through the read-ahead slot.
  if (coalescing_) {
    if (!readAhead()) return -1;
    return takeReadAhead(buffer, length, from, timestamp);
  }
  const int received = rtc::SocketDispatcher::RecvFrom(buffer, length, from, nullptr);
  if (timestamp != nullptr) *timestamp = received >= 0 ? arrivalOf(buffer, received) : -1;
  return received;
}

void DatagramSocket::OnEvent(uint32_t events, int error) {
  // What the socket layer sends while handling this event leaves together.
  NetworkSocketServer::SendBatch batch(*server_);
  onWritable(events);
  const uint64_t readsBefore = reads_;
  rtc::SocketDispatcher::OnEvent(events, error);
  // Read ahead only for a reader that took what it was woken for.
  if ((events & rtc::DE_READ) == 0 || reads_ == readsBefore) return;
  // The rest of a coalesced run always goes up: no readable event would
  // come for it.
  for (int reads = 1; reads < kMaxReadsPerWakeUp || hasAhead_; ++reads) {
    if (!hasAhead_ && !readAhead()) break;
    const uint64_t taken = reads_;
    SignalReadEvent(this);
    if (reads_ == taken) break;  // the reader left it: no point reading on
  }
}

bool DatagramSocket::readAhead() {
  if (ahead_.empty()) ahead_.resize(kMaxDatagramBytes);
  sockaddr_storage from{};
  iovec data{ahead_.data(), ahead_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = coalescing_ ? control : nullptr;
  message.msg_controllen = coalescing_ ? sizeof(control) : 0;
  const ssize_t received = ::recvmsg(s_, &message, 0);
  const int error = received < 0 ? errno : 0;
  // As libwebrtc's read: the error is kept and the readable event re-armed.
  SetError(error);
  EnableEvents(rtc::DE_READ);
  if (received < 0) return false;
  aheadSize_ = static_cast<size_t>(received);
  aheadSegment_ = aheadSize_;
  for (cmsghdr* item = coalescing_ ? CMSG_FIRSTHDR(&message) : nullptr; item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level != IPPROTO_UDP || item->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(item), sizeof(segment));
    if (segment > 0) aheadSegment_ = std::min(aheadSize_, static_cast<size_t>(segment));
  }
  rtc::SocketAddressFromSockAddrStorage(from, &aheadFrom_);
  hasAhead_ = true;
  aheadOffset_ = 0;
  aheadArrivalKnown_ = false;
  return true;
}

int DatagramSocket::takeReadAhead(void* buffer, size_t length, rtc::SocketAddress* from,
                                  int64_t* timestamp) {
  const uint8_t* datagram = ahead_.data() + aheadOffset_;
  const size_t datagramSize = std::min(aheadSegment_, aheadSize_ - aheadOffset_);
  aheadOffset_ += datagramSize;
  hasAhead_ = aheadSegment_ > 0 && aheadOffset_ < aheadSize_;
  // A plain read re-arms the readable event; so does this one.
  EnableEvents(rtc::DE_READ);
  const size_t size = std::min(length, datagramSize);
  std::memcpy(buffer, datagram, size);
  if (from != nullptr) *from = aheadFrom_;
  if (timestamp != nullptr) {
    // Asked before any other read: the kernel's time is still this run's.
    const bool dtls = datagramSize > 0 && IsDtlsRecord(datagram[0]);
    if (!dtls && !aheadArrivalKnown_) {
      aheadArrival_ = lastArrivalMicros();
      aheadArrivalKnown_ = true;
    }
    *timestamp = dtls ? -1 : aheadArrival_;
  }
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
