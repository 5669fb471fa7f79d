// Inbound handlers and session-end steps whose machinery is not built yet.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace orvan {

class ChannelSession;

// Room sync (ROOM_UPDATE, ROOM_SNAPSHOT, the PONG digest) and stopping the
// screen capture at session end. Each logs at verbose level and changes
// nothing; move one out when its work is built.
//
// Threads: the room handlers run on "engine_ctrl"; stopScreenCapture on any thread.
class IPendingHandlers {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IPendingHandlers() = default;

  virtual void onRoomUpdate(const SessionPtr& session, const nlohmann::json& payload) = 0;
  virtual void onRoomSnapshot(const SessionPtr& session, const nlohmann::json& payload) = 0;
  virtual void onRoomDigest(const SessionPtr& session, const nlohmann::json& payload) = 0;
  virtual void stopScreenCapture(int32_t displayId) = 0;
};

}  // namespace orvan
