#include "qoe/qoe_vod_session_observer.h"

#include "qoe/qoe_orvan_autoinit.h"

namespace orvan::qoe {
namespace {

constexpr int64_t kVodTaskIntervalMs = 1000;
constexpr int kMaxMediaInfoPolls = 15;

}  // namespace

QoeVodSessionObserver::QoeVodSessionObserver(std::string sdkVersion, StatsSource stats, MediaInfoSource mediaInfo)
    : sdkVersion_(std::move(sdkVersion)),
      stats_(std::move(stats)),
      mediaInfo_(std::move(mediaInfo)),
      binder_([this] { return pipeline_.sessionManager(); }, nullptr) {
  connectQoeToRemoteConfig();
}

QoeVodSessionObserver::~QoeVodSessionObserver() {
  down_.store(true);
  cancelTasks();
  binder_.stop("USER_STOP", -1, -1);
  pipeline_.flushNoWait();
  pipeline_.release();
}

void QoeVodSessionObserver::onStart(const std::string& url, const std::string& sourceKind) {
  if (down_.load()) return;
  OrvanQoE::instance().ensureAutoInit(sdkVersion_);
  pipeline_.start();
  binder_.start(url, sourceKind);
  active_.store(true);
  polls_.store(0);
  schedule(kVodTaskIntervalMs, &QoeVodSessionObserver::runInfoPoll);
  schedule(kVodTaskIntervalMs, &QoeVodSessionObserver::runSample);
}

void QoeVodSessionObserver::onStopped(const std::string& reason, int64_t positionMs, int64_t durationMs) {
  cancelTasks();
  binder_.stop(reason, positionMs, durationMs);
}

void QoeVodSessionObserver::cancelTasks() {
  active_.store(false);
  std::lock_guard<std::mutex> lock(timerMutex_);
  for (auto* timer : {&sampleTimer_, &pollTimer_}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
}

void QoeVodSessionObserver::schedule(int64_t delayMs, void (QoeVodSessionObserver::*task)()) {
  if (down_.load() || !active_.load()) return;
  if (task == &QoeVodSessionObserver::runInfoPoll && polls_.fetch_add(1) >= kMaxMediaInfoPolls) return;
  // The pipeline is released before the observer goes, so the task never outlives it.
  std::shared_ptr<QoeScheduledHandle> handle = pipeline_.scheduleAfterMs(delayMs, [this, task] { (this->*task)(); });
  std::lock_guard<std::mutex> lock(timerMutex_);
  (task == &QoeVodSessionObserver::runSample ? sampleTimer_ : pollTimer_) = std::move(handle);
}

void QoeVodSessionObserver::runSample() {
  if (down_.load() || !active_.load()) return;
  QoeVodBinder::SampleInput sample;
  if (pipeline_.runtime() && stats_ && stats_(sample)) {
    sample.networkType = toWireName(qoeCurrentNetworkType());
    sample.periodMs = pipeline_.vodCheckpointMs();
    const QoeProcessMetrics metrics = qoeSampleProcessMetrics(cpuState_);
    if (metrics.appCpu >= 0) sample.appCpu = metrics.appCpu;
    if (metrics.systemCpu >= 0) sample.systemCpu = metrics.systemCpu;
    if (metrics.memoryMb >= 0) sample.memoryMb = metrics.memoryMb;
    binder_.onSample(sample);
  }
  schedule(kVodTaskIntervalMs, &QoeVodSessionObserver::runSample);
}

void QoeVodSessionObserver::runInfoPoll() {
  if (down_.load() || !active_.load()) return;
  QoeVodBinder::MediaInfo info;
  if (mediaInfo_ && mediaInfo_(info) && binder_.onMediaInfo(info)) return;  // complete: no more polls
  schedule(kVodTaskIntervalMs, &QoeVodSessionObserver::runInfoPoll);
}

}  // namespace orvan::qoe
