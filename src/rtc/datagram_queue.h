// Outgoing datagrams of one UDP descriptor held back so that many leave with
// one sendmmsg system call instead of one sendto each, and runs of equal
// datagrams to one address as one segmented send (UDP GSO): the kernel then
// routes and passes the run down once and cuts it into the datagrams at the
// end. The receiver sees the same datagrams either way.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/function_view.h"

namespace orvan::internal {

// Datagrams queued per descriptor before they are sent regardless.
inline constexpr size_t kMaxQueuedDatagrams = 64;
// One segmented send: at most this many datagrams (the kernel's limit) and
// bytes (an IP packet's payload, with room for the headers).
inline constexpr size_t kMaxSegmentsPerSend = 64;
inline constexpr size_t kMaxSegmentedBytes = 60 * 1024;

// A FIFO of datagrams with their destinations. It copies what it is given,
// so the caller's buffer is free again as soon as push returns.
// Threads: used on one thread (the owning socket's).
class DatagramQueue {
 public:
  // What sends a batch: sendmmsg's contract (the number of messages taken
  // from the front, or -1 with errno set when the first one is refused).
  using BatchSender = rtc::FunctionView<int(mmsghdr* messages, unsigned count)>;

  // The outcome of a flush.
  struct Flush {
    // The kernel has no room (EAGAIN/EWOULDBLOCK); what is left stays queued.
    bool blocked = false;
    // Datagrams refused for any other reason: dropped, as a network would.
    int dropped = 0;
    // errno of the last refusal (blocking or not); 0 when none.
    int error = 0;
  };

  bool empty() const { return head_ == entries_.size(); }
  size_t size() const { return entries_.size() - head_; }
  bool full() const { return size() >= kMaxQueuedDatagrams; }

  // Whether runs go out segmented; on until the kernel refuses a segmented
  // send, which is then sent again datagram by datagram.
  bool segmenting() const { return segmenting_; }
  void setSegmenting(bool on) { segmenting_ = on; }

  // Appends a datagram. `to` may be null for a connected descriptor.
  void push(const void* data, size_t size, const sockaddr* to, socklen_t toSize);

  // Sends from the front, in order, until the queue is empty or the kernel
  // has no room.
  Flush flush(BatchSender send);

  // Forgets every queued datagram.
  void clear();

 private:
  struct Entry {
    size_t offset = 0;
    size_t size = 0;
    sockaddr_storage to{};
    socklen_t toSize = 0;
  };

  // Space for one UDP_SEGMENT control message.
  struct alignas(cmsghdr) SegmentControl {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  // Fills the message array for the queued datagrams from the front; returns
  // how many messages it holds.
  unsigned prepare();
  // How many datagrams from `first` can go as one segmented send.
  size_t runLength(size_t first) const;
  // Drops the datagrams of the first `messages` prepared messages.
  void popMessages(size_t messages);
  void popFront(size_t count);

  std::vector<uint8_t> bytes_;  // the datagrams back to back
  std::vector<Entry> entries_;
  size_t head_ = 0;  // entries before it are sent
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> messages_;
  std::vector<SegmentControl> controls_;
  std::vector<size_t> datagramsPerMessage_;
  bool segmenting_ = true;
};

}  // namespace orvan::internal
