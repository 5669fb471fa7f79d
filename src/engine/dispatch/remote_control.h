// CONTROL both ways: what the local user sends, and what a member announced.
#pragma once

#include <memory>
#include <string>

namespace orvan {

class ChannelSession;

// Announces what a session sends (CONTROL) and turns a member's CONTROL
// into remote media state and events.
//
// Threads: every method runs on "engine_ctrl".
class IRemoteControl {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IRemoteControl() = default;

  // Announce what the session sends; nothing before the server accepted the join.
  virtual void sendCameraState(const SessionPtr& session) = 0;
  virtual void sendAudioState(const SessionPtr& session) = 0;
  // Applies a member's CONTROL. Throws nlohmann::json::type_error for an
  // `audio` or `video` that is not a boolean (the dispatcher's guard logs it).
  virtual void onRemoteControl(const SessionPtr& session, const std::string& from,
                               const std::string& payloadText) = 0;
};

}  // namespace orvan
