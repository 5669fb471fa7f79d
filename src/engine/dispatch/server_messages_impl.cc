// Server messages that end at the application: MESSAGE relayed through
// signaling (user text, input events, binary data), FORCE_LEAVE and the
// token expiry warnings.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/dispatch/server_messages_impl.h"
#include "engine/core/control_thread.h"
#include "engine/messaging/data_channel_wire.h"
#include "engine/messaging/input_events_json.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/messaging/data_messaging.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr char kDefaultKickReason[] = "KICKED";
constexpr char kAdminAckLeaving[] = "leaving";
constexpr int32_t kKickCodeKicked = 3;
constexpr int32_t kKickCodeChannelDismissed = 4;
constexpr int32_t kKickCodeDuplicateLogin = 6;

int32_t KickCodeOf(const std::string& reason) {
  if (reason == "CHANNEL_DISMISSED") return kKickCodeChannelDismissed;
  if (reason == "DUPLICATE_LOGIN") return kKickCodeDuplicateLogin;
  return kKickCodeKicked;
}

// A JSON number as an int, truncated toward zero; values beyond the int
// range stop at its ends instead of overflowing.
int32_t ClampedInt(double value) {
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(value, kMin, kMax));
}

// Whether an untagged MESSAGE text is an input event; logs the ones that are.
// Read as strictly as parseInputEvent reads it, so that text the application
// would refuse (a NUL byte, a repeated key) stays a user message.
bool IsUntaggedInputEvent(const std::string& from, const std::string& text) {
  try {
    const json event = internal::ParseStrictJson(text);
    if (event.is_discarded() || !looksLikeInputEvent(event)) return false;
    const int64_t type = jsonInt64(event, "t", 0);
    if (type != 1) {
      RTC_LOG(LS_INFO) << "Input event via signaling from " << from << " t=" << type;
      return true;
    }
    const int64_t x = jsonInt64(event, "x", 0);
    const int64_t y = jsonInt64(event, "y", 0);
    const int64_t w = jsonInt64(event, "w", 0);
    const int64_t h = jsonInt64(event, "h", 0);
    const double nx = w >= 1 ? static_cast<double>(x) / static_cast<double>(w) : 0.0;
    const double ny = h >= 1 ? static_cast<double>(y) / static_cast<double>(h) : 0.0;
    RTC_LOG(LS_INFO) << "Input event via signaling from " << from << " t=" << 1 << " mouse=("
                     << x << "," << y << ")" << " ref=(" << w << "x" << h << ")" << " norm=("
                     << nx << "," << ny << ")";
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ServerMessagesImpl::ServerMessagesImpl(IEngineContext& context) : context_(context) {}

void ServerMessagesImpl::onMessageReceived(const SessionPtr& session, const std::string& from,
                                           const std::string& message, const std::string& ch) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  // Message bodies may hold passwords or keystrokes: their size only.
  RTC_LOG(LS_VERBOSE) << "Message from " << from << ": " << message.size() << " bytes, ch='"
                      << ch << "'";
  const bool hasInputCallback = context_.messaging().hasInputEventCallback();
  if (ch == internal::kSubChannelBinary) {
    context_.messaging().deliverBinaryMessage(from, message);
    return;
  }
  if (ch == internal::kSubChannelInput) {
    if (hasInputCallback) {
      context_.messaging().deliverInputEvent(from, message);
    } else {
      RTC_LOG(LS_WARNING) << "Input event from " << from << " dropped: no input callback set";
    }
    return;
  }
  if (!ch.empty() && ch != internal::kSubChannelUser) {
    RTC_LOG(LS_INFO) << "MESSAGE from " << from << " on unknown sub-channel '" << ch
                     << "'; delivering as user data";
  } else if (ch.empty() && hasInputCallback && IsUntaggedInputEvent(from, message)) {
    context_.messaging().deliverInputEvent(from, message);
    return;
  }
  if (!events().hasEventHandler(session)) return;
  events().postEvent(session, [from, message](IEngineEventHandler* handler) {
    handler->onMessageReceived(from, message);
  });
}

void ServerMessagesImpl::handleForceLeave(const SessionPtr& session,
                                          const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) payload = json::object();
  if (session->exchangeKicked(true)) {
    RTC_LOG(LS_INFO) << "[Admin] FORCE_LEAVE arrived again, already leaving — ignoring";
    return;
  }
  const std::string reason = safeString(payload, "reason", kDefaultKickReason);
  int32_t code = KickCodeOf(reason);
  if (payload.is_object()) {
    if (const auto it = payload.find("reasonCode"); it != payload.end() && it->is_number()) {
      code = ClampedInt(it->get<double>());
    }
  }
  const std::string ruleId = safeString(payload, "ruleId", "");
  RTC_LOG(LS_INFO) << "[Admin] FORCE_LEAVE reason=" << reason << " code=" << code
                   << " ruleId=" << ruleId;
  bool audio = true;
  bool video = true;
  session->withMedia([&](const ChannelSession::MediaState& media) {
    audio = media.audioAllowed;
    video = media.videoAllowed;
  });
  if (session->signaling())
    session->signaling()->sendAdminAck(ruleId, audio, video, kAdminAckLeaving);
  if (events().hasEventHandler(session)) {
    events().postEvent(session, [reason, code, ruleId](IEngineEventHandler* handler) {
      handler->onKicked(reason, code, ruleId);
    });
  }
  if (session->signaling()) session->signaling()->setReconnectPolicy(false, 0);
  context_.leaveChannelEx(session->connectionId());
}

void ServerMessagesImpl::onTokenWillExpire(const SessionPtr& session, int64_t seconds) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_WARNING) << "Token will expire in " << seconds << " seconds";
  if (!events().hasEventHandler(session)) return;
  const int32_t left = static_cast<int32_t>(
      std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
  events().postEvent(session,
                     [left](IEngineEventHandler* handler) { handler->onTokenWillExpire(left); });
}

void ServerMessagesImpl::onTokenExpired(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_ERROR) << "Token expired";
  if (!events().hasEventHandler(session)) return;
  events().postEvent(session, [](IEngineEventHandler* handler) { handler->onTokenExpired(); });
}

}  // namespace orvan
