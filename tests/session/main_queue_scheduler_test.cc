#include "session/controller/main_queue_scheduler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "support/wait_until.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

// Runs the main queue on this thread until `condition` holds.
bool PumpUntil(const std::function<bool()>& condition) {
  return WaitUntil([&] {
    orvan::MainQueue::runPending();
    return condition();
  });
}

TEST(MainQueueSchedulerTest, DelayedTasksRunInOrderOnTheMainThreadUnlessCancelled) {
  orvan::MainQueue::runPending();
  MainQueueScheduler scheduler;
  std::vector<int> ran;
  bool onMain = true;
  scheduler.postDelayed(0.05, [&] { ran.push_back(2); onMain = onMain && orvan::MainQueue::isMainThread(); });
  const uint64_t cancelled = scheduler.postDelayed(0.01, [&] { ran.push_back(99); });
  scheduler.postDelayed(0.01, [&] { ran.push_back(1); });
  scheduler.cancel(cancelled);
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(onMain);
}

TEST(MainQueueSchedulerTest, BackgroundWorkRunsOffTheMainThreadAndReportsBackOnIt) {
  orvan::MainQueue::runPending();
  MainQueueScheduler scheduler;
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id worker;
  bool doneOnMain = false;
  bool done = false;
  scheduler.runInBackground([&] { worker = std::this_thread::get_id(); },
                            [&] {
                              doneOnMain = std::this_thread::get_id() == main;
                              done = true;
                            });
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_NE(worker, main);
  EXPECT_TRUE(doneOnMain);
}

TEST(MainQueueSchedulerTest, NothingRunsAfterTheSchedulerIsGone) {
  orvan::MainQueue::runPending();
  bool ran = false;
  {
    MainQueueScheduler scheduler;
    scheduler.postDelayed(0, [&] { ran = true; });
    // The task may already sit in the main queue: it still must not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  orvan::MainQueue::runPending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestov
