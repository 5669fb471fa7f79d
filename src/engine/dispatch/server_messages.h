// Server messages that end at the application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvan {

class ChannelSession;

// MESSAGE relayed through signaling (user text, input events, binary data),
// FORCE_LEAVE and the token expiry warnings.
//
// Threads: every method runs on "engine_ctrl".
class IServerMessages {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IServerMessages() = default;

  virtual void onMessageReceived(const SessionPtr& session, const std::string& from,
                                 const std::string& message, const std::string& ch) = 0;
  virtual void handleForceLeave(const SessionPtr& session, const std::string& payloadText) = 0;
  virtual void onTokenWillExpire(const SessionPtr& session, int64_t seconds) = 0;
  virtual void onTokenExpired(const SessionPtr& session) = 0;
};

}  // namespace orvan
