// The publish permissions handler.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/publish_permissions.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Holds no state of its own: the permissions are the session's. See
// IPublishPermissions for the thread contract.
class PublishPermissionsImpl final : public IPublishPermissions {
 public:
  explicit PublishPermissionsImpl(IEngineContext& context);
  PublishPermissionsImpl(const PublishPermissionsImpl&) = delete;
  PublishPermissionsImpl& operator=(const PublishPermissionsImpl&) = delete;

  void handleJoinPermissions(const SessionPtr& session, const std::string& payloadText) override;
  void applyAdminPermission(const SessionPtr& session, bool audioAllowed, bool videoAllowed,
                            const std::string& source, bool acknowledge,
                            const std::string& commandId) override;

 private:
  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
