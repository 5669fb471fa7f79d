#include "rtc/datagram_queue.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace orvan::internal {
namespace {

// What the kernel answers when it cannot send a run segmented (no checksum
// offload on the route, an older kernel, a run it finds too large).
bool IsSegmentationRefusal(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP ||
         error == ENOPROTOOPT;
}

}  // namespace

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
      popMessages(static_cast<size_t>(sent));
      continue;
    }
    const int error = sent == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    if (datagramsPerMessage_[0] > 1 && IsSegmentationRefusal(error)) {
      segmenting_ = false;  // the same datagrams again, one by one
      continue;
    }
    result.error = error;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      result.blocked = true;
      return result;
    }
    // Refused for good (no route, too large ...): it is lost like a packet
    // on the wire; the ones behind it still go.
    result.dropped += static_cast<int>(datagramsPerMessage_[0]);
    popMessages(1);
  }
  return result;
}

void DatagramQueue::clear() {
  bytes_.clear();
  entries_.clear();
  head_ = 0;
}

unsigned DatagramQueue::prepare() {
  const size_t capacity = std::min(size(), kMaxQueuedDatagrams);
  iovecs_.resize(capacity);
  messages_.resize(capacity);
  controls_.resize(capacity);
  datagramsPerMessage_.resize(capacity);
  size_t count = 0;
  for (size_t next = head_; next < entries_.size() && count < capacity; ++count) {
    Entry& entry = entries_[next];
    const size_t run = runLength(next);
    const Entry& last = entries_[next + run - 1];
    iovecs_[count].iov_base = bytes_.data() + entry.offset;
    iovecs_[count].iov_len = last.offset + last.size - entry.offset;  // stored back to back
    msghdr& header = messages_[count].msg_hdr;
    header = msghdr{};
    header.msg_name = entry.toSize > 0 ? &entry.to : nullptr;
    header.msg_namelen = entry.toSize;
    header.msg_iov = &iovecs_[count];
    header.msg_iovlen = 1;
    if (run > 1) {
      header.msg_control = controls_[count].bytes;
      header.msg_controllen = sizeof(controls_[count].bytes);
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = IPPROTO_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(entry.size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
    }
    messages_[count].msg_len = 0;
    datagramsPerMessage_[count] = run;
    next += run;
  }
  return static_cast<unsigned>(count);
}

// A run: one destination, equal sizes but for a shorter last datagram.
size_t DatagramQueue::runLength(size_t first) const {
  const Entry& head = entries_[first];
  if (!segmenting_ || head.size == 0) return 1;
  size_t length = 1;
  size_t bytes = head.size;
  while (first + length < entries_.size() && length < kMaxSegmentsPerSend) {
    const Entry& next = entries_[first + length];
    if (next.size == 0 || next.size > head.size || bytes + next.size > kMaxSegmentedBytes ||
        next.toSize != head.toSize || std::memcmp(&next.to, &head.to, head.toSize) != 0) {
      break;
    }
    ++length;
    bytes += next.size;
    if (next.size < head.size) break;  // a shorter one ends the run
  }
  return length;
}

void DatagramQueue::popMessages(size_t messages) {
  size_t datagrams = 0;
  for (size_t i = 0; i < messages && i < datagramsPerMessage_.size(); ++i) {
    datagrams += datagramsPerMessage_[i];
  }
  popFront(datagrams);
}

void DatagramQueue::popFront(size_t count) {
  head_ += std::min(count, size());
  // Storage is kept for the next batch.
  if (empty()) clear();
}

}  // namespace orvan::internal
