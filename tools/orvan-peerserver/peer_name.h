// What a peer may call itself: 1 to 256 bytes of printable UTF-8 without
// commas (the presence lines are comma-separated). Control characters (C0,
// DEL, C1) and malformed UTF-8 are refused, so a name never carries a
// terminal escape to the other peers or to the operator.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvan::internal {

inline constexpr size_t kMaxPeerNameBytes = 256;

bool IsValidPeerName(std::string_view name);

}  // namespace orvan::internal
