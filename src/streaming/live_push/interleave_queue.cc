#include "streaming/live_push/interleave_queue.h"

#include <algorithm>
#include <utility>

namespace orvan::internal {

InterleaveQueue::VideoAdmission InterleaveQueue::pushVideo(PendingPacket packet, int64_t nowMs) {
  VideoAdmission out;
  if (dropVideoUntilKeyFrame_) {
    if (!packet.isKeyFrame) {
      ++congestionDrops_;
      return out;
    }
    dropVideoUntilKeyFrame_ = false;
    out.resumedAtKeyFrame = true;
  }
  if (!heap_.empty() && nowMs - heap_.top().enqueueTimeMs >= kCongestionAgeMs) {
    out.congested = true;
    out.headAgeMs = nowMs - heap_.top().enqueueTimeMs;
    std::vector<PendingPacket> kept;
    while (!heap_.empty()) {
      PendingPacket queued = std::move(const_cast<PendingPacket&>(heap_.top()));
      heap_.pop();
      if (queued.isVideo && !queued.isKeyFrame) {
        ++out.removed;
      } else {
        kept.push_back(std::move(queued));
      }
    }
    for (PendingPacket& p : kept) heap_.push(std::move(p));
    congestionDrops_ += out.removed;
    if (!packet.isKeyFrame) {
      dropVideoUntilKeyFrame_ = true;
      out.requestKeyFrame = true;
      ++congestionDrops_;
      return out;
    }
  }
  packet.isVideo = true;
  packet.enqueueTimeMs = nowMs;
  heap_.push(std::move(packet));
  out.queued = true;
  return out;
}

void InterleaveQueue::pushAudio(PendingPacket packet, int64_t nowMs) {
  packet.isVideo = false;
  packet.isKeyFrame = false;
  packet.enqueueTimeMs = nowMs;
  heap_.push(std::move(packet));
}

std::vector<PendingPacket> InterleaveQueue::takeReady(int64_t nowMs, bool all) {
  std::vector<PendingPacket> out;
  while (!heap_.empty() &&
         (all || heap_.size() > kHoldBackDepth || nowMs - heap_.top().enqueueTimeMs >= kHoldBackAgeMs)) {
    out.push_back(std::move(const_cast<PendingPacket&>(heap_.top())));
    heap_.pop();
  }
  return out;
}

int64_t InterleaveQueue::msUntilDue(int64_t nowMs) const {
  if (heap_.empty()) return -1;
  if (heap_.size() > kHoldBackDepth) return 0;
  return std::max<int64_t>(0, heap_.top().enqueueTimeMs + kHoldBackAgeMs - nowMs);
}

void InterleaveQueue::clear() {
  heap_ = {};
  dropVideoUntilKeyFrame_ = false;
}

}  // namespace orvan::internal
