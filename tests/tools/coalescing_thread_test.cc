// The media server's worker thread: low-precision tasks run at the next grid
// step after they fall due (never before), so the ones due within one step
// share a wake-up; high-precision tasks keep their own time. What the
// signaling thread posts (its blocking calls) runs ahead of the media queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "coalescing_thread.h"
#include "encoder_lanes.h"
#include "support/run_ahead_order.h"
#include "rtc_base/event.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace orvan::test {
namespace {

using media::CoalescedDueMs;
using media::CoalescingThread;
using webrtc::TimeDelta;

TEST(CoalescingThreadTest, DueTimesRoundUpToTheGrid) {
  struct Case {
    int64_t now;
    TimeDelta delay;
    int64_t grid;
    int64_t due;
  };
  const Case cases[] = {
      {1003, TimeDelta::Millis(25), 10, 1030},        // inside a step: its end
      {1005, TimeDelta::Millis(25), 10, 1030},        // due on a step: stays
      {1000, TimeDelta::Zero(), 10, 1000},            // due now, on a step
      {1001, TimeDelta::Zero(), 10, 1010},            // due now, inside a step
      {1000, TimeDelta::Micros(1200), 10, 1010},      // part milliseconds count whole
      {1000, TimeDelta::Millis(-5), 10, 1000},        // overdue: now
      {1003, TimeDelta::Millis(25), 1, 1028},         // a 1 ms grid changes nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoalescedDueMs(c.now, c.delay, c.grid), c.due)
        << "now " << c.now << " delay " << c.delay.us() << " us grid " << c.grid;
  }
}

TEST(CoalescingThreadTest, LowPrecisionTasksDueInOneStepRunTogetherNeverEarly) {
  constexpr int64_t kGrid = 200;
  CoalescingThread thread(TimeDelta::Millis(kGrid));
  ASSERT_TRUE(thread.Start());
  // Post from early in a step, so that every due time below lies inside it.
  while (rtc::TimeMillis() % kGrid > kGrid / 4) rtc::Thread::SleepMs(1);
  const int64_t stepEnd = CoalescedDueMs(rtc::TimeMillis(), TimeDelta::Millis(1), kGrid);

  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<int64_t> lowRanAt;
  bool early = false;
  rtc::Event done;
  auto record = [&](std::string name, int64_t dueMs) {
    return [&, name, dueMs] {
      std::lock_guard<std::mutex> lock(mutex);
      const int64_t now = rtc::TimeMillis();
      early = early || now < dueMs;
      if (name.rfind("low", 0) == 0) lowRanAt.push_back(now);
      order.push_back(name);
      if (order.size() == 6) done.Set();
    };
  };
  for (int delay : {40, 30, 20, 10}) {
    thread.PostDelayedTask(record("low" + std::to_string(delay), rtc::TimeMillis() + delay),
                           TimeDelta::Millis(delay));
  }
  thread.PostDelayedHighPrecisionTask(record("high20", rtc::TimeMillis() + 20), TimeDelta::Millis(20));
  thread.PostDelayedHighPrecisionTask(record("high5", rtc::TimeMillis() + 5), TimeDelta::Millis(5));
  ASSERT_TRUE(done.Wait(TimeDelta::Seconds(10)));
  thread.Stop();

  EXPECT_FALSE(early) << "a task ran before it was due";
  // Every low-precision task waited for the step's end, however soon it was
  // due; the high-precision ones ran by their own due times, before them
  // (even on a stalled thread: it runs what is due in order of due time).
  for (const int64_t ranAt : lowRanAt) EXPECT_GE(ranAt, stepEnd);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "high5");
  EXPECT_EQ(order[1], "high20");
}

// A close or an offer on the signaling thread makes one blocking call to the
// worker after another; behind a queue of media tasks each call waited for
// the whole queue. The signaling thread's tasks run before the next queued
// task of anyone else's, in their own order; the others keep theirs.
TEST(CoalescingThreadTest, SignalingTasksRunAheadOfTheQueuedMedia) {
  constexpr int kMediaTasks = 200;
  CoalescingThread worker(TimeDelta::Millis(10));
  ASSERT_TRUE(worker.Start());
  auto signaling = rtc::Thread::Create();
  ASSERT_TRUE(signaling->Start());
  worker.runAheadFrom(signaling.get());

  const std::vector<std::string> order = RunOrderBehindAQueue(worker, *signaling, kMediaTasks, "media");
  signaling->Stop();
  worker.Stop();

  ASSERT_EQ(order.size(), static_cast<size_t>(kMediaTasks + 2));
  const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_EQ(at("posted"), 0) << "the signaling thread's task waited behind the media";
  EXPECT_EQ(at("blocking"), 1) << "the blocking call waited behind the media";
  const std::vector<std::string> media = RanWithPrefix(order, "media");
  for (int i = 0; i < kMediaTasks; ++i) ASSERT_EQ(media[i], "media" + std::to_string(i));
}

// What an encoder posts to the worker (its send stream's configuration)
// keeps its order with the signaling thread's steps there: a close that runs
// ahead of the queued media runs after it, not before (the stream it names
// would be gone). Both still run ahead of the media.
TEST(CoalescingThreadTest, AnEncodersTaskRunsBeforeALaterSignalingStep) {
  constexpr int kMediaTasks = 50;
  CoalescingThread worker(TimeDelta::Millis(10));
  ASSERT_TRUE(worker.Start());
  auto signaling = rtc::Thread::Create();
  ASSERT_TRUE(signaling->Start());
  worker.runAheadFrom(signaling.get());
  auto lanes = media::CreateEncoderLaneFactory(webrtc::CreateDefaultTaskQueueFactory());
  auto encoder = lanes->CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);

  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(std::move(name));
  };
  rtc::Event held, release, posted, closed;
  // The queue is counted below only once this task has left it.
  worker.PostTask([&] {
    held.Set();
    release.Wait(TimeDelta::Seconds(10));
  });
  ASSERT_TRUE(held.Wait(TimeDelta::Seconds(10)));
  for (int i = 0; i < kMediaTasks; ++i) worker.PostTask([&, i] { note("media" + std::to_string(i)); });
  encoder->PostTask([&] {
    worker.PostTask([&] { note("encoder"); });
    posted.Set();
  });
  ASSERT_TRUE(posted.Wait(TimeDelta::Seconds(10)));
  signaling->PostTask([&] {
    worker.BlockingCall([&] { note("close"); });
    closed.Set();
  });
  for (int i = 0; i < 5000 && worker.size() < static_cast<size_t>(kMediaTasks + 2); ++i) rtc::Thread::SleepMs(1);
  release.Set();
  ASSERT_TRUE(closed.Wait(TimeDelta::Seconds(10)));
  rtc::Event drained;
  worker.PostTask([&] { drained.Set(); });
  ASSERT_TRUE(drained.Wait(TimeDelta::Seconds(10)));
  encoder.reset();
  signaling->Stop();
  worker.Stop();

  ASSERT_EQ(order.size(), static_cast<size_t>(kMediaTasks + 2));
  EXPECT_EQ(order[0], "encoder");
  EXPECT_EQ(order[1], "close");
}

}  // namespace
}  // namespace orvan::test
