// The network thread's UDP socket: libwebrtc's own socket, minus two system
// calls per packet that a busy data channel pays for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/datagram_queue.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_address.h"

namespace orvan::internal {

class NetworkSocketServer;

// Socket buffers of at least this size, whatever a channel asks for: a burst
// of SCTP packets the network thread has not read yet stays in the kernel
// instead of being dropped and resent.
inline constexpr int kMinDatagramBufferBytes = 1 << 20;
// Datagrams read per readable event; the cap lets the thread's tasks and
// other sockets in between bursts.
inline constexpr int kMaxReadsPerWakeUp = 32;

// libwebrtc's UDP socket with five changes:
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
//    for each. Order and content are unchanged. The socket accepts
//    coalesced reads (UDP GRO) where the kernel offers them: a run of
//    datagrams that arrived together is read with one system call and
//    handed up datagram by datagram, as if read one by one.
//  - Sends made inside one of the server's batches (NetworkSocketServer)
//    are copied into a queue and reported sent; the queue leaves with one
//    sendmmsg when the batch closes, when it is full, before an option
//    changes (DSCP applies to what is sent after it) and when the socket
//    closes (close and destruction flush; what the kernel then has no room
//    for is dropped). When the kernel has no room the rest stays queued,
//    sends fail with EWOULDBLOCK as they would on a full buffer, and the
//    queue goes out first once the socket is writable, before the writable
//    event reaches the socket layer. A datagram the kernel refuses for
//    another reason (no route ...) is dropped like a lost packet, counted
//    and logged.
// Threads: created and used on the network thread; GetLocalAddress is
// free-threaded; a send from another thread is one system call as before.
class DatagramSocket : public rtc::SocketDispatcher {
 public:
  explicit DatagramSocket(NetworkSocketServer* server);
  ~DatagramSocket() override;

  // Creates the descriptor and applies the buffer sizes; false on failure.
  bool Create(int family, int type) override;

  rtc::SocketAddress GetLocalAddress() const override;
  int Bind(const rtc::SocketAddress& address) override;
  int Connect(const rtc::SocketAddress& address) override;
  int Close() override;
  int SetOption(Option option, int value) override;
  int Send(const void* buffer, size_t length) override;
  int SendTo(const void* buffer, size_t length, const rtc::SocketAddress& address) override;
  int Recv(void* buffer, size_t length, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t length, rtc::SocketAddress* from,
               int64_t* timestamp) override;
  void OnEvent(uint32_t events, int error) override;

  // Whether a datagram starting with `first` is a DTLS record (RFC 7983's
  // demultiplexing by first byte).
  static bool IsDtlsRecord(uint8_t first);

  // Threads: the network thread.
  // Sends what is queued, in order.
  void flushQueued();
  // The server's batch closed: flushes, and the socket is off its list.
  void flushForBatch();
  // Datagrams refused by the kernel after they were queued (no route ...).
  uint64_t droppedDatagrams() const { return dropped_; }

 protected:
  // Hands a batch to the kernel: sendmmsg's contract. Virtual so that tests
  // can play a kernel without room.
  virtual int sendBatch(mmsghdr* messages, unsigned count);

 private:
  // Queues a datagram for the current batch or sends it now; `to` is null
  // for Send.
  int send(const void* buffer, size_t length, const rtc::SocketAddress* to);
  void onFlushed(const DatagramQueue::Flush& flush);
  // Clears DE_WRITE from `events` when the writable event was only the
  // queue's to wait for: no send failed on the socket layer meanwhile.
  void onWritable(uint32_t& events);
  // Reads the next datagram (or coalesced run) into the read-ahead slot;
  // false when none is waiting (or the read failed).
  bool readAhead();
  // Hands the next read-ahead datagram to a RecvFrom caller.
  int takeReadAhead(void* buffer, size_t length, rtc::SocketAddress* from, int64_t* timestamp);
  // The arrival time RecvFrom reports for a datagram just read.
  int64_t arrivalOf(const void* datagram, int size) const;
  void forgetLocalAddress();
  // The kernel's arrival time of the last datagram read, in microseconds;
  // -1 when it has none.
  int64_t lastArrivalMicros() const;

  std::vector<uint8_t> ahead_;  // empty until the first read ahead
  uint64_t reads_ = 0;  // RecvFrom calls
  bool hasAhead_ = false;  // datagrams left in ahead_
  bool coalescing_ = false;  // the kernel may hand runs over in one read
  size_t aheadSize_ = 0;
  size_t aheadOffset_ = 0;  // where the next datagram starts
  size_t aheadSegment_ = 0;  // the size of each datagram of a run
  rtc::SocketAddress aheadFrom_;
  int64_t aheadArrival_ = -1;  // the kernel's, asked for on first need
  bool aheadArrivalKnown_ = false;

  NetworkSocketServer* const server_;
  DatagramQueue queue_;
  // The kernel had no room for the queue; it waits for the writable event.
  bool blocked_ = false;
  // A send failed with EWOULDBLOCK while blocked: the socket layer waits for
  // the writable event too.
  bool refusedWhileBlocked_ = false;
  bool listed_ = false;  // on the server's list of sockets to flush
  uint64_t dropped_ = 0;

  mutable std::mutex addressMutex_;
  mutable std::optional<rtc::SocketAddress> localAddress_;
};

}  // namespace orvan::internal
