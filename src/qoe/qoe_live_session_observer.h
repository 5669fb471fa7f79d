// What a live push or pull session attaches to report its telemetry: the
// session calls the observer from its start, state, error and first-frame
// listeners; the observer owns the QoE pipeline and the live binder, and
// samples the session's statistics every second on the pipeline's thread
// through the source it was given. Free-threaded; no call blocks longer than
// a mutex, except the destructor, which sends the last records without
// waiting for answers and waits for a sample in progress.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "qoe/qoe_live_binder.h"
#include "qoe/qoe_pipeline.h"
#include "qoe/qoe_platform.h"

namespace orvan::qoe {

class QoeLiveSessionObserver {
 public:
  // Fills the session's statistics of one sample (rates, sizes, counters,
  // codecs, media path); false when there is nothing to sample. Runs on the
  // pipeline's thread until the observer is destroyed.
  using StatsSource = std::function<bool(QoeLiveBinder::SampleInput&)>;

  QoeLiveSessionObserver(std::string sdkVersion, StatsSource stats);
  ~QoeLiveSessionObserver();
  QoeLiveSessionObserver(const QoeLiveSessionObserver&) = delete;
  QoeLiveSessionObserver& operator=(const QoeLiveSessionObserver&) = delete;

  // The stream starts (push or pull): a new QoE session and 1-second samples.
  void onStart(const QoeLiveBinder::StartInfo& info);
  void onConnected() { binder_.onConnected(); }
  void onReconnecting() { binder_.onReconnect(0); }
  void onFirstVideoFrame(int32_t width, int32_t height) { binder_.onFirstVideoFrame(width, height); }
  void onFirstAudioFrame() { binder_.onFirstAudioFrame(); }
  void onError(int32_t code, const std::string& message) { binder_.onError(code, message, false); }
  void onFailed(const std::string& reason);
  // Stopped by the application or at its end ("USER_STOP").
  void onStopped(const std::string& reason = "USER_STOP");

  QoeLiveBinder& binder() { return binder_; }
  // The session's pipeline: other periodic work of the session runs on its thread too.
  QoePipeline& pipeline() { return pipeline_; }

 private:
  void scheduleSample();
  void runSample();
  void cancelSamples();

  const std::string sdkVersion_;
  const StatsSource stats_;
  QoePipeline pipeline_;
  QoeLiveBinder binder_;
  std::atomic<bool> sampling_{false};
  std::atomic<bool> down_{false};
  std::mutex timerMutex_;
  std::shared_ptr<QoeScheduledHandle> sampleTimer_;
  // Touched only by the sample task.
  QoeCpuSampleState cpuState_;
};

}  // namespace orvan::qoe
