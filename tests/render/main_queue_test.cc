#include "orvan/main_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvan {
namespace {

// The queue is process-wide: every test starts and ends unbound and empty.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::unbind();
    MainQueue::runPending();
  }
  void TearDown() override {
    MainQueue::unbind();
    MainQueue::runPending();
  }
};

TEST_F(MainQueueTest, UnboundQueueRunsTasksInOrderOnThePumpingThread) {
  std::vector<std::string> ran;
  std::thread::id ranOn;
  std::thread poster([&] {
    MainQueue::post([&] { ran.push_back("a"); });
    MainQueue::post([&] {
      ran.push_back("b");
      ranOn = std::this_thread::get_id();
      // Posted while pumping: waits for the next pump.
      MainQueue::post([&] { ran.push_back("c"); });
    });
    MainQueue::post([] { throw std::runtime_error("broken callback"); });
  });
  poster.join();

  EXPECT_EQ(MainQueue::runPending(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(MainQueue::isMainThread());
  bool mainElsewhere = true;
  std::thread([&] { mainElsewhere = MainQueue::isMainThread(); }).join();
  EXPECT_FALSE(mainElsewhere);

  EXPECT_EQ(MainQueue::runPending(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MainQueueTest, BindingHandsWaitingTasksToTheLoopFirst) {
  std::vector<int> ran;
  std::mutex loopMutex;
  std::deque<MainQueue::Task> loop;  // stands in for the application's event loop
  MainQueue::post([&] { ran.push_back(1); });
  MainQueue::post([&] { ran.push_back(2); });

  MainQueue::bind([&](MainQueue::Task task) {
    std::lock_guard<std::mutex> lock(loopMutex);
    loop.push_back(std::move(task));
  });
  MainQueue::post([] { throw std::runtime_error("broken callback"); });
  std::thread([&] { MainQueue::post([&] { ran.push_back(3); }); }).join();
  EXPECT_EQ(MainQueue::runPending(), 0u) << "a bound queue is pumped by its loop";

  ASSERT_EQ(loop.size(), 4u);
  for (auto& task : loop) task();  // the throwing task is contained
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  MainQueue::unbind();
  MainQueue::post([&] { ran.push_back(4); });
  EXPECT_EQ(loop.size(), 4u);
  EXPECT_EQ(MainQueue::runPending(), 1u);
  EXPECT_EQ(ran.back(), 4);
}

}  // namespace
}  // namespace orvan
