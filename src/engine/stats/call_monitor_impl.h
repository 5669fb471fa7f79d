// The call monitor over the engine's sessions (see ICallMonitor).
#pragma once

#include "engine/core/engine_context.h"
#include "engine/stats/call_monitor.h"

namespace orvan {

class CallMonitorImpl final : public ICallMonitor {
 public:
  explicit CallMonitorImpl(IEngineContext& context) : context_(context) {}
  CallMonitorImpl(const CallMonitorImpl&) = delete;
  CallMonitorImpl& operator=(const CallMonitorImpl&) = delete;

  void tick(int64_t nowMs, int32_t volumeIntervalMs) override;
  void setLocalAudioState(const SessionPtr& session, LocalAudioState state,
                          LocalAudioStateReason reason) override;

 private:
  void tickSession(const SessionPtr& session, int64_t nowMs, int32_t volumeIntervalMs);
  void sampleRemoteMediaStates(const SessionPtr& session, int64_t nowMs);
  void checkLocalFirstFramePublished(const SessionPtr& session, int64_t nowMs);
  void sampleNetworkQuality(const SessionPtr& session, int64_t nowMs, bool report);
  void sampleAudioVolume(const SessionPtr& session);
  // Whether the session should be sending audio now.
  bool localAudioExpected(const SessionPtr& session) const;

  IEngineContext& context_;
};

}  // namespace orvan
