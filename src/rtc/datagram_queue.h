// Outgoing datagrams of one UDP descriptor held back so that many leave with
// one sendmmsg system call instead of one sendto each.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/function_view.h"

namespace orvan::internal {

// Datagrams queued per descriptor before they are sent regardless.
inline constexpr size_t kMaxQueuedDatagrams = 64;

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

  // Fills the message array for the queued datagrams from the front; returns
  // how many it holds.
  unsigned prepare();
  void popFront(size_t count);

  std::vector<uint8_t> bytes_;  // the datagrams back to back
  std::vector<Entry> entries_;
  size_t head_ = 0;  // entries before it are sent
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> messages_;
};

}  // namespace orvan::internal
