// The statistics records of the pull family (on_stats, on_vod_stats), filled
// from the player's statistics and the process figures of the same sample,
// and the periodic task slot that delivers them on the session's telemetry
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orvan/orvan_pull_c.h"
#include "orvan/streaming_types.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_platform.h"

namespace orvan::capi {

// Text pointers of both records point into `s` (and `kind`): valid while they are.
OrvanPullStatsEx MakePullStats(const StreamingStats& s, bool whep, const qoe::QoeProcessMetrics& m);

// The running means of an on-demand playback's bit rates: samples in which
// either rate was positive count.
class VodBitrateMeans {
 public:
  void reset();
  void add(const StreamingStats& s);
  // Rounded means; -1 before the first counted sample.
  int32_t videoKbps() const;
  int32_t audioKbps() const;

 private:
  double video_ = 0;
  double audio_ = 0;
  int64_t videoCount_ = 0;
  int64_t audioCount_ = 0;
};

OrvanPullVodStats MakeVodStats(const StreamingStats& s, const char* kind, const VodBitrateMeans& means,
                               const qoe::QoeProcessMetrics& m);

// One periodic task of a session: it runs while `active`; its timer is
// replaced and cancelled under the slot's lock, so switching it off while a
// run is under way leaves nothing scheduled that would act.
class SessionTask {
 public:
  bool active() const { return active_.load(); }
  void on() { active_.store(true); }
  void off();
  void keep(std::shared_ptr<qoe::QoeScheduledHandle> handle);

 private:
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  std::shared_ptr<qoe::QoeScheduledHandle> handle_;
};

}  // namespace orvan::capi
