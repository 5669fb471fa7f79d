// The capture rate cap: changes taken as soon as it allows, whatever their
// phase, and no more frames than the rate on average.
#include "platform/capture_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvan::internal {
namespace {

using Clock = CapturePacer::Clock;
using std::chrono::nanoseconds;

constexpr int kFps = 30;
constexpr int kChanges = 300;

// Content that changes every `period` from `phase` intervals after the
// capture's first picture, each change seen `lateBy(k)` after it was drawn
// and taken `wakeDelay(k)` after the cap let it: how long each change waited
// for the cap.
std::vector<nanoseconds> CapWaits(double phase, nanoseconds period, nanoseconds (*lateBy)(int),
                                  nanoseconds (*wakeDelay)(int)) {
  CapturePacer pacer(kFps);
  const Clock::time_point start = Clock::time_point() + std::chrono::seconds(1000);
  pacer.captured(start);  // the first picture, taken as the capture starts
  const auto offset = nanoseconds(static_cast<int64_t>(phase * static_cast<double>(pacer.interval().count())));
  std::vector<nanoseconds> waits;
  for (int k = 0; k < kChanges; ++k) {
    const Clock::time_point seen = start + offset + k * period + lateBy(k);
    const Clock::time_point allowed = std::max(seen, pacer.nextAllowed());
    EXPECT_TRUE(pacer.mayCapture(allowed));
    waits.push_back(allowed - seen);
    pacer.captured(allowed + wakeDelay(k));
  }
  return waits;
}

nanoseconds Never(int) { return nanoseconds(0); }
// Up to 40 % of an interval late, and up to 30 % in waking, in an uneven
// pattern: a loaded machine.
nanoseconds Jittery(int k) { return nanoseconds(static_cast<int64_t>((k * 7919) % 13) * 1'000'000); }
nanoseconds SlowWake(int k) { return nanoseconds(static_cast<int64_t>((k * 104729) % 11) * 1'000'000); }

TEST(CapturePacerTest, ChangesAtOrBelowTheRateAreTakenAtOnceFromEveryPhase) {
  const nanoseconds interval = CapturePacer(kFps).interval();
  struct Case {
    const char* content;
    nanoseconds period;
    nanoseconds (*lateBy)(int);
    nanoseconds (*wakeDelay)(int);
  };
  const Case cases[] = {
      {"at the rate", interval, Never, Never},
      {"at the rate, seen and taken late by varying amounts", interval, Jittery, SlowWake},
      {"at 0.77 of the rate", nanoseconds(static_cast<int64_t>(interval.count() / 0.77)), Never, Never},
      {"at 0.77 of the rate, seen and taken late", nanoseconds(static_cast<int64_t>(interval.count() / 0.77)),
       Jittery, SlowWake},
  };
  for (const Case& c : cases) {
    for (const double phase : {0.02, 0.25, 0.5, 0.75, 0.98}) {
      const std::vector<nanoseconds> waits = CapWaits(phase, c.period, c.lateBy, c.wakeDelay);
      const auto longest = *std::max_element(waits.begin(), waits.end());
      EXPECT_EQ(longest.count(), 0) << c.content << ", first change " << phase
                                    << " of an interval after the first picture";
    }
  }
}

TEST(CapturePacerTest, ChangesFasterThanTheRateKeepToItAndNeverBunch) {
  CapturePacer pacer(kFps);
  const Clock::time_point start = Clock::time_point() + std::chrono::seconds(1000);
  std::vector<Clock::time_point> taken;
  // A change every millisecond for ten seconds, each taken when allowed.
  for (Clock::time_point now = start; now < start + std::chrono::seconds(10); now += std::chrono::milliseconds(1)) {
    if (!pacer.mayCapture(now)) continue;
    pacer.captured(now);
    taken.push_back(now);
  }
  EXPECT_LE(taken.size(), static_cast<size_t>(10 * kFps + 2));
  EXPECT_GE(taken.size(), static_cast<size_t>(10 * kFps - 1));
  for (size_t i = 2; i < taken.size(); ++i) {
    EXPECT_GE(taken[i] - taken[i - 2], pacer.interval()) << "three frames within one interval at " << i;
  }
}

}  // namespace
}  // namespace orvan::internal
