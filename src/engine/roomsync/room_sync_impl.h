// Room synchronisation bound to the engine.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/roomsync/room_sync.h"

namespace orvan {

// No state of its own: the room copy is the session's (its join state). The
// rules are in RoomSyncRules; this class gives them the session's signaling
// client and the engine's handlers. See IRoomSync for the thread contract.
class RoomSyncImpl final : public IRoomSync {
 public:
  explicit RoomSyncImpl(IEngineContext& context);
  RoomSyncImpl(const RoomSyncImpl&) = delete;
  RoomSyncImpl& operator=(const RoomSyncImpl&) = delete;

  void onRoomUpdate(const SessionPtr& session, const nlohmann::json& payload) override;
  void onRoomSnapshot(const SessionPtr& session, const nlohmann::json& payload) override;
  void onRoomDigest(const SessionPtr& session, const nlohmann::json& payload) override;

 private:
  class SessionEffects;

  IEngineContext& context_;
};

}  // namespace orvan
