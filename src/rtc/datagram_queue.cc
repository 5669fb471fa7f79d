#include "rtc/datagram_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvan::internal {

void DatagramQueue::push(const void* data, size_t size, const sockaddr* to, socklen_t toSize) {
  Entry entry;
  entry.offset = bytes_.size();
  entry.size = size;
  if (to != nullptr && toSize > 0 && toSize <= sizeof(entry.to)) {
    std::memcpy(&entry.to, to, toSize);
    entry.toSize = toSize;
  }
  const auto* first = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), first, first + size);
  entries_.push_back(entry);
}

DatagramQueue::Flush DatagramQueue::flush(BatchSender send) {
  Flush result;
  while (!empty()) {
    const unsigned count = prepare();
    const int sent = send(messages_.data(), count);
    if (sent > 0) {
      popFront(static_cast<size_t>(sent));
      continue;
    }
    const int error = sent == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    result.error = error;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      result.blocked = true;
      return result;
    }
    // Refused for good (no route, too large ...): it is lost like a packet
    // on the wire; the ones behind it still go.
    ++result.dropped;
    popFront(1);
  }
  return result;
}

void DatagramQueue::clear() {
  bytes_.clear();
  entries_.clear();
  head_ = 0;
}

unsigned DatagramQueue::prepare() {
  const size_t count = std::min(size(), kMaxQueuedDatagrams);
  iovecs_.resize(count);
  messages_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Entry& entry = entries_[head_ + i];
    iovecs_[i].iov_base = bytes_.data() + entry.offset;
    iovecs_[i].iov_len = entry.size;
    msghdr& header = messages_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = entry.toSize > 0 ? &entry.to : nullptr;
    header.msg_namelen = entry.toSize;
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    messages_[i].msg_len = 0;
  }
  return static_cast<unsigned>(count);
}

void DatagramQueue::popFront(size_t count) {
  head_ += std::min(count, size());
  // Storage is kept for the next batch.
  if (empty()) clear();
}

}  // namespace orvan::internal
