// Rooms of the signaling server: one per (vhost, channel), with its call type,
// its members and, for GROUP rooms, the versioned room model that clients
// follow through numbered events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvan::internal {

using ConnId = uint64_t;

enum CallType : int { kOneToOne = 0, kGroup = 1, kMesh = 2 };

inline bool IsKnownCallType(int callType) {
  return callType == kOneToOne || callType == kGroup || callType == kMesh;
}

// What a member announced about its media (JOIN and CONTROL payloads), with
// one version per state group of the room model.
struct MediaState {
  std::optional<bool> audioEnabled;
  std::optional<bool> videoEnabled;
  std::optional<std::string> videoOffReason;
  std::optional<std::string> videoSource;
  std::optional<bool> lowStream;
  std::optional<bool> publishing;
  int64_t audioVer = 0;
  int64_t videoVer = 0;
  int64_t lowVer = 0;
  int64_t pubVer = 0;
  int64_t routeVer = 0;
};

struct Member {
  std::string userId;
  ConnId conn = 0;              // 0 while the seat is held after a dropped connection
  int64_t seatExpiresAtMs = 0;  // when a held seat is given up
  std::string connectionId;     // changes with every connection that takes the seat
  std::string role;
  int64_t presenceVer = 0;
  bool roomSync = false;        // follows the room through ROOM_UPDATE events
  bool publishAudioAllowed = true;
  bool publishVideoAllowed = true;
  MediaState media;
  // When the tokens of its media URLs expire: its join token's expiry as it
  // took the seat.
  int64_t mediaExpire = 0;
  nlohmann::json lastAdminAck;  // null until the member acknowledged a command
  // Descriptor texts, serialised on first use after a change (DescriptorChanged).
  mutable std::string v2Text;
  mutable std::string legacyText;

  bool live() const { return conn != 0; }
};

struct Room {
  std::string vhost;
  std::string channel;
  int callType = kOneToOne;
  std::string epoch;
  int64_t version = 0;
  std::map<std::string, Member> members;  // by user id, byte order
  std::map<std::string, int64_t> presenceCounters;
  // Media server base URL for GROUP rooms; empty: no media URLs.
  std::string mediaUrl;
  // The media server's token key: media URLs carry tokens signed with it;
  // empty: none.
  std::string mediaTokenKey;
  // ROOM_SNAPSHOT payload text of `snapshotVer`, built once per room version.
  mutable std::string snapshotText;
  mutable int64_t snapshotVer = -1;
};

// The stream a GROUP member publishes on the media server: "CHANNEL.USER" when
// both are letters, digits and '-', else "_" + hex(channel) + "_" + hex(user).
// Empty when the name would pass the server's 128 characters.
std::string MediaStreamName(const std::string& channel, const std::string& user);

// Groups of the room model a CONTROL payload changed; also updates `media`
// and stamps each changed group's version with `version`.
std::vector<std::string> ApplyControl(const nlohmann::json& payload, int64_t version,
                                      MediaState* media);

// A GROUP room with a publish limit refuses a member that asks to publish
// (`publishing` true in its JOIN or CONTROL payload) while `limit` others
// already publish. Always false for a limit of 0 (none) and for a member
// that already publishes.
bool PublishRefused(const Room& room, const std::string& user, const nlohmann::json& payload, int limit);

// Full descriptor of the room model (v2): versions, declaration flags and the
// announced state.
nlohmann::json V2Descriptor(const Room& room, const Member& member);

// Descriptor for clients without the room model: only announced state.
nlohmann::json LegacyDescriptor(const Room& room, const Member& member);

// The two descriptors as compact JSON text, cached on the member.
const std::string& V2DescriptorText(const Room& room, const Member& member);
const std::string& LegacyDescriptorText(const Room& room, const Member& member);
// Drops the cached texts after `member` changed what its descriptors show.
void DescriptorChanged(const Room& room, const Member& member);

// The ROOM_SNAPSHOT payload text {participants, roomEpoch, roomVer}, built
// once per room version.
const std::string& SnapshotPayloadText(const Room& room);

// A JSON array text of the members' descriptors, `except` left out.
std::string DescriptorListText(const Room& room, const std::string& except, bool v2);

// Name of the first descriptor string of a CONTROL payload longer than
// `maxBytes`; empty when all fit.
std::string OversizedDescriptor(const nlohmann::json& payload, size_t maxBytes);

// Members of a STATE event for the given groups of `member`.
nlohmann::json StateEventMembers(const Member& member, const std::vector<std::string>& groups);

}  // namespace orvan::internal
