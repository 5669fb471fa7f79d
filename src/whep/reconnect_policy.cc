#include "whep/reconnect_policy.h"

#include <algorithm>

namespace orvan::internal {
namespace {

constexpr int kMaxAttempts = 30;
constexpr long long kDefaultIntervalMs = 4000;
constexpr long long kMinIntervalMs = 3000;
constexpr long long kMaxIntervalMs = 30000;
constexpr long long kPersistentFirstMs = 1000;
constexpr long long kPersistentBaseMs = 4000;
constexpr long long kPersistentMaxMs = 30000;

}  // namespace

WhepReconnectLimits ClampReconnectPolicy(int maxAttempts, long long intervalMs) {
  WhepReconnectLimits limits;
  limits.attempts = std::clamp(maxAttempts, 0, kMaxAttempts);
  limits.intervalMs = intervalMs <= 0 ? kDefaultIntervalMs : std::clamp(intervalMs, kMinIntervalMs, kMaxIntervalMs);
  limits.clamped = limits.attempts != maxAttempts || limits.intervalMs != intervalMs;
  return limits;
}

long long ReconnectWaitMs(bool persistent, int attempt, long long intervalMs) {
  if (!persistent) return attempt <= 1 ? 0 : intervalMs;
  if (attempt <= 1) return kPersistentFirstMs;
  return std::min(kPersistentBaseMs << (std::min(attempt, 5) - 2), kPersistentMaxMs);
}

}  // namespace orvan::internal
