#include "qoe/qoe_pipeline.h"

#include <future>

#include "qoe/qoe_orvan_autoinit.h"

namespace orvan::qoe {
namespace {

constexpr int64_t kFallbackSampleIntervalMs = 5000;
constexpr int64_t kFallbackLivePeriodMs = 60000;
constexpr int64_t kFallbackVodCheckpointMs = 300000;

}  // namespace

QoePipeline::~QoePipeline() { release(); }

void QoePipeline::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  if (!executor_) executor_ = std::make_shared<QoeThreadExecutor>();
  if (runtime_) return;
  OrvanQoE::instance().buildSessionParts(executor_, &uploader_, &runtime_);
}

std::shared_ptr<QoeRuntime> QoePipeline::runtime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_;
}

std::shared_ptr<QoeSessionManager> QoePipeline::sessionManager() const {
  std::shared_ptr<QoeRuntime> rt = runtime();
  if (!rt || rt->sessionManager() == nullptr) return nullptr;
  return std::shared_ptr<QoeSessionManager>(rt, rt->sessionManager());
}

std::shared_ptr<QoeScheduledHandle> QoePipeline::scheduleAfterMs(int64_t delayMs, std::function<void()> task) {
  std::shared_ptr<QoeThreadExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    executor = executor_;
  }
  if (!executor) return nullptr;
  return executor->schedule(delayMs, std::move(task));
}

int64_t QoePipeline::livePeriodMs() const {
  std::shared_ptr<QoeRuntime> rt = runtime();
  return rt ? rt->activeSnapshot().livePeriodMs : kFallbackLivePeriodMs;
}

int64_t QoePipeline::vodCheckpointMs() const {
  std::shared_ptr<QoeRuntime> rt = runtime();
  return rt ? rt->activeSnapshot().vodCheckpointMs : kFallbackVodCheckpointMs;
}

int64_t QoePipeline::currentSampleIntervalMs() const {
  std::shared_ptr<QoeRuntime> rt = runtime();
  return rt ? rt->sampleIntervalMs() : kFallbackSampleIntervalMs;
}

void QoePipeline::flushNoWait() {
  std::shared_ptr<QoeThreadExecutor> executor;
  std::shared_ptr<QoeHttpUploader> uploader;
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    executor = executor_;
    uploader = uploader_;
    runtime = runtime_;
  }
  if (!executor || !uploader || !runtime) return;
  auto signal = std::make_shared<std::promise<void>>();
  std::future<void> done = signal->get_future();
  executor->post([signal, uploader, runtime]() mutable {
    for (const std::string& payload : runtime->takeFinalPayloads()) uploader->sendNoWait(payload);
    signal->set_value();
  });
  signal.reset();
  done.wait();
}

void QoePipeline::release() {
  std::shared_ptr<QoeThreadExecutor> executor;
  std::shared_ptr<QoeHttpUploader> uploader;
  std::shared_ptr<QoeRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    executor = std::move(executor_);
    uploader = std::move(uploader_);
    runtime = std::move(runtime_);
  }
  if (runtime) runtime->release();
  if (executor) executor->shutdown();
  if (uploader) uploader->abort();
}

}  // namespace orvan::qoe
