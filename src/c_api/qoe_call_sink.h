// Where an engine session's quality-of-experience facts go: join, leave,
// connection, remote-user, media-state, device-error and first-frame reports
// of the connection that owns QoE. The default sink is the telemetry
// pipeline (qoe_pipeline_sink.h); tests install a recording one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qoe/qoe_call_binder.h"

namespace orvan::capi {

struct QoeCallInfo {
  std::string callType;  // "ONE_TO_ONE", "GROUP" or "MESH"
  std::string appName;   // the join token's vhost
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameRate = 0;
  int32_t maxBitrateKbps = 0;
};

class IQoeCallSink {
 public:
  virtual ~IQoeCallSink() = default;

  virtual void startJoin(const std::optional<std::string>& channelId,
                         const std::optional<std::string>& userId, const QoeCallInfo& info) {}
  virtual void onJoinSuccess(const std::optional<std::string>& channelId,
                             const std::optional<std::string>& userId, int32_t elapsedMs,
                             const QoeCallInfo& info) {}
  virtual void onJoinFailed(int32_t code) {}
  virtual void stop(const std::string& reason) {}
  virtual void fail(int32_t code) {}
  // kind: "SIGNALING", "LOCAL_PUBLISH" or "REMOTE_SUBSCRIBE".
  virtual void onConnected(const std::string& kind, const std::string& userId) {}
  virtual void onReconnect(const std::string& kind, const std::string& userId) {}
  virtual void onPublishFailed(int32_t code) {}
  virtual void onSubscribeLost(const std::string& userId, int32_t code) {}
  virtual void onSubscribeStopped(const std::string& userId) {}
  virtual void onRemoteJoin(const std::string& userId) {}
  virtual void onRemoteLeave(const std::string& userId, const std::string& label) {}
  virtual void onRemoteMediaState(const std::string& userId, bool isVideo, const std::string& label) {}
  virtual void onLocalDeviceError(bool isAudio, int32_t code, const std::string& label) {}
  virtual void onFirstRemoteVideoFrame(const std::string& userId, int32_t width, int32_t height,
                                       int32_t elapsedMs) {}
  virtual void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) {}
  virtual void onError(int32_t code, const std::string& message) {}
  virtual void setSignalingCause(int32_t closeCode, bool terminal, bool gaveUp) {}
  // The session is going: the last records leave and the sink lets go of its
  // threads. Called once, before the engine is destroyed.
  virtual void shutdown() {}
};

// What the telemetry sink reads of its engine session, on the QoE thread while
// the session lives (until shutdown). Either may be empty.
struct QoeCallSources {
  // The media intent of the connection that owns QoE.
  std::function<qoe::QoeCallBinder::MediaIntent()> mediaIntent;
  // Fills the statistics of one 1-second sample; false when there is nothing to sample.
  std::function<bool(qoe::QoeCallBinder::WindowInput&)> fillSample;
};

// Makes the sink of each new engine session. Empty (the default): the
// telemetry pipeline over `sources`. For tests; not thread-safe against
// concurrent creates.
using QoeCallSinkFactory = std::function<std::shared_ptr<IQoeCallSink>()>;
void setQoeCallSinkFactoryForTesting(QoeCallSinkFactory factory);
std::shared_ptr<IQoeCallSink> makeQoeCallSink(QoeCallSources sources = {});

}  // namespace orvan::capi
