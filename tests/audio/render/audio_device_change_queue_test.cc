// The device-change queue: bursts merge into few runs, failures are retried.
#include "streaming/audio_output/audio_device_change_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

TEST(AudioDeviceChangeQueue, BurstOfNotificationsMergesIntoAtMostTwoRuns) {
  std::atomic<int> runs{0};
  AudioDeviceChangeQueue queue([&] { ++runs; return true; }, 300);
  for (int i = 0; i < 20; ++i) queue.notify();
  ASSERT_TRUE(test::WaitUntil([&] { return runs >= 1; }, 15s));
  // Whatever arrived during the first run makes one more at most.
  std::this_thread::sleep_for(900ms);
  EXPECT_LE(runs.load(), 2);
  const int before = runs;
  queue.notify();
  ASSERT_TRUE(test::WaitUntil([&] { return runs == before + 1; }, 15s));
}

TEST(AudioDeviceChangeQueue, FailedReconcileIsRetriedUntilItSucceeds) {
  std::atomic<int> runs{0};
  AudioDeviceChangeQueue queue([&] { return ++runs >= 3; }, 50);
  queue.notify();
  ASSERT_TRUE(test::WaitUntil([&] { return runs >= 3; }, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs.load(), 3);
  queue.stop();
  queue.notify();  // ignored once stopped
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace orvan::internal
