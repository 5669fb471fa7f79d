// The publish permissions a server grants the local user of a session.
#pragma once

#include <memory>
#include <string>

namespace orvan {

class ChannelSession;

// JOIN_OK's permission snapshot and the permission changes ADMIN_CONTROL
// makes; the permissions are the session's.
//
// Threads: every method runs on "engine_ctrl".
class IPublishPermissions {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IPublishPermissions() = default;

  // Applies JOIN_OK's publish permissions. Throws nlohmann::json::type_error for
  // a permission member that is not a boolean: the dispatcher's guard then ends
  // the JOIN_OK handling.
  virtual void handleJoinPermissions(const SessionPtr& session,
                                     const std::string& payloadText) = 0;
  // Stores both permissions; only when one changed re-applies local media and
  // tells the application. `acknowledge` sends ADMIN_ACK "applied" even when
  // nothing changed.
  virtual void applyAdminPermission(const SessionPtr& session, bool audioAllowed,
                                    bool videoAllowed, const std::string& source,
                                    bool acknowledge, const std::string& commandId) = 0;
};

}  // namespace orvan
