// The CONTROL handler.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/engine_context.h"
#include "engine/dispatch/remote_control.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Holds no state of its own: what it announces comes from the engine's
// switches and the session. See IRemoteControl for the thread contract.
class RemoteControlImpl final : public IRemoteControl {
 public:
  explicit RemoteControlImpl(IEngineContext& context);
  RemoteControlImpl(const RemoteControlImpl&) = delete;
  RemoteControlImpl& operator=(const RemoteControlImpl&) = delete;

  void sendCameraState(const SessionPtr& session) override;
  void sendAudioState(const SessionPtr& session) override;
  void onRemoteControl(const SessionPtr& session, const std::string& from,
                       const std::string& payloadText) override;

  // Whether the session sends audio: its source is on, it publishes audio
  // and it is allowed to. Free-threaded.
  bool audioOut(const SessionPtr& session) const;
  // A mixed source whose microphone part is switched off. Free-threaded.
  bool micGainZero() const;

 private:
  // A GROUP member's low-stream and publishing flags; returns the announced
  // publishing flag (-1 when absent). Runs on "engine_ctrl".
  int32_t applyGroupFlags(const SessionPtr& session, const std::string& from,
                          const nlohmann::json& payload);

  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
