// The TURN server signaling handed out last.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "engine/dispatch/turn_credentials.h"

namespace orvan {

// One record per engine, replaced whole when READY or JOIN_OK carries a
// `turn` object; the WebRTC stack reads it when it builds its ICE servers.
class ITurnCredentialStore {
 public:
  virtual ~ITurnCredentialStore() = default;

  // Replaces the record when `payload` has a `turn` object. Runs on "engine_ctrl".
  virtual void parseTurnCredentials(const nlohmann::json& payload) = 0;
  // A copy of the current record; free-threaded.
  virtual internal::TurnCredentials turnCredentials() const = 0;
};

}  // namespace orvan
