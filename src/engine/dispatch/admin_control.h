// ADMIN_CONTROL and, in GROUP calls, the request-and-grant publish state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// The policy a server imposes on the local user of a session: publish
// permissions changed by ADMIN_CONTROL (once per revision), and the publish
// state of GROUP calls.
//
// Threads: every method runs on "engine_ctrl".
class IAdminControl {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IAdminControl() = default;

  virtual void handleAdminControl(const SessionPtr& session, const std::string& payloadText) = 0;
  // False for an empty revision or a newer one (which is then stored); true
  // for one equal to or older than the stored revision.
  virtual bool isAdminRevisionStale(const SessionPtr& session, const std::string& revision) = 0;
  virtual void onPublishSwitchChanged(const SessionPtr& session, bool on) = 0;
  // The answer to a publish request made while the generation was `generation`.
  virtual void onPublishRequestResult(const SessionPtr& session, uint64_t generation, int code,
                                      const std::string& message) = 0;
  // The server refused the pending publish request: the publish limit is reached.
  virtual void rejectPublish(const SessionPtr& session) = 0;
  // Opens the group publish gate for state 2; reports only real changes.
  virtual void setPublishState(const SessionPtr& session, PublishState state,
                               PublishStateReason reason) = 0;
};

}  // namespace orvan
