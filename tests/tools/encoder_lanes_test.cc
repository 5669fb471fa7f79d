// The media server's encoder lanes: sequences of their own on one shared
// thread, each its own current queue, and nothing of a lane runs once it is
// deleted.
#include "encoder_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"
#include "rtc_base/event.h"

namespace orvan::media {
namespace {

using Queue = std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>;

TEST(EncoderLanesTest, LanesShareOneThreadEachCurrentInItsOwnTasksInOrder) {
  auto factory = CreateEncoderLaneFactory(webrtc::CreateDefaultTaskQueueFactory());
  Queue a = factory->CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  Queue b = factory->CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  Queue other = factory->CreateTaskQueue("DecodingQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  std::vector<int> order;  // written on the lanes' one thread only
  std::thread::id threadA, threadB, threadOther;
  rtc::Event done;
  for (int i = 0; i < 3; ++i) {
    a->PostTask([&, i] {
      EXPECT_TRUE(a->IsCurrent());
      threadA = std::this_thread::get_id();
      order.push_back(i);
    });
    b->PostTask([&, i] {
      EXPECT_TRUE(b->IsCurrent());
      EXPECT_FALSE(a->IsCurrent());
      threadB = std::this_thread::get_id();
      order.push_back(10 + i);
    });
  }
  // The other queue runs on a thread of its own: its result is read once it says so.
  rtc::Event otherDone;
  other->PostTask([&] {
    threadOther = std::this_thread::get_id();
    otherDone.Set();
  });
  a->PostDelayedTask([&] { done.Set(); }, webrtc::TimeDelta::Millis(5));
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  ASSERT_TRUE(otherDone.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_EQ(order, (std::vector<int>{0, 10, 1, 11, 2, 12}));
  EXPECT_EQ(threadA, threadB);
  EXPECT_NE(threadOther, threadA);  // not a lane: a queue of its own
}

TEST(EncoderLanesTest, NothingOfADeletedLaneRunsAndDeleteWaitsForItsRunningTask) {
  auto factory = CreateEncoderLaneFactory(webrtc::CreateDefaultTaskQueueFactory());
  Queue lane = factory->CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  Queue sibling = factory->CreateTaskQueue("EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  rtc::Event started;
  std::atomic<bool> finished{false};
  std::atomic<int> ranAfter{0};
  lane->PostTask([&] {
    started.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  lane->PostTask([&] { ++ranAfter; });
  lane->PostDelayedTask([&] { ++ranAfter; }, webrtc::TimeDelta::Millis(20));
  ASSERT_TRUE(started.Wait(webrtc::TimeDelta::Seconds(5)));
  lane.reset();
  EXPECT_TRUE(finished);

  rtc::Event siblingRan;
  sibling->PostDelayedTask([&] { siblingRan.Set(); }, webrtc::TimeDelta::Millis(50));
  ASSERT_TRUE(siblingRan.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_EQ(ranAfter, 0);
}

}  // namespace
}  // namespace orvan::media
