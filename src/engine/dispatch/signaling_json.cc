#include "engine/dispatch/signaling_json.h"

#include <limits>
#include <string_view>

#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int32_t kLeaveNormal = 0;
constexpr int32_t kLeaveConnectionLost = 1;
constexpr int32_t kLeaveKicked = 2;
constexpr int32_t kLeaveChannelDismissed = 3;
constexpr int32_t kLeaveTokenExpired = 4;
constexpr int32_t kLeaveDuplicateLogin = 5;
constexpr int32_t kLeaveUnknown = 6;

struct LeaveWord {
  std::string_view word;
  int32_t code;
};

constexpr LeaveWord kLeaveWords[] = {
    {"CLIENT", kLeaveNormal},           {"CLIENT_LEAVE", kLeaveNormal},
    {"SWITCH_CHANNEL", kLeaveNormal},   {"DISCONNECT", kLeaveConnectionLost},
    {"TIMEOUT", kLeaveConnectionLost},  {"ERROR", kLeaveConnectionLost},
    {"KICKED", kLeaveKicked},           {"CHANNEL_DISMISSED", kLeaveChannelDismissed},
    {"TOKEN_EXPIRED", kLeaveTokenExpired}, {"DUPLICATE_LOGIN", kLeaveDuplicateLogin},
};

// Declaration flag -> the members it vouches for.
struct Declaration {
  const char* flag;
  const char* members[2];
};

constexpr Declaration kDeclarations[] = {
    {"audioDeclared", {"audioEnabled", nullptr}},
    {"videoDeclared", {"videoEnabled", "videoOffReason"}},
    {"lowDeclared", {"lowStream", nullptr}},
    {"pubDeclared", {"publishing", nullptr}},
};

}  // namespace

std::string safeString(const json& object, const std::string& key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

int64_t jsonInt64(const json& object, const std::string& key, int64_t fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fallback;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fallback;
}

std::string compactJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json legacyFromV2Descriptor(const json& descriptor) {
  if (!descriptor.is_object()) return descriptor;
  json legacy = descriptor;
  for (const Declaration& declaration : kDeclarations) {
    const auto flag = descriptor.find(declaration.flag);
    if (flag != descriptor.end() && flag->is_boolean() && flag->get<bool>()) continue;
    for (const char* member : declaration.members) {
      if (member != nullptr) legacy.erase(member);
    }
  }
  return legacy;
}

int32_t leaveReasonFromPayload(const json& payload) {
  const std::string word = safeString(payload, "reason", "");
  if (word.empty()) return kLeaveUnknown;
  for (const LeaveWord& entry : kLeaveWords) {
    if (entry.word == word) return entry.code;
  }
  RTC_LOG(LS_WARNING) << "Unrecognised leave reason from server: " << word
                      << ", treating as UNKNOWN";
  return kLeaveUnknown;
}

}  // namespace orvan
