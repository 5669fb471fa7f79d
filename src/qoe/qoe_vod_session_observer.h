// What an on-demand playback session attaches to report its telemetry: the
// player's listeners call the observer; it owns the QoE pipeline and the VOD
// binder, samples the player's statistics every second and polls its media
// description (at most 15 times) on the pipeline's thread. Free-threaded;
// the destructor sends the last records without waiting for answers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "qoe/qoe_pipeline.h"
#include "qoe/qoe_platform.h"
#include "qoe/qoe_vod_binder.h"

namespace orvan::qoe {

class QoeVodSessionObserver {
 public:
  // Both run on the pipeline's thread until the observer is destroyed; false:
  // nothing to report this time.
  using StatsSource = std::function<bool(QoeVodBinder::SampleInput&)>;
  using MediaInfoSource = std::function<bool(QoeVodBinder::MediaInfo&)>;

  QoeVodSessionObserver(std::string sdkVersion, StatsSource stats, MediaInfoSource mediaInfo);
  ~QoeVodSessionObserver();
  QoeVodSessionObserver(const QoeVodSessionObserver&) = delete;
  QoeVodSessionObserver& operator=(const QoeVodSessionObserver&) = delete;

  void onStart(const std::string& url, const std::string& sourceKind);
  QoeVodBinder& binder() { return binder_; }
  // The session's pipeline: other periodic work of the session runs on its thread too.
  QoePipeline& pipeline() { return pipeline_; }
  // Ends sampling and the QoE session (position and duration negative when unknown).
  void onStopped(const std::string& reason, int64_t positionMs, int64_t durationMs);

 private:
  void schedule(int64_t delayMs, void (QoeVodSessionObserver::*task)());
  void runSample();
  void runInfoPoll();
  void cancelTasks();

  const std::string sdkVersion_;
  const StatsSource stats_;
  const MediaInfoSource mediaInfo_;
  QoePipeline pipeline_;
  QoeVodBinder binder_;
  std::atomic<bool> active_{false};
  std::atomic<bool> down_{false};
  std::atomic<int> polls_{0};
  std::mutex timerMutex_;
  std::shared_ptr<QoeScheduledHandle> sampleTimer_;
  std::shared_ptr<QoeScheduledHandle> pollTimer_;
  QoeCpuSampleState cpuState_;
};

}  // namespace orvan::qoe
