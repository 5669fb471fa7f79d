// The MESSAGE, FORCE_LEAVE and token warning handler.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/server_messages.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Holds no state of its own: the kicked flag is the session's. See
// IServerMessages for the thread contract.
class ServerMessagesImpl final : public IServerMessages {
 public:
  explicit ServerMessagesImpl(IEngineContext& context);
  ServerMessagesImpl(const ServerMessagesImpl&) = delete;
  ServerMessagesImpl& operator=(const ServerMessagesImpl&) = delete;

  void onMessageReceived(const SessionPtr& session, const std::string& from,
                         const std::string& message, const std::string& ch) override;
  void handleForceLeave(const SessionPtr& session, const std::string& payloadText) override;
  void onTokenWillExpire(const SessionPtr& session, int64_t seconds) override;
  void onTokenExpired(const SessionPtr& session) override;

 private:
  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
