// The send queue of an RTMP client: packets of both streams in decode-time
// order, with the congestion rule (a head older than 700 ms throws queued
// delta video away and refuses video until the next key frame) and the
// hold-back rule (at most two packets younger than 50 ms wait for a late
// packet with a smaller DTS). Not free-threaded: the owner locks around it.
//
// When the owner declares its streams in DTS order (setOrderedStreams), the
// head also leaves as soon as every other declared stream has queued a packet
// with a DTS at or above the head's: nothing can come before it any more, so
// holding it back would only add latency (a video-only push, or audio that
// already runs ahead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

namespace orvan::internal {

inline constexpr int64_t kCongestionAgeMs = 701;
inline constexpr int64_t kHoldBackAgeMs = 50;
inline constexpr size_t kHoldBackDepth = 2;

struct PendingPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t dts = 0;
  bool isVideo = false;
  bool isKeyFrame = false;
  int64_t enqueueTimeMs = 0;
};

class InterleaveQueue {
 public:
  struct VideoAdmission {
    bool queued = false;
    bool congested = false;
    int64_t headAgeMs = 0;
    int removed = 0;  // queued delta frames thrown away
    bool requestKeyFrame = false;
    bool resumedAtKeyFrame = false;
  };

  VideoAdmission pushVideo(PendingPacket packet, int64_t nowMs);
  void pushAudio(PendingPacket packet, int64_t nowMs);
  // The streams the owner sends, each submitted in increasing DTS order.
  void setOrderedStreams(bool video, bool audio);
  // Packets due now in DTS order: all of them with `all`, else while three
  // or more are queued or the head has waited kHoldBackAgeMs.
  std::vector<PendingPacket> takeReady(int64_t nowMs, bool all);
  // How long the sender may sleep before the head becomes due; -1 when empty.
  int64_t msUntilDue(int64_t nowMs) const;
  void clear();
  size_t size() const { return heap_.size(); }
  int64_t congestionDrops() const { return congestionDrops_; }

 private:
  struct LaterDts {
    bool operator()(const PendingPacket& a, const PendingPacket& b) const { return a.dts > b.dts; }
  };
  // Whether the head may leave before its hold-back ends.
  bool headCovered() const;

  std::priority_queue<PendingPacket, std::vector<PendingPacket>, LaterDts> heap_;
  bool orderedVideo_ = false, orderedAudio_ = false;
  // Last DTS queued per stream since the last clear; -1 none.
  int64_t lastVideoDts_ = -1, lastAudioDts_ = -1;
  bool dropVideoUntilKeyFrame_ = false;
  int64_t congestionDrops_ = 0;
};

}  // namespace orvan::internal
