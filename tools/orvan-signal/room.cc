#include "room.h"
#include <cctype>

#include "envelope_text.h"
#include "media_grant.h"

namespace orvan::internal {
namespace {

bool Has(const std::vector<std::string>& groups, const char* group) {
  for (const auto& g : groups) {
    if (g == group) return true;
  }
  return false;
}

void PutAudio(const MediaState& m, nlohmann::json* out) {
  (*out)["audioVer"] = m.audioVer;
  (*out)["audioDeclared"] = m.audioEnabled.has_value();
  if (m.audioEnabled) (*out)["audioEnabled"] = *m.audioEnabled;
}

void PutVideo(const MediaState& m, nlohmann::json* out) {
  (*out)["videoVer"] = m.videoVer;
  (*out)["videoDeclared"] = m.videoEnabled.has_value();
  if (m.videoEnabled) (*out)["videoEnabled"] = *m.videoEnabled;
  if (m.videoOffReason) (*out)["videoOffReason"] = *m.videoOffReason;
  if (m.videoSource) (*out)["videoSource"] = *m.videoSource;
}

void PutLow(const MediaState& m, nlohmann::json* out) {
  (*out)["lowVer"] = m.lowVer;
  (*out)["lowDeclared"] = m.lowStream.has_value();
  if (m.lowStream) (*out)["lowStream"] = *m.lowStream;
}

void PutPub(const MediaState& m, nlohmann::json* out) {
  (*out)["pubVer"] = m.pubVer;
  (*out)["pubDeclared"] = m.publishing.has_value();
  if (m.publishing) (*out)["publishing"] = *m.publishing;
}

template <typename T>
bool Assign(std::optional<T>* slot, const T& value) {
  if (*slot == value) return false;
  *slot = value;
  return true;
}

}  // namespace

std::vector<std::string> ApplyControl(const nlohmann::json& payload, int64_t version,
                                      MediaState* media) {
  std::vector<std::string> changed;
  if (!payload.is_object()) return changed;
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (auto audio = boolean("audio"); audio && Assign(&media->audioEnabled, *audio)) {
    media->audioVer = version;
    changed.push_back("audio");
  }
  bool videoChanged = false;
  if (auto video = boolean("video")) {
    videoChanged |= Assign(&media->videoEnabled, *video);
    // An off reason belongs to one "video off" announcement only.
    std::optional<std::string> reason = *video ? std::nullopt : text("videoOffReason");
    if (media->videoOffReason != reason) {
      media->videoOffReason = reason;
      videoChanged = true;
    }
  }
  if (auto source = text("videoSource")) videoChanged |= Assign(&media->videoSource, *source);
  if (videoChanged) {
    media->videoVer = version;
    changed.push_back("video");
  }
  if (auto low = boolean("lowStream"); low && Assign(&media->lowStream, *low)) {
    media->lowVer = version;
    changed.push_back("low");
  }
  if (auto pub = boolean("publishing"); pub && Assign(&media->publishing, *pub)) {
    media->pubVer = version;
    changed.push_back("pub");
  }
  return changed;
}

namespace {

bool PlainName(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

constexpr size_t kMaxStreamName = 128;

// The member's play URL on the room's media server.
void PutPlayUrl(const Room& room, const Member& member, nlohmann::json* d) {
  if (room.callType != kGroup || room.mediaUrl.empty()) return;
  const std::string stream = MediaStreamName(room.channel, member.userId);
  if (stream.empty()) return;
  wire::JoinToken owner;
  owner.vhost = room.vhost;
  owner.user = member.userId;
  owner.expire = member.mediaExpire;
  (*d)["playUrl"] = MediaPlayUrl(room.mediaUrl, stream, owner, room.mediaTokenKey);
}

}  // namespace

std::string MediaStreamName(const std::string& channel, const std::string& user) {
  const std::string name = PlainName(channel) && PlainName(user)
                               ? channel + "." + user
                               : "_" + Hex(channel) + "_" + Hex(user);
  return name.size() <= kMaxStreamName ? name : std::string();
}

nlohmann::json V2Descriptor(const Room& room, const Member& member) {
  nlohmann::json d = nlohmann::json::object();
  d["userId"] = member.userId;
  d["role"] = member.role;
  d["presenceVer"] = member.presenceVer;
  d["routeVer"] = member.media.routeVer;
  if (room.callType == kMesh) d["connectionId"] = member.connectionId;
  PutAudio(member.media, &d);
  PutVideo(member.media, &d);
  PutLow(member.media, &d);
  PutPub(member.media, &d);
  PutPlayUrl(room, member, &d);
  return d;
}

nlohmann::json LegacyDescriptor(const Room& room, const Member& member) {
  const MediaState& m = member.media;
  nlohmann::json d = nlohmann::json::object();
  d["userId"] = member.userId;
  d["role"] = member.role;
  if (room.callType == kMesh) d["connectionId"] = member.connectionId;
  if (m.audioEnabled) d["audioEnabled"] = *m.audioEnabled;
  if (m.videoEnabled) d["videoEnabled"] = *m.videoEnabled;
  if (m.videoOffReason) d["videoOffReason"] = *m.videoOffReason;
  if (m.videoSource) d["videoSource"] = *m.videoSource;
  if (m.lowStream) d["lowStream"] = *m.lowStream;
  if (m.publishing) d["publishing"] = *m.publishing;
  PutPlayUrl(room, member, &d);
  return d;
}

nlohmann::json StateEventMembers(const Member& member, const std::vector<std::string>& groups) {
  nlohmann::json e = nlohmann::json::object();
  if (Has(groups, "audio")) PutAudio(member.media, &e);
  if (Has(groups, "video")) PutVideo(member.media, &e);
  if (Has(groups, "low")) PutLow(member.media, &e);
  if (Has(groups, "pub")) PutPub(member.media, &e);
  return e;
}

const std::string& V2DescriptorText(const Room& room, const Member& member) {
  if (member.v2Text.empty()) member.v2Text = DumpJson(V2Descriptor(room, member));
  return member.v2Text;
}

const std::string& LegacyDescriptorText(const Room& room, const Member& member) {
  if (member.legacyText.empty()) member.legacyText = DumpJson(LegacyDescriptor(room, member));
  return member.legacyText;
}

void DescriptorChanged(const Room& room, const Member& member) {
  member.v2Text.clear();
  member.legacyText.clear();
  room.snapshotVer = -1;
  room.snapshotText.clear();
}

std::string DescriptorListText(const Room& room, const std::string& except, bool v2) {
  std::string list = "[";
  for (const auto& [user, member] : room.members) {
    if (user == except) continue;
    if (list.size() > 1) list += ',';
    list += v2 ? V2DescriptorText(room, member) : LegacyDescriptorText(room, member);
  }
  list += ']';
  return list;
}

const std::string& SnapshotPayloadText(const Room& room) {
  if (room.snapshotVer != room.version || room.snapshotText.empty()) {
    nlohmann::json head = {{"participants", nlohmann::json::array()},
                           {"roomEpoch", room.epoch},
                           {"roomVer", room.version}};
    room.snapshotText = ReplaceMemberValue(DumpJson(head), "participants", "[]",
                                           DescriptorListText(room, "", /*v2=*/true));
    room.snapshotVer = room.version;
  }
  return room.snapshotText;
}

std::string OversizedDescriptor(const nlohmann::json& payload, size_t maxBytes) {
  if (!payload.is_object()) return {};
  for (const char* key : {"videoSource", "videoOffReason"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && it->get_ref<const std::string&>().size() > maxBytes) {
      return key;
    }
  }
  return {};
}

bool PublishRefused(const Room& room, const std::string& user, const nlohmann::json& payload, int limit) {
  if (room.callType != kGroup || limit <= 0 || !payload.is_object()) return false;
  const auto asks = payload.find("publishing");
  if (asks == payload.end() || !asks->is_boolean() || !asks->get<bool>()) return false;
  int others = 0;
  for (const auto& [id, member] : room.members) {
    if (id == user) {
      if (member.media.publishing.value_or(false)) return false;
      continue;
    }
    // A member whose seat is held keeps counting: it comes back publishing.
    if (member.media.publishing.value_or(false)) ++others;
  }
  return others >= limit;
}

}  // namespace orvan::internal
