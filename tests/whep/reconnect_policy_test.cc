// The WHEP player's reconnect rules: the policy's limits and the waits
// before each attempt, counted and persistent.
#include "whep/reconnect_policy.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

TEST(ReconnectPolicyTest, LimitsAreClampedAndSaySo) {
  struct Case {
    int attempts;
    long long interval;
    int wantAttempts;
    long long wantInterval;
    bool clamped;
  };
  const Case cases[] = {
      {6, 4000, 6, 4000, false},  {50, 100, 30, 3000, true},  {5, 0, 5, 4000, true},
      {-1, 60000, 0, 30000, true}, {0, 3000, 0, 3000, false}, {30, 30000, 30, 30000, false},
  };
  for (const Case& c : cases) {
    const WhepReconnectLimits limits = ClampReconnectPolicy(c.attempts, c.interval);
    EXPECT_EQ(limits.attempts, c.wantAttempts) << c.attempts << "/" << c.interval;
    EXPECT_EQ(limits.intervalMs, c.wantInterval) << c.attempts << "/" << c.interval;
    EXPECT_EQ(limits.clamped, c.clamped) << c.attempts << "/" << c.interval;
  }
}

TEST(ReconnectPolicyTest, WaitsBeforeEachAttempt) {
  // Counted: the first attempt at once, then the interval each time.
  const long long counted[] = {0, 4000, 4000, 4000, 4000, 4000};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(ReconnectWaitMs(false, attempt, 4000), counted[attempt - 1]) << attempt;
  }
  // Persistent: 1 s, then doubling from 4 s up to 30 s.
  const long long persistent[] = {1000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_EQ(ReconnectWaitMs(true, attempt, 4000), persistent[attempt - 1]) << attempt;
  }
}

}  // namespace
}  // namespace orvan::internal
