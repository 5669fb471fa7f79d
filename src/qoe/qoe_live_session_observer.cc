#include "qoe/qoe_live_session_observer.h"

#include "qoe/qoe_orvan_autoinit.h"

namespace orvan::qoe {
namespace {

constexpr int64_t kLiveSampleIntervalMs = 1000;

}  // namespace

QoeLiveSessionObserver::QoeLiveSessionObserver(std::string sdkVersion, StatsSource stats)
    : sdkVersion_(std::move(sdkVersion)),
      stats_(std::move(stats)),
      binder_([this] { return pipeline_.sessionManager(); }, nullptr) {
  connectQoeToRemoteConfig();
}

QoeLiveSessionObserver::~QoeLiveSessionObserver() {
  down_.store(true);
  cancelSamples();
  binder_.stop("USER_STOP");
  pipeline_.flushNoWait();
  pipeline_.release();
}

void QoeLiveSessionObserver::onStart(const QoeLiveBinder::StartInfo& info) {
  if (down_.load()) return;
  OrvanQoE::instance().ensureAutoInit(sdkVersion_);
  pipeline_.start();
  binder_.start(info);
  sampling_.store(true);
  scheduleSample();
}

void QoeLiveSessionObserver::onFailed(const std::string& reason) {
  cancelSamples();
  binder_.fail(reason);
}

void QoeLiveSessionObserver::onStopped(const std::string& reason) {
  cancelSamples();
  binder_.stop(reason);
}

void QoeLiveSessionObserver::cancelSamples() {
  sampling_.store(false);
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (sampleTimer_) sampleTimer_->cancel();
  sampleTimer_.reset();
}

void QoeLiveSessionObserver::scheduleSample() {
  if (down_.load() || !sampling_.load()) return;
  // The pipeline is released before the observer goes, so the task never outlives it.
  std::shared_ptr<QoeScheduledHandle> handle =
      pipeline_.scheduleAfterMs(kLiveSampleIntervalMs, [this] { runSample(); });
  std::lock_guard<std::mutex> lock(timerMutex_);
  sampleTimer_ = std::move(handle);
}

void QoeLiveSessionObserver::runSample() {
  if (down_.load() || !sampling_.load()) return;
  QoeLiveBinder::SampleInput sample;
  if (pipeline_.runtime() && stats_ && stats_(sample)) {
    sample.networkType = toWireName(qoeCurrentNetworkType());
    sample.periodMs = pipeline_.livePeriodMs();
    const QoeProcessMetrics metrics = qoeSampleProcessMetrics(cpuState_);
    if (metrics.appCpu >= 0) sample.appCpu = metrics.appCpu;
    if (metrics.systemCpu >= 0) sample.systemCpu = metrics.systemCpu;
    if (metrics.memoryMb >= 0) sample.memoryMb = metrics.memoryMb;
    if (metrics.threadCount >= 0) sample.threadCount = metrics.threadCount;
    binder_.onSample(sample);
  }
  scheduleSample();
}

}  // namespace orvan::qoe
