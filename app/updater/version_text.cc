#include "version_text.h"

#include <array>
#include <optional>

namespace kestov {
namespace {

constexpr size_t kParts = 3;
constexpr size_t kMaxDigits = 9;

std::optional<std::array<int64_t, kParts>> SplitVersion(std::string_view text) {
  std::array<int64_t, kParts> parts{};
  size_t part = 0;
  size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || ++part == kParts) return std::nullopt;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > kMaxDigits) return std::nullopt;
    parts[part] = parts[part] * 10 + (c - '0');
  }
  if (part != kParts - 1 || digits == 0) return std::nullopt;
  return parts;
}

}  // namespace

int64_t CompareVersion(std::string_view a, std::string_view b) {
  const auto left = SplitVersion(a);
  const auto right = SplitVersion(b);
  if (!left || !right) return kVersionsNotComparable;
  for (size_t i = 0; i < kParts; ++i) {
    if ((*left)[i] != (*right)[i]) return (*left)[i] < (*right)[i] ? -1 : 1;
  }
  return 0;
}

bool IsVersionText(std::string_view text) { return SplitVersion(text).has_value(); }

}  // namespace kestov
