// The WHEP player's reconnect rules, as pure functions: the policy's limits
// and how long to wait before each attempt.
#pragma once

namespace orvan::internal {

struct WhepReconnectLimits {
  int attempts = 0;
  long long intervalMs = 0;
  // Either value differs from what was asked.
  bool clamped = false;
};

// Attempts 0..30; interval 3000..30000 ms, 4000 when not positive.
WhepReconnectLimits ClampReconnectPolicy(int maxAttempts, long long intervalMs);

// The wait before attempt `attempt` (1-based) after a failure. Counted: none
// before the first, `intervalMs` before every later one. Persistent: 1000 ms
// before the first, then 4000, 8000, 16000 and 30000 ms for every later one.
long long ReconnectWaitMs(bool persistent, int attempt, long long intervalMs);

}  // namespace orvan::internal
