// The rules that keep a session's copy of the room model in step with the
// server: numbered events applied strictly in order, snapshots reconciled
// with the copy, digests that reveal a copy fallen behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/roomsync/room_sync_state.h"

namespace orvan {

// What the rules ask of the engine. Each call runs at once, in rule order;
// the room state is already updated when it runs, and the calls must not
// change it.
class IRoomSyncEffects {
 public:
  virtual ~IRoomSyncEffects() = default;

  // A JOIN or LEAVE envelope in the form the server sends to members without
  // the room model, for the inbound dispatcher.
  virtual void dispatch(const std::string& type, const std::string& envelopeText) = 0;
  // A member's changed media state, as a CONTROL payload from `userId`.
  virtual void applyControl(const std::string& userId, const std::string& payloadText) = 0;
  // Sends ROOM_SYNC; false when it cannot go out (no signaling client). The
  // answer comes back through RoomSyncRules::onSyncCompleted.
  virtual bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) = 0;
};

// Works on one session's state; made for one inbound message and dropped.
// Pure apart from the effects and log lines (which begin with `logPrefix`).
//
// Threads: the thread that owns `state` ("engine_ctrl").
class RoomSyncRules {
 public:
  RoomSyncRules(RoomSyncState& state, std::string selfUserId, std::string logPrefix,
                IRoomSyncEffects& effects);

  // The three inbound room messages; each does nothing while room sync is off.
  void onRoomUpdate(const nlohmann::json& payload);
  void onRoomSnapshot(const nlohmann::json& payload);
  void onRoomDigest(const nlohmann::json& payload);
  // The answer to the outstanding ROOM_SYNC (0, or the client's error code).
  void onSyncCompleted(int code, const std::string& message);

  // Sends ROOM_SYNC unless one is outstanding.
  void requestRoomSync(bool fresh, int64_t needVer);
  // Applies pending events in order as far as they are contiguous.
  void drainRoomEvents();

 private:
  void applyRoomEvent(const nlohmann::json& event);
  void applyRoomState(const std::string& userId, const nlohmann::json& descriptor,
                      const std::vector<std::string>& groups);
  void dispatchRoomJoin(const std::string& userId, const nlohmann::json& descriptor);
  void dispatchRoomLeave(const std::string& userId, const std::string& reason);

  RoomSyncState& state_;
  const std::string selfUserId_;
  const std::string logPrefix_;
  IRoomSyncEffects& effects_;
};

}  // namespace orvan
