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
  lastVideoDts_ = packet.dts;
  heap_.push(std::move(packet));
  out.queued = true;
  return out;
}

void InterleaveQueue::pushAudio(PendingPacket packet, int64_t nowMs) {
  packet.isVideo = false;
  packet.isKeyFrame = false;
  packet.enqueueTimeMs = nowMs;
  lastAudioDts_ = packet.dts;
  heap_.push(std::move(packet));
}

void InterleaveQueue::setOrderedStreams(bool video, bool audio) {
  orderedVideo_ = video;
  orderedAudio_ = audio;
}

bool InterleaveQueue::headCovered() const {
  if ((!orderedVideo_ && !orderedAudio_) || heap_.empty()) return false;
  const PendingPacket& head = heap_.top();
  if (head.isVideo) return !orderedAudio_ || lastAudioDts_ >= head.dts;
  return !orderedVideo_ || lastVideoDts_ >= head.dts;
}

std::vector<PendingPacket> InterleaveQueue::takeReady(int64_t nowMs, bool all) {
  std::vector<PendingPacket> out;
  while (!heap_.empty() &&
         (all || heap_.size() > kHoldBackDepth || nowMs - heap_.top().enqueueTimeMs >= kHoldBackAgeMs ||
          headCovered())) {
    out.push_back(std::move(const_cast<PendingPacket&>(heap_.top())));
    heap_.pop();
  }
  return out;
}

int64_t InterleaveQueue::msUntilDue(int64_t nowMs) const {
  if (heap_.empty()) return -1;
  if (heap_.size() > kHoldBackDepth || headCovered()) return 0;
  return std::max<int64_t>(0, heap_.top().enqueueTimeMs + kHoldBackAgeMs - nowMs);
}

void InterleaveQueue::clear() {
  heap_ = {};
  dropVideoUntilKeyFrame_ = false;
  lastVideoDts_ = lastAudioDts_ = -1;
}

}  // namespace orvan::internal
