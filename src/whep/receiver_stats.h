// The WHEP player's receive statistics, read from libwebrtc's stats
// reports: the stream's record and one record per slot.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "api/stats/rtc_stats_report.h"
#include "orvan/streaming_types.h"
#include "whep/whep_pull_types.h"

namespace orvan::internal {

// Turns successive reports into rates and sums. Free-threaded: reports
// arrive on the signaling thread, copies are taken on any thread.
class ReceiverStats {
 public:
  ReceiverStats();

  // `renderedFrames`: frames the preview target presented so far (-1: unknown).
  void apply(const webrtc::RTCStatsReport& report, int64_t nowMs, int64_t renderedFrames);
  // A new peer connection counts from zero again: the decode-rate, render-rate
  // and per-slot histories start over; the stream's records stay.
  void resetForNewConnection();
  // The first decoded frame's size.
  void setFirstFrameSize(int width, int height);

  StreamingStats stream() const;
  // Records of slots 0..count-1.
  std::vector<StreamingStats> slots(int count) const;
  // Received bytes of the slot; -1 while it has no measurement.
  int64_t slotRxBytes(int slot) const;

 private:
  struct SlotHistory {
    int64_t videoBytes = 0;
    int64_t audioBytes = 0;
    int64_t frames = 0;
    bool valid = false;
  };
  void collectSlotsLocked(const webrtc::RTCStatsReport& report, int64_t intervalMs);

  mutable std::mutex mutex_;
  StreamingStats stream_;                                // guarded by mutex_
  std::array<StreamingStats, kWhepMaxSlots> slotStats_;  // guarded by mutex_
  std::array<SlotHistory, kWhepMaxSlots> slotHistory_;   // guarded by mutex_
  int64_t lastReportMs_ = 0;
  int64_t prevAudioBytes_ = 0;
  int64_t prevVideoBytes_ = 0;
  bool lossValid_ = false;
  int64_t prevLost_ = 0;
  int64_t prevReceived_ = 0;
  bool decodeValid_ = false;
  int64_t prevDecoded_ = 0;
  int64_t prevDecodedMs_ = 0;
  int64_t prevRendered_ = -1;
  int64_t prevRenderedMs_ = 0;
};

}  // namespace orvan::internal
