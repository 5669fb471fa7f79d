// The engine session's telemetry: a QoE pipeline and a call binder fed by the
// event bridge's QoE reports, with the media-intent task and the 1-second
// call samples on the pipeline's thread. Free-threaded; no call blocks for
// longer than taking the binder's lock, except shutdown, which waits for a
// sample in progress.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "c_api/qoe_call_sink.h"
#include "qoe/qoe_call_binder.h"
#include "qoe/qoe_pipeline.h"
#include "qoe/qoe_platform.h"

namespace orvan::capi {

class QoePipelineSink final : public IQoeCallSink {
 public:
  explicit QoePipelineSink(QoeCallSources sources);
  ~QoePipelineSink() override;

  void startJoin(const std::optional<std::string>& channelId, const std::optional<std::string>& userId,
                 const QoeCallInfo& info) override;
  void onJoinSuccess(const std::optional<std::string>& channelId, const std::optional<std::string>& userId,
                     int32_t elapsedMs, const QoeCallInfo& info) override;
  void onJoinFailed(int32_t code) override { binder_.onJoinFailed(code); }
  void stop(const std::string& reason) override;
  void fail(int32_t code) override { binder_.fail(code); }
  void onConnected(const std::string& kind, const std::string& userId) override { binder_.onConnected(kind, userId); }
  void onReconnect(const std::string& kind, const std::string& userId) override { binder_.onReconnect(kind, userId); }
  void onPublishFailed(int32_t code) override { binder_.onPublishFailed(code); }
  void onSubscribeLost(const std::string& userId, int32_t code) override { binder_.onSubscribeLost(userId, code); }
  void onSubscribeStopped(const std::string& userId) override { binder_.onSubscribeStopped(userId); }
  void onRemoteJoin(const std::string& userId) override;
  void onRemoteLeave(const std::string& userId, const std::string& label) override;
  void onRemoteMediaState(const std::string& userId, bool isVideo, const std::string& label) override {
    binder_.onRemoteMediaState(userId, isVideo, label);
  }
  void onLocalDeviceError(bool isAudio, int32_t code, const std::string& label) override {
    binder_.onLocalDeviceError(isAudio, code, label);
  }
  void onFirstRemoteVideoFrame(const std::string& userId, int32_t width, int32_t height, int32_t elapsedMs) override {
    binder_.onFirstRemoteVideoFrame(userId, width, height, elapsedMs);
  }
  void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) override {
    binder_.onFirstRemoteAudioFrame(userId, elapsedMs);
  }
  void onError(int32_t code, const std::string& message) override { binder_.onError(code, message); }
  void setSignalingCause(int32_t closeCode, bool terminal, bool gaveUp) override {
    binder_.setSignalingCause({closeCode, terminal, gaveUp});
  }
  void shutdown() override;

 private:
  static qoe::QoeCallBinder::CallInfo toCallInfo(const QoeCallInfo& info);
  void applyIntentSoon();
  void scheduleSample();
  void runSample();

  const QoeCallSources sources_;
  qoe::QoePipeline pipeline_;
  qoe::QoeCallBinder binder_;
  std::atomic<bool> active_{false};
  std::atomic<bool> down_{false};
  std::mutex timerMutex_;
  std::shared_ptr<qoe::QoeScheduledHandle> sampleTimer_;
  // Touched only by the sample task on the pipeline's thread.
  qoe::QoeCpuSampleState cpuState_;
};

}  // namespace orvan::capi
