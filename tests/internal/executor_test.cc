#include "internal/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Upper bound for anything a test waits on; reached only when something is broken.
constexpr auto kPatience = std::chrono::seconds(10);

using orvan::test::LogCapture;

// Holds the executor's queue inside one task until released, so that tasks can
// be queued behind it deterministically.
class QueueBlocker {
 public:
  explicit QueueBlocker(Executor& executor) {
    executor.post([this, released = released_] {
      entered_.set_value();
      released.wait();
    });
    EXPECT_EQ(entered_.get_future().wait_for(kPatience), std::future_status::ready);
  }
  ~QueueBlocker() { release(); }
  void release() {
    if (!done_.exchange(true)) releaser_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> releaser_;
  std::shared_future<void> released_ = releaser_.get_future().share();
  std::atomic<bool> done_{false};
};

// Bounded wait for a flag set on another thread.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ExecutorTest, CreateNamesTheQueueAndLogsItsStart) {
  LogCapture log;
  auto unnamed = Executor::Create(nullptr);
  auto high = Executor::Create("engine_input", Executor::kHigh);
  auto odd = Executor::Create("odd_priority", 7);
  ASSERT_TRUE(unnamed && high && odd);
  EXPECT_STREQ(unnamed->name(), "executor");
  EXPECT_STREQ(high->name(), "engine_input");
  EXPECT_TRUE(high->alive());
  EXPECT_THAT(log.text(), HasSubstr("Executor: executor started"));
  EXPECT_THAT(log.text(), HasSubstr("Executor: engine_input started"));
  EXPECT_THAT(log.text(), HasSubstr("Executor: odd_priority started"));
}

TEST(ExecutorTest, RunsTasksOneAtATimeInPostingOrderOnItsOwnQueue) {
  auto executor = Executor::Create("order");
  ASSERT_TRUE(executor);
  constexpr int kTasks = 500;
  std::vector<int> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offQueue{false};
  for (int i = 0; i < kTasks; ++i) {
    executor->post([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!executor->isCurrent()) offQueue = true;
      ran.push_back(i);
      inside.fetch_sub(1);
    });
  }
  executor->drain();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offQueue);
  EXPECT_FALSE(executor->isCurrent());
}

TEST(ExecutorTest, DelayedTasksWaitTheirDelayAndNegativeDelayMeansNow) {
  auto executor = Executor::Create("delayed");
  ASSERT_TRUE(executor);
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  std::atomic<bool> delayedRan{false};
  std::atomic<bool> negativeRan{false};
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayedAfter{};
  executor->postDelayed(
      [&] {
        delayedAfter = std::chrono::steady_clock::now() - start;
        record("delayed");
        delayedRan = true;
      },
      40);
  executor->post([&] { record("immediate"); });
  executor->postDelayed(
      [&] {
        record("negative");
        negativeRan = true;
      },
      -5);
  ASSERT_TRUE(WaitFor(negativeRan));
  ASSERT_TRUE(WaitFor(delayedRan));
  // Low precision may fire up to a millisecond early.
  EXPECT_GE(delayedAfter, milliseconds(39));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order.front(), "immediate");
  EXPECT_EQ(order.back(), "delayed");
}

TEST(ExecutorTest, ShutdownSkipsQueuedTasksAndDropsNewOnes) {
  auto executor = Executor::Create("shutdown");
  ASSERT_TRUE(executor);
  std::atomic<int> ran{0};
  {
    QueueBlocker blocker(*executor);
    executor->post([&] { ++ran; });
    executor->shutdown();
    EXPECT_FALSE(executor->alive());
    executor->post([&] { ++ran; });
    executor->postDelayed([&] { ++ran; }, 0);
  }
  executor->drain();  // Works on a dead executor.
  EXPECT_EQ(ran.load(), 0);

  // Re-arming does not bring back what was skipped or refused.
  executor->arm();
  executor->post([&] { ran += 10; });
  executor->drain();
  EXPECT_EQ(ran.load(), 10);
}

TEST(ExecutorTest, ArmBeforeTheirTurnLetsQueuedTasksRun) {
  auto executor = Executor::Create("rearm");
  ASSERT_TRUE(executor);
  std::atomic<int> ran{0};
  {
    QueueBlocker blocker(*executor);
    executor->post([&] { ++ran; });
    executor->shutdown();
    executor->arm();
  }
  executor->drain();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(executor->alive());
}

TEST(ExecutorTest, DrainWaitsForEarlierTasksButNotOnItsOwnQueue) {
  auto executor = Executor::Create("drain");
  ASSERT_TRUE(executor);
  std::atomic<bool> slowDone{false};
  executor->post([&] {
    std::this_thread::sleep_for(milliseconds(20));
    slowDone = true;
  });
  executor->drain();
  EXPECT_TRUE(slowDone);

  std::atomic<bool> innerReturned{false};
  executor->post([&] {
    executor->drain();
    innerReturned = true;
  });
  EXPECT_TRUE(WaitFor(innerReturned));
}

TEST(ExecutorTest, DefaultConstructedExecutorAcceptsNothing) {
  Executor executor;
  std::atomic<bool> ran{false};
  executor.post([&] { ran = true; });
  executor.postDelayed([&] { ran = true; }, 0);
  executor.drain();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(executor.isCurrent());
  EXPECT_TRUE(executor.alive());
  EXPECT_STREQ(executor.name(), "");
}

TEST(ExecutorTest, ThrowingTaskIsLoggedAndLaterTasksStillRun) {
  LogCapture log;
  auto executor = Executor::Create("thrower");
  ASSERT_TRUE(executor);
  std::atomic<bool> laterRan{false};
  executor->post([] { throw std::runtime_error("boom"); });
  executor->post(Executor::Task());  // Empty function: bad_function_call.
  executor->post([&] { laterRan = true; });
  executor->drain();
  EXPECT_TRUE(laterRan);
  EXPECT_THAT(log.text(), HasSubstr("Executor: task on thrower threw: boom"));
}

TEST(ExecutorTest, DestructionDropsPendingTasksWithoutRunningThem) {
  auto executor = Executor::Create("dropped");
  ASSERT_TRUE(executor);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  executor->postDelayed([ran] { *ran = true; }, 5000);
  executor.reset();
  EXPECT_FALSE(*ran);
}

TEST(ExecutorTest, LastOwnerMayLetGoFromTheExecutorsOwnTask) {
  auto executor = Executor::Create("self_release", Executor::kNormal);
  ASSERT_NE(executor, nullptr);
  std::promise<void> released;
  auto done = released.get_future();
  Executor* raw = executor.get();
  raw->post([owner = std::move(executor), &released]() mutable {
    owner.reset();  // the last reference goes on the executor's own queue
    released.set_value();
  });
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
}

TEST(ExecutorTest, AssertFailureIsReportedAndReturns) {
  LogCapture log;
  ExecutorAssertFailed("engine_ctrl", "engine.cc", 42);
  ExecutorAssertFailed(nullptr, "engine.cc", 7);
  EXPECT_THAT(log.text(),
              HasSubstr("[thread] 线程归属违规:这段代码必须跑在 executor 'engine_ctrl' 上 —— "
                        "engine.cc:42"));
  EXPECT_THAT(log.text(), HasSubstr("executor '?' 上 —— engine.cc:7"));
}

}  // namespace
}  // namespace orvan::internal
