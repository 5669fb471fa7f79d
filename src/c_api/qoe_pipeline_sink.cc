#include "c_api/qoe_pipeline_sink.h"

#include <utility>

#include "orvan/sdk_version.h"
#include "qoe/qoe_orvan_autoinit.h"

namespace orvan::capi {
namespace {

constexpr int64_t kCallSampleIntervalMs = 1000;

}  // namespace

QoePipelineSink::QoePipelineSink(QoeCallSources sources)
    : sources_(std::move(sources)), binder_([this] { return pipeline_.sessionManager(); }, nullptr) {
  qoe::connectQoeToRemoteConfig();
}

QoePipelineSink::~QoePipelineSink() { shutdown(); }

qoe::QoeCallBinder::CallInfo QoePipelineSink::toCallInfo(const QoeCallInfo& info) {
  qoe::QoeCallBinder::CallInfo call;
  call.callType = info.callType;
  call.businessVhost = info.appName;
  call.targetVideoFps = info.frameRate;
  call.targetVideoBitrateKbps = info.maxBitrateKbps;
  call.targetVideoWidth = info.width;
  call.targetVideoHeight = info.height;
  return call;
}

void QoePipelineSink::startJoin(const std::optional<std::string>& channelId,
                                const std::optional<std::string>& userId, const QoeCallInfo& info) {
  if (down_.load()) return;
  qoe::OrvanQoE::instance().ensureAutoInit(getSdkVersion());
  pipeline_.start();
  binder_.startJoin(channelId, userId, qoe::qoeCurrentNetworkType(), toCallInfo(info));
}

void QoePipelineSink::onJoinSuccess(const std::optional<std::string>& channelId,
                                    const std::optional<std::string>& userId, int32_t elapsedMs,
                                    const QoeCallInfo& info) {
  if (down_.load()) return;
  qoe::OrvanQoE::instance().ensureAutoInit(getSdkVersion());
  pipeline_.start();
  binder_.onJoinSuccess(channelId, userId, elapsedMs, qoe::qoeCurrentNetworkType(), toCallInfo(info));
  active_.store(true);
  applyIntentSoon();
  scheduleSample();
}

void QoePipelineSink::stop(const std::string& reason) {
  active_.store(false);
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (sampleTimer_) sampleTimer_->cancel();
    sampleTimer_.reset();
  }
  binder_.stop(reason);
}

void QoePipelineSink::onRemoteJoin(const std::string& userId) {
  binder_.onRemoteJoin(userId);
  applyIntentSoon();
}

void QoePipelineSink::onRemoteLeave(const std::string& userId, const std::string& label) {
  binder_.onRemoteLeave(userId, label);
  applyIntentSoon();
}

void QoePipelineSink::applyIntentSoon() {
  if (down_.load() || !sources_.mediaIntent) return;
  // The pipeline is released before this sink goes, so the task never outlives it.
  pipeline_.scheduleAfterMs(0, [this] {
    if (down_.load()) return;
    binder_.applyMediaIntent(sources_.mediaIntent());
  });
}

void QoePipelineSink::scheduleSample() {
  if (down_.load() || !active_.load()) return;
  std::shared_ptr<qoe::QoeScheduledHandle> handle =
      pipeline_.scheduleAfterMs(kCallSampleIntervalMs, [this] { runSample(); });
  std::lock_guard<std::mutex> lock(timerMutex_);
  sampleTimer_ = std::move(handle);
}

void QoePipelineSink::runSample() {
  if (down_.load() || !active_.load()) return;
  // Telemetry off (no runtime): the engine is not asked for statistics, and
  // the thread is not woken every second for nothing. A runtime appears only
  // at a later join's start, which schedules the samples again.
  if (!pipeline_.runtime()) return;
  qoe::QoeCallBinder::WindowInput input;
  if (sources_.fillSample && sources_.fillSample(input)) {
    input.networkType = qoe::toWireName(qoe::qoeCurrentNetworkType());
    input.periodMs = pipeline_.livePeriodMs();
    const qoe::QoeProcessMetrics metrics = qoe::qoeSampleProcessMetrics(cpuState_);
    if (metrics.appCpu >= 0) input.appCpu = metrics.appCpu;
    if (metrics.systemCpu >= 0) input.systemCpu = metrics.systemCpu;
    if (metrics.memoryMb >= 0) input.memoryMb = metrics.memoryMb;
    binder_.onWindow(input);
  }
  scheduleSample();
}

void QoePipelineSink::shutdown() {
  if (down_.exchange(true)) return;
  active_.store(false);
  binder_.stop("USER_STOP");
  pipeline_.flushNoWait();
  pipeline_.release();
}


}  // namespace orvan::capi
