// RFC 3339 internet date-times ("2026-12-14T07:00:00Z", fractional seconds
// optional), as the update manifest's "releasedAt" carries them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestov {

// An instant: seconds since the Unix epoch (UTC) and nanoseconds within it.
struct IsoInstant {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const IsoInstant&) const = default;
};

// std::nullopt for an empty or malformed text, or a field out of its range.
std::optional<IsoInstant> ParseISODate(std::string_view text);

}  // namespace kestov
