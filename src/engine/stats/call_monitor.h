// The call monitor: turns the statistics snapshots of the sessions in a
// channel into state events, network grades and volume reports.
#pragma once

#include <cstdint>
#include <memory>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// Threads: every method runs on "engine_ctrl".
class ICallMonitor {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~ICallMonitor() = default;

  // One pass over the sessions in a channel: remote media states, first
  // frames, local audio flow and the graders once a second, network quality
  // events every two seconds, volumes every `volumeIntervalMs` (0: never).
  // The first pass after a join does all of them.
  virtual void tick(int64_t nowMs, int32_t volumeIntervalMs) = 0;
  // Stores the session's local audio state; on a change, logs and tells the
  // application.
  virtual void setLocalAudioState(const SessionPtr& session, LocalAudioState state,
                                  LocalAudioStateReason reason) = 0;
};

}  // namespace orvan
