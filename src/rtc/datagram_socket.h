// The network thread's UDP socket: libwebrtc's own socket, minus two system
// calls per packet that a busy data channel pays for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_address.h"

namespace orvan::internal {

// Socket buffers of at least this size, whatever a channel asks for: a burst
// of SCTP packets the network thread has not read yet stays in the kernel
// instead of being dropped and resent.
inline constexpr int kMinDatagramBufferBytes = 1 << 20;
// Datagrams read per readable event; the cap lets the thread's tasks and
// other sockets in between bursts.
inline constexpr int kMaxReadsPerWakeUp = 32;

// libwebrtc's UDP socket with four changes:
//  - GetLocalAddress answers from a cache (the socket layer asks for it on
//    every packet sent, one getsockname each); Bind, Connect and Close clear
//    it.
//  - RecvFrom asks the kernel for a packet's arrival time only when it may
//    carry media (everything but a DTLS record): the data channel's packets
//    never use it, RTP keeps the kernel's time as before.
//  - Receive and send buffers are kept at kMinDatagramBufferBytes or more
//    (the kernel may cap them at net.core.rmem_max / wmem_max).
//  - One wake-up reads a burst: after the reader has taken the datagram it
//    was woken for, the socket reads the next one ahead and wakes the reader
//    again, up to kMaxReadsPerWakeUp, instead of going back to epoll_wait
//    for each. Order and content are unchanged.
// Threads: created and used on the network thread; GetLocalAddress is
// free-threaded.
class DatagramSocket : public rtc::SocketDispatcher {
 public:
  explicit DatagramSocket(rtc::PhysicalSocketServer* server);

  // Creates the descriptor and applies the buffer sizes; false on failure.
  bool Create(int family, int type) override;

  rtc::SocketAddress GetLocalAddress() const override;
  int Bind(const rtc::SocketAddress& address) override;
  int Connect(const rtc::SocketAddress& address) override;
  int Close() override;
  int SetOption(Option option, int value) override;
  int RecvFrom(void* buffer, size_t length, rtc::SocketAddress* from,
               int64_t* timestamp) override;
  void OnEvent(uint32_t events, int error) override;

  // Whether a datagram starting with `first` is a DTLS record (RFC 7983's
  // demultiplexing by first byte).
  static bool IsDtlsRecord(uint8_t first);

 private:
  // Reads the next datagram into the read-ahead slot; false when none is
  // waiting (or the read failed).
  bool readAhead();
  // Hands the read-ahead datagram to a RecvFrom caller.
  int takeReadAhead(void* buffer, size_t length, rtc::SocketAddress* from, int64_t* timestamp);
  // The arrival time RecvFrom reports for a datagram just read.
  int64_t arrivalOf(const void* datagram, int size) const;
  void forgetLocalAddress();
  // The kernel's arrival time of the last datagram read, in microseconds;
  // -1 when it has none.
  int64_t lastArrivalMicros() const;

  std::vector<uint8_t> ahead_;  // empty until the first read ahead
  uint64_t reads_ = 0;  // RecvFrom calls
  bool hasAhead_ = false;
  int aheadSize_ = 0;
  rtc::SocketAddress aheadFrom_;
  int64_t aheadArrival_ = -1;

  mutable std::mutex addressMutex_;
  mutable std::optional<rtc::SocketAddress> localAddress_;
};

}  // namespace orvan::internal
