// Room synchronisation of GROUP sessions: the inbound room messages.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace orvan {

class ChannelSession;

// Keeps a GROUP session's copy of the room model in step with the server
// (ROOM_UPDATE events, ROOM_SNAPSHOT, the PONG digest, ROOM_SYNC requests)
// and turns what changed into the JOIN, LEAVE and CONTROL handling, so the
// application hears of members as in the other call types. Each handler does
// nothing unless the session's JOIN_OK turned room sync on.
//
// Threads: every method runs on "engine_ctrl".
class IRoomSync {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IRoomSync() = default;

  virtual void onRoomUpdate(const SessionPtr& session, const nlohmann::json& payload) = 0;
  virtual void onRoomSnapshot(const SessionPtr& session, const nlohmann::json& payload) = 0;
  // The payload of a PONG that carries a room digest.
  virtual void onRoomDigest(const SessionPtr& session, const nlohmann::json& payload) = 0;
};

}  // namespace orvan
