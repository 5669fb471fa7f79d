// JOIN_OK: the server accepted the join. This is where a session becomes
// "in channel" and the application hears that it joined. The roster, group
// setup and publish-limit steps are not built yet (see the pending hooks).
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/call_session.h"
#include "engine/channel_session.h"
#include "engine/signaling_json.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int64_t kMeshMaxParticipants = 6;
constexpr double kMinIdleTimeoutSeconds = 10;
constexpr double kMaxIdleTimeoutSeconds = 3600;
constexpr const char* kPermissionMembers[] = {"publishAudioAllowed", "publishVideoAllowed"};

std::string KeysOf(const json& payload) {
  std::string keys;
  for (const auto& [key, value] : payload.items()) {
    if (!keys.empty()) keys += ",";
    keys += key;
  }
  return keys;
}

// Everything that could stop the acceptance half-way is checked before
// anything is changed; throws with the reason.
void CheckAcceptable(const json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("payload is not an object");
  for (const char* member : kPermissionMembers) {
    const auto it = payload.find(member);
    if (it != payload.end() && !it->is_boolean()) {
      throw std::invalid_argument(std::string(member) + " is not a boolean");
    }
  }
}

}  // namespace

void InteractiveEngineImpl::onJoinOk(const SessionPtr& session, const std::string& text) {
  json payload;
  try {
    const json message = json::parse(text);
    payload = message.is_object() && message.contains("payload") ? message["payload"]
                                                                 : json::object();
    CheckAcceptable(payload);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse JOIN_OK: "
                      << (dynamic_cast<const json::parse_error*>(&e) ? "not JSON" : e.what());
    // Left alone the session would wait for an acceptance that never comes.
    endSessionOnCtrl(session, SESSION_END_SIGNALING_LOST, ERR_SIGNALING_ERROR,
                     "malformed JOIN_OK", ERR_SIGNALING_ERROR);
    return;
  }

  // Payload values (publish URL, TURN credential) may be secrets: keys only.
  RTC_LOG(LS_INFO) << "JOIN_OK raw payload keys: " << KeysOf(payload);
  const std::string role = safeString(payload, "role", "");
  const std::string channelId = safeString(payload, "channelId", session->channelId);
  const std::string publishUrl = safeString(payload, "publishUrl", "");
  const CallType callType = session->callType.load();
  const int64_t maxParticipants = jsonInt64(payload, "maxParticipants", 0);
  RTC_LOG(LS_INFO) << "Join OK: role=" << role << ", channel=" << channelId
                   << ", publishUrl=" << (publishUrl.empty() ? "(none)" : "(set)")
                   << ", callType=" << static_cast<int>(callType)
                   << ", maxParticipants=" << maxParticipants;
  if (callType == MESH && maxParticipants >= 1 && maxParticipants != kMeshMaxParticipants) {
    RTC_LOG(LS_WARNING) << "MESH 人数上限:服务端 " << maxParticipants << ",SDK "
                        << kMeshMaxParticipants << " —— 两边配置不一致";
  }

  const bool repeat = setInChannel(session, true);
  session->joining = false;
  session->joinAccepted = true;

  const auto idle = payload.find("idleTimeoutSeconds");
  if (idle != payload.end() && idle->is_number() && session->signaling) {
    const double seconds = idle->get<double>();
    if (seconds > 0) {
      const double clamped = std::clamp(seconds, kMinIdleTimeoutSeconds, kMaxIdleTimeoutSeconds);
      const auto windowMs = static_cast<int64_t>(clamped * 1000);
      session->signaling->setReconnectWindow(windowMs);
      RTC_LOG(LS_INFO) << "Signaling reconnect window " << windowMs
                       << "ms (idleTimeoutSeconds=" << seconds << ")";
    }
  }

  session->role = role;
  updateConnectionState(session, CONNECTION_STATE_CONNECTED, 0, "");
  handleJoinPermissions(session, payload.dump());

  if (!session->callSession) session->callSession = std::make_unique<CallSession>();
  session->callSession->initialize(channelId, session->userId, callType);
  session->callSession->setLocalRole(role);
  if (!publishUrl.empty()) session->callSession->setPublishUrl(publishUrl);

  if (callType == MESH) parseTurnCredentials(payload);
  if (callType != GROUP && !repeat && !initializeWebRTC()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC";
    notifyError(session, ERR_INTERNAL_ERROR, "WebRTC initialization failed");
  }
  startDurationTimer();

  if (repeat) return;
  if (hasEventHandler(session)) {
    const std::string userId = session->userId;
    postEvent(session, [channelId, userId](IEngineEventHandler* handler) {
      handler->onJoinChannelSuccess(channelId, userId, 0);
    });
  }
  if (session->publishRefusedAtFirstJoin.exchange(false) && hasEventHandler(session)) {
    postEvent(session, [](IEngineEventHandler* handler) {
      handler->onPublishStateChanged(PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_LIMIT_REACHED);
    });
  }
}

}  // namespace orvan
