// Version texts of the updater: three dot-separated numbers ("1.10.0").
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace kestov {

// CompareVersion's answer for a pair in which either side is malformed.
inline constexpr int64_t kVersionsNotComparable = std::numeric_limits<int64_t>::max();

// -1 when a is older than b, 0 when equal, 1 when newer, kVersionsNotComparable
// unless both are exactly three parts of 1 to 9 ASCII digits each.
int64_t CompareVersion(std::string_view a, std::string_view b);

// Whether `text` is such a version (what names a version folder).
bool IsVersionText(std::string_view text);

}  // namespace kestov
