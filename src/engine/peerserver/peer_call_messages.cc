#include "engine/peerserver/peer_call_messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/dispatch/signaling_json.h"
#include "rtc_base/helpers.h"
#include "wire/json_limits.h"

namespace orvan {
namespace {

constexpr size_t kSessionIdLength = 32;
constexpr size_t kMaxSessionIdLength = 128;
constexpr size_t kMaxDeviceIdLength = 128;
constexpr char kDeviceIdAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

}  // namespace

std::optional<PeerCallMessage> ParsePeerCallMessage(const std::string& text, std::string* error) {
  if (wire::JsonNestedDeeperThan(text)) {
    *error = "nesting deeper than " + std::to_string(wire::kMaxJsonNesting) + " levels";
    return std::nullopt;
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  PeerCallMessage message;
  message.type = safeString(parsed, "type", "");
  message.sessionId = safeString(parsed, "session_id", "");
  message.sdp = safeString(parsed, "sdp", "");
  message.candidate = safeString(parsed, "candidate", "");
  message.sdpMid = safeString(parsed, "sdpMid", "0");
  const int64_t index = jsonInt64(parsed, "sdpMLineIndex", 0);
  message.sdpMLineIndex =
      index < 0 || index > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(index);
  return message;
}

bool UsableCallSessionId(const std::string& sessionId) {
  return !sessionId.empty() && sessionId.size() <= kMaxSessionIdLength;
}

std::string NewCallSessionId() { return rtc::CreateRandomString(kSessionIdLength); }

bool ValidPeerDeviceId(const std::string& deviceId) {
  return !deviceId.empty() && deviceId.size() <= kMaxDeviceIdLength &&
         deviceId.find_first_not_of(kDeviceIdAlphabet) == std::string::npos;
}

std::string PeerOfferMessage(const std::string& sdp, const std::string& sessionId) {
  return compactJson({{"type", "offer"}, {"sdp", sdp}, {"session_id", sessionId}});
}

std::string PeerAnswerMessage(const std::string& sdp, const std::string& sessionId) {
  return compactJson({{"type", "answer"}, {"sdp", sdp}, {"session_id", sessionId}});
}

std::string PeerIceMessage(const std::string& candidate, const std::string& sdpMid,
                           int32_t sdpMLineIndex, const std::string& sessionId) {
  return compactJson({{"type", "ice"},
                      {"candidate", candidate},
                      {"sdpMLineIndex", sdpMLineIndex},
                      {"sdpMid", sdpMid},
                      {"session_id", sessionId}});
}

std::string PeerByeMessage(const std::string& sessionId, bool busy) {
  nlohmann::json bye = {{"type", "bye"}, {"session_id", sessionId}};
  if (busy) bye["reason"] = "busy";
  return compactJson(bye);
}

}  // namespace orvan
