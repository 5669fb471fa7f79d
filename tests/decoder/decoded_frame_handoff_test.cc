// Decoded frames reach a slow consumer newest first, never as a queue of
// stale ones, and never after a flush.
#include "streaming/decoded_frame_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using internal::DecodedFrameHandoff;

webrtc::VideoFrame FrameAt(uint32_t rtpTimestamp) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(webrtc::I420Buffer::Create(2, 2))
      .set_timestamp_rtp(rtpTimestamp)
      .build();
}

// A consumer that holds on to the frame of `holdAt` until released.
class SlowConsumer {
 public:
  explicit SlowConsumer(uint32_t holdAt) : holdAt_(holdAt) {}

  void deliver(webrtc::VideoFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    delivered_.push_back(frame.timestamp());
    if (frame.timestamp() == holdAt_) released_.wait(lock, [this] { return release_; });
  }
  void dropped(const webrtc::VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_.push_back(frame.timestamp());
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  std::vector<uint32_t> delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::vector<uint32_t> dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  const uint32_t holdAt_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<uint32_t> delivered_;
  std::vector<uint32_t> dropped_;
};

// A handoff to `consumer` that has delivered frame 1, which the consumer
// holds; null when it never came.
std::unique_ptr<DecodedFrameHandoff> HeldAtTheFirstFrame(SlowConsumer& consumer) {
  auto handoff = std::make_unique<DecodedFrameHandoff>([&](webrtc::VideoFrame& f) { consumer.deliver(f); },
                                                       [&](const webrtc::VideoFrame& f) { consumer.dropped(f); });
  handoff->push(FrameAt(1));
  if (!WaitUntil([&] { return consumer.delivered().size() == 1; })) {
    consumer.release();  // lets the handoff go
    return nullptr;
  }
  return handoff;
}

TEST(DecodedFrameHandoffTest, BusyConsumerGetsTheNewestFrameNext) {
  SlowConsumer consumer(1);
  auto handoff = HeldAtTheFirstFrame(consumer);
  ASSERT_NE(handoff, nullptr);
  // Frames decoded while the consumer is held: each new one makes the one
  // waiting stale.
  for (uint32_t ts = 2; ts <= 5; ++ts) handoff->push(FrameAt(ts));
  EXPECT_EQ(consumer.dropped(), (std::vector<uint32_t>{2, 3, 4}));
  consumer.release();
  ASSERT_TRUE(WaitUntil([&] { return consumer.delivered().size() == 2; }));
  EXPECT_EQ(consumer.delivered(), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(handoff->droppedCount(), 3);

  // Caught up again: the next frame goes out as usual.
  handoff->push(FrameAt(6));
  ASSERT_TRUE(WaitUntil([&] { return consumer.delivered().size() == 3; }));
  EXPECT_EQ(consumer.delivered().back(), 6u);
}

TEST(DecodedFrameHandoffTest, FlushDropsWhatWaitsAndWaitsForTheFrameBeingDelivered) {
  SlowConsumer consumer(1);
  auto handoff = HeldAtTheFirstFrame(consumer);
  ASSERT_NE(handoff, nullptr);
  handoff->push(FrameAt(2));
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    handoff->flush();
    flushed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return consumer.dropped().size() == 1; }));
  EXPECT_FALSE(flushed.load()) << "flush returned while a frame was being delivered";
  consumer.release();
  flusher.join();
  EXPECT_TRUE(flushed.load());
  handoff.reset();
  EXPECT_EQ(consumer.delivered(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(consumer.dropped(), (std::vector<uint32_t>{2}));
}

// Destroyed with the consumer held and frames waiting: it waits for the
// consumer, then delivers nothing more.
TEST(DecodedFrameHandoffTest, DestructionWaitsForTheConsumerAndDeliversNothingMore) {
  SlowConsumer consumer(1);
  auto handoff = HeldAtTheFirstFrame(consumer);
  ASSERT_NE(handoff, nullptr);
  handoff->push(FrameAt(2));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    consumer.release();
  });
  handoff.reset();
  releaser.join();
  EXPECT_EQ(consumer.delivered(), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace orvan::test
