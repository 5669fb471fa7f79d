// Room sync: events, snapshots and digests applied to a session's copy of
// the room model, and turned into the JOIN, LEAVE and CONTROL messages the
// rest of the engine already handles.
#include "engine/roomsync/room_sync_rules.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/dispatch/signaling_json.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

// The state groups in the order they are compared, each with the descriptor
// member that carries its version.
struct StateGroup {
  const char* name;
  const char* versionMember;
};
constexpr StateGroup kStateGroups[] = {
    {"audio", "audioVer"}, {"video", "videoVer"}, {"low", "lowVer"},
    {"pub", "pubVer"},     {"route", "routeVer"},
};

int64_t IntOf(const json& object, const char* key) { return jsonInt64(object, key, 0); }

bool IsTrue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool Has(const std::vector<std::string>& groups, const char* group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Copies `key` into `control` when `descriptor` has it and `accept` takes its value.
template <typename Accept>
void CopyIf(const json& descriptor, const char* key, json& control, const char* as,
            Accept accept) {
  const auto it = descriptor.find(key);
  if (it != descriptor.end() && accept(*it)) control[as] = *it;
}

bool AnyValue(const json&) { return true; }
bool IsString(const json& value) { return value.is_string(); }
bool IsBoolean(const json& value) { return value.is_boolean(); }

}  // namespace

RoomSyncRules::RoomSyncRules(RoomSyncState& state, std::string selfUserId, std::string logPrefix,
                             IRoomSyncEffects& effects)
    : state_(state),
      selfUserId_(std::move(selfUserId)),
      logPrefix_(std::move(logPrefix)),
      effects_(effects) {}

void RoomSyncRules::onRoomUpdate(const json& payload) {
  if (!state_.active) return;
  const std::string epoch = safeString(payload, "roomEpoch", "");
  if (!epoch.empty() && epoch != state_.epoch) {
    RTC_LOG(LS_WARNING) << logPrefix_ << "v2 roomEpoch " << state_.epoch << " -> " << epoch
                        << ",重拉快照";
    requestRoomSync(true, 0);
    return;
  }
  const auto events = payload.is_object() ? payload.find("events") : payload.end();
  if (payload.is_object() && events != payload.end() && events->is_array()) {
    for (const json& event : *events) {
      const int64_t ver = event.is_object() ? IntOf(event, "ver") : 0;
      // Duplicates and events the copy already holds are dropped.
      if (ver > state_.version) state_.pending[ver] = compactJson(event);
    }
  }
  drainRoomEvents();
}

void RoomSyncRules::drainRoomEvents() {
  while (!state_.pending.empty()) {
    const auto first = state_.pending.begin();
    const int64_t ver = first->first;
    if (ver <= state_.version) {
      state_.pending.erase(first);
      continue;
    }
    if (ver > state_.version + 1) {
      RTC_LOG(LS_WARNING) << logPrefix_ << "v2 断号:本地 ver=" << state_.version
                          << ",待应用最早 " << ver << ",补拉快照";
      requestRoomSync(false, state_.pending.rbegin()->first);
      return;
    }
    const std::string text = std::move(first->second);
    state_.pending.erase(first);
    // The version moves on even when the event turns out to be unusable:
    // the snapshot, not a retry, mends what it carried.
    state_.version = ver;
    try {
      applyRoomEvent(json::parse(text));
    } catch (const json::exception& e) {
      RTC_LOG(LS_ERROR) << logPrefix_ << "v2 事件解析失败: " << e.what();
    }
  }
}

void RoomSyncRules::applyRoomEvent(const json& event) {
  const std::string type = safeString(event, "type", "");
  const std::string userId = safeString(event, "userId", "");
  if (userId.empty() || userId == selfUserId_) return;

  if (type == "JOIN") {
    json descriptor = event;
    descriptor.erase("type");
    descriptor.erase("ver");
    state_.members[userId] = compactJson(descriptor);
    dispatchRoomJoin(userId, descriptor);
    return;
  }
  if (type == "LEAVE") {
    const auto member = state_.members.find(userId);
    if (member == state_.members.end()) return;
    const json stored = json::parse(member->second);
    if (IntOf(event, "presenceVer") >= IntOf(stored, "presenceVer")) {
      state_.members.erase(member);
      dispatchRoomLeave(userId, safeString(event, "reason", ""));
    } else {
      RTC_LOG(LS_INFO) << logPrefix_ << "v2 LEAVE " << userId << " 是旧的入会,忽略";
    }
    return;
  }
  if (type == "STATE") {
    const auto member = state_.members.find(userId);
    if (member == state_.members.end()) {
      RTC_LOG(LS_WARNING) << logPrefix_ << "v2 STATE 给了不在名单里的 " << userId
                          << ",补拉快照";
      requestRoomSync(false, state_.version);
      return;
    }
    json merged = json::parse(member->second);
    // A state change of an earlier presence of the user.
    if (IntOf(merged, "presenceVer") != IntOf(event, "presenceVer")) return;
    std::vector<std::string> groups;
    if (const auto list = event.find("groups"); list != event.end() && list->is_array()) {
      for (const json& group : *list) {
        if (group.is_string()) groups.push_back(group.get<std::string>());
      }
    }
    if (!merged.is_object()) merged = json::object();
    for (const auto& [key, value] : event.items()) {
      if (key != "type" && key != "ver" && key != "groups") merged[key] = value;
    }
    if (IsTrue(merged, "videoEnabled")) merged.erase("videoOffReason");
    member->second = compactJson(merged);
    applyRoomState(userId, merged, groups);
  }
}

void RoomSyncRules::applyRoomState(const std::string& userId, const json& descriptor,
                                   const std::vector<std::string>& groups) {
  json control = json::object();
  if (Has(groups, "audio") && IsTrue(descriptor, "audioDeclared")) {
    CopyIf(descriptor, "audioEnabled", control, "audio", AnyValue);
  }
  if (Has(groups, "video")) {
    if (IsTrue(descriptor, "videoDeclared") && descriptor.contains("videoEnabled")) {
      control["video"] = descriptor.at("videoEnabled");
      CopyIf(descriptor, "videoOffReason", control, "videoOffReason", IsString);
    }
    // The source counts even for a member that declares no video.
    CopyIf(descriptor, "videoSource", control, "videoSource", IsString);
  }
  if (Has(groups, "low")) CopyIf(descriptor, "lowStream", control, "lowStream", IsBoolean);
  if (Has(groups, "pub") && IsTrue(descriptor, "pubDeclared")) {
    CopyIf(descriptor, "publishing", control, "publishing", AnyValue);
  }
  if (!control.empty()) effects_.applyControl(userId, compactJson(control));
  // The route (play URL and the like) reaches the JOIN handling again.
  if (Has(groups, "route")) dispatchRoomJoin(userId, descriptor);
}

void RoomSyncRules::onRoomSnapshot(const json& payload) {
  if (!state_.active) return;
  state_.syncInFlight = false;
  const std::string epoch = safeString(payload, "roomEpoch", "");
  const int64_t version = IntOf(payload, "roomVer");
  if (epoch == state_.epoch && state_.version >= version) {
    drainRoomEvents();
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix_ << "v2 快照对账: epoch=" << epoch << " ver " << state_.version
                   << " -> " << version;

  std::map<std::string, json> incoming;
  const auto participants = payload.is_object() ? payload.find("participants") : payload.end();
  if (payload.is_object() && participants != payload.end() && participants->is_array()) {
    for (const json& descriptor : *participants) {
      const std::string userId = safeString(descriptor, "userId", "");
      if (userId.empty() || userId == selfUserId_) continue;
      incoming[userId] = descriptor;
    }
  }

  std::vector<std::string> gone;
  for (const auto& [userId, text] : state_.members) {
    if (incoming.count(userId) == 0) gone.push_back(userId);
  }
  for (const std::string& userId : gone) {
    state_.members.erase(userId);
    dispatchRoomLeave(userId, "");
  }

  for (const auto& [userId, descriptor] : incoming) {
    const auto known = state_.members.find(userId);
    if (known == state_.members.end()) {
      state_.members[userId] = compactJson(descriptor);
      dispatchRoomJoin(userId, descriptor);
      continue;
    }
    const json old = json::parse(known->second);
    known->second = compactJson(descriptor);
    if (safeString(old, "connectionId", "") != safeString(descriptor, "connectionId", "") ||
        IntOf(old, "presenceVer") != IntOf(descriptor, "presenceVer")) {
      // Another presence of the user: it joined again.
      dispatchRoomJoin(userId, descriptor);
      continue;
    }
    std::vector<std::string> changed;
    for (const StateGroup& group : kStateGroups) {
      if (IntOf(old, group.versionMember) != IntOf(descriptor, group.versionMember)) {
        changed.push_back(group.name);
      }
    }
    if (!changed.empty()) applyRoomState(userId, descriptor, changed);
  }

  // Pending events are all of the old epoch (an update of another epoch is
  // never kept): their versions mean nothing in the new one, and one above
  // the new version would ask for snapshots again and again.
  if (epoch != state_.epoch) state_.pending.clear();
  state_.epoch = epoch;
  state_.version = version;
  state_.lastDigestVersion = -1;
  // Events newer than the snapshot go on top of it.
  drainRoomEvents();
}

void RoomSyncRules::onRoomDigest(const json& payload) {
  if (!state_.active || !payload.is_object()) return;
  const auto ver = payload.find("roomVer");
  if (ver == payload.end() || !ver->is_number_integer()) return;
  const std::string epoch = safeString(payload, "roomEpoch", "");
  const int64_t version = IntOf(payload, "roomVer");
  if (!epoch.empty() && epoch != state_.epoch) {
    requestRoomSync(true, 0);
    return;
  }
  if (version <= state_.version) {
    state_.lastDigestVersion = -1;
    return;
  }
  // Behind: an update may still be on its way, so only a second digest that
  // finds the copy short even of the version announced before asks.
  if (state_.lastDigestVersion > state_.version) {
    RTC_LOG(LS_WARNING) << logPrefix_ << "v2 PONG 摘要 ver=" << version << " 本地 "
                        << state_.version << ",补拉快照";
    requestRoomSync(false, version);
  }
  state_.lastDigestVersion = version;
}

void RoomSyncRules::requestRoomSync(bool fresh, int64_t needVer) {
  if (!state_.active || state_.syncInFlight) return;
  state_.syncInFlight = true;
  if (!effects_.sendRoomSync(state_.epoch, needVer, fresh)) {
    state_.syncInFlight = false;
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix_ << "ROOM_SYNC epoch=" << state_.epoch << " needVer=" << needVer
                   << " fresh=" << (fresh ? 1 : 0);
}

void RoomSyncRules::onSyncCompleted(int code, const std::string& message) {
  state_.syncInFlight = false;
  if (code != 0) {
    RTC_LOG(LS_WARNING) << logPrefix_ << "ROOM_SYNC 失败 [" << code << "]: " << message;
  }
}

void RoomSyncRules::dispatchRoomJoin(const std::string& userId, const json& descriptor) {
  const json envelope = {
      {"type", "JOIN"}, {"from", userId}, {"payload", legacyFromV2Descriptor(descriptor)}};
  effects_.dispatch("JOIN", compactJson(envelope));
}

void RoomSyncRules::dispatchRoomLeave(const std::string& userId, const std::string& reason) {
  json envelope = {{"type", "LEAVE"}, {"from", userId}, {"payload", json::object()}};
  if (!reason.empty()) envelope["payload"]["reason"] = reason;
  effects_.dispatch("LEAVE", compactJson(envelope));
}

}  // namespace orvan
