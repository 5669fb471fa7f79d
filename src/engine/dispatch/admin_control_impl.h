// The ADMIN_CONTROL and publish-state handler.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/admin_control.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Holds no state of its own: the revision, permissions and publish state are
// the session's. See IAdminControl for the thread contract.
class AdminControlImpl final : public IAdminControl {
 public:
  explicit AdminControlImpl(IEngineContext& context);
  AdminControlImpl(const AdminControlImpl&) = delete;
  AdminControlImpl& operator=(const AdminControlImpl&) = delete;

  void handleAdminControl(const SessionPtr& session, const std::string& payloadText) override;
  bool isAdminRevisionStale(const SessionPtr& session, const std::string& revision) override;
  void onPublishSwitchChanged(const SessionPtr& session, bool on) override;
  void onPublishRequestResult(const SessionPtr& session, uint64_t generation, int code,
                              const std::string& message) override;
  void rejectPublish(const SessionPtr& session) override;
  void setPublishState(const SessionPtr& session, PublishState state,
                       PublishStateReason reason) override;

 private:
  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
