#include "platform/linux/stream_position_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvan::internal {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int32_t kRate = 48000;
constexpr int64_t kFramesPerMs = kRate / 1000;

// Readings of a device that plays frame p at p / 48 ms (plus `gapMs` for
// readings after a gap), each stamped `lateMs` after it was current.
struct Reading {
  int64_t atMs;  // when the read frame is played
  int64_t lateMs;
  int64_t gapMs = 0;
};

TEST(StreamPositionClockTest, KeepsThePromptestReadingAndFollowsGapsOnlyOnceEarlierOnesAreGone) {
  struct Case {
    const char* what;
    std::vector<Reading> readings;
    int64_t expectedGapMs;  // the gap the clock places the next frame after
  };
  const int64_t window = StreamPositionClock::kWindowNs / kMs;
  const std::vector<Case> cases = {
      {"late readings move nothing", {{100, 0}, {110, 3}, {120, 25}, {130, 1}}, 0},
      {"a prompter reading moves it at once", {{100, 6}, {110, 4}, {120, 0}, {130, 9}}, 0},
      {"a gap seen only in readings still within the window of an earlier one",
       {{100, 0}, {200, 0, 50}, {300, 0, 50}}, 0},
      {"a gap once the readings before it are older than the window",
       {{100, 0}, {200, 0, 50}, {100 + window + 60, 2, 50}, {100 + window + 70, 0, 50}}, 50},
  };
  for (const Case& c : cases) {
    StreamPositionClock clock(kRate);
    EXPECT_FALSE(clock.known());
    for (const Reading& r : c.readings) {
      clock.add(r.atMs * kFramesPerMs, (r.atMs + r.gapMs + r.lateMs) * kMs);
    }
    ASSERT_TRUE(clock.known()) << c.what;
    const int64_t next = c.readings.back().atMs + 10;
    EXPECT_EQ(clock.timeOf(next * kFramesPerMs), (next + c.expectedGapMs) * kMs) << c.what;
  }
}

TEST(StreamPositionClockTest, ResetForgetsEveryReading) {
  StreamPositionClock clock(kRate);
  clock.add(0, 0);
  clock.reset();
  EXPECT_FALSE(clock.known());
  clock.add(480, 80 * kMs);  // after a gap of 70 ms
  EXPECT_EQ(clock.timeOf(960), 90 * kMs);
}

}  // namespace
}  // namespace orvan::internal
