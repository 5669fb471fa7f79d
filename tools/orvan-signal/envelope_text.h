// Envelope texts the server writes. An answer whose payload holds large,
// rarely changing parts (room snapshots, descriptor lists) is assembled from
// text serialised once instead of serialising the same JSON per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "room.h"

namespace orvan::internal {

// Room identity stamped on every envelope the server writes.
struct EnvelopeHead {
  std::string vhost;
  std::string channel;
  int callType = 0;
};

inline EnvelopeHead HeadOf(const Room& room) { return EnvelopeHead{room.vhost, room.channel, room.callType}; }

// Compact JSON; text that is not UTF-8 is replaced, never thrown on
// (identities come from tokens and may hold any bytes).
std::string DumpJson(const nlohmann::json& value);

std::string BuildEnvelope(const EnvelopeHead& head, std::string_view type, int64_t seq,
                          std::string_view from, std::string_view to, const nlohmann::json& payload);

// The same envelope with `payloadText` (a JSON object's text) as its payload.
std::string BuildEnvelopeAround(const EnvelopeHead& head, std::string_view type, int64_t seq,
                                std::string_view from, std::string_view to, std::string_view payloadText);

// `objectText` (a compact object written by DumpJson) with the value of its
// member `key`, written there as `placeholder`, replaced by `value`. Members
// other than the first are preceded by a comma that can never occur right
// before a quote inside a string, so the first match is the member itself.
std::string ReplaceMemberValue(std::string objectText, std::string_view key,
                               std::string_view placeholder, std::string_view value);

}  // namespace orvan::internal
