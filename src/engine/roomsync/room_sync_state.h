// A GROUP session's copy of the server's room model.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvan {

// Reset at every JOIN_OK; active only when the JOIN_OK agreed on room sync
// version 2. Written on "engine_ctrl" only (it lives in the session's join state).
struct RoomSyncState {
  bool active = false;
  // The server's identity of the room's current life; versions of different
  // epochs are not comparable.
  std::string epoch;
  // The version of the last event applied, or of the last snapshot taken.
  int64_t version = 0;
  // Events received ahead of their turn, by version, as compact JSON.
  std::map<int64_t, std::string> pending;
  // Every member other than the local user, by user id: its descriptor as
  // compact JSON.
  std::map<std::string, std::string> members;
  // A ROOM_SYNC request is outstanding.
  bool syncInFlight = false;
  // The version the previous digest announced while this copy was behind it;
  // -1 when the previous digest found it up to date.
  int64_t lastDigestVersion = -1;
};

}  // namespace orvan
