// The repeater that feeds a push while a screen stands still: it repeats the
// last frame, with new times, only while no fresh one comes, and never after
// stop.
#include "streaming_manager/idle_frame_repeater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "platform/i420_buffer_video_frame.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kFps = 10;  // 100 ms between frames

std::shared_ptr<IVideoFrame> FlatFrame(uint8_t luma, int64_t timestampNs) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(16, 16);
  webrtc::I420Buffer::SetBlack(buffer.get());
  std::fill(buffer->MutableDataY(), buffer->MutableDataY() + buffer->StrideY() * 16, luma);
  return CreateI420BufferVideoFrame(buffer, timestampNs, 0);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Received {
  std::mutex mutex;
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

TEST(IdleFrameRepeaterTest, RepeatsTheLastPictureWithNewTimesOnlyWhileNothingFreshComes) {
  Received received;
  IdleFrameRepeater repeater([&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.frames.push_back(frame);
  });
  repeater.onFrame(FlatFrame(10, NowNs()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.size(), 0u) << "nothing before start";

  repeater.start(kFps);
  // Fresh frames faster than the rate: no repeat.
  for (int i = 0; i < 40; ++i) {
    repeater.onFrame(FlatFrame(60, NowNs()));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(repeater.repeats(), 0);
  // Then a still picture: repeats at about the rate, each with a later time
  // and the last picture's pixels.
  const int64_t stillSince = NowNs();
  repeater.onFrame(FlatFrame(200, stillSince));
  std::this_thread::sleep_for(1000ms);
  repeater.stop();
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    frames = received.frames;
  }
  // A second: the first after three intervals, then one each 100 ms, about
  // 8; a loaded machine wakes late, never early.
  EXPECT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 11u);
  int64_t previous = stillSince;
  for (const std::shared_ptr<IVideoFrame>& frame : frames) {
    EXPECT_GT(frame->timestampNs(), previous);
    previous = frame->timestampNs();
    EXPECT_EQ(frame->width(), 16);
    EXPECT_EQ(frame->dataY()[0], 200);
  }
  EXPECT_EQ(repeater.repeats(), static_cast<int64_t>(frames.size()));

  // Stopped: no repeat follows, and a frame handed in now is not kept.
  repeater.onFrame(FlatFrame(90, NowNs()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received.size(), frames.size());
  // Started again without a frame: nothing to repeat.
  repeater.start(kFps);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received.size(), frames.size());
}

// A moving screen's frames come late now and then. A repeat slipped in just
// before a late frame took that frame's place: the encoder's pacing dropped
// the fresh picture as one too many, and a screen painting at the frame rate
// reached players at about 25 pictures a second, its one-frame events lost.
TEST(IdleFrameRepeaterTest, FramesLateByUnderTwoIntervalsMeetNoRepeat) {
  Received received;
  IdleFrameRepeater repeater([&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.frames.push_back(frame);
  });
  repeater.start(kFps);
  for (int i = 0; i < 8; ++i) {
    repeater.onFrame(FlatFrame(60, NowNs()));
    std::this_thread::sleep_for(150ms);  // half an interval late each time
  }
  EXPECT_EQ(repeater.repeats(), 0);
  EXPECT_EQ(received.size(), 0u);
  repeater.stop();
}

// A fresh frame that comes while a repeat is being made ready (a large
// picture takes a while to copy) goes out after that repeat or instead of
// it, never before: the older picture after it stepped the video back in
// time. Fresh frames come about when the picture would count as still.
TEST(IdleFrameRepeaterTest, NoRepeatOfAnOlderPictureFollowsAFreshFrame) {
  constexpr int kFastFps = 100;  // still after 30 ms
  std::mutex mutex;
  std::vector<int> out;  // the luma of every frame handed on, fresh or repeated
  IdleFrameRepeater repeater([&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    out.push_back(frame->dataY()[0]);
  });
  repeater.start(kFastFps);
  for (int i = 0; i < 100; ++i) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(3840, 2160);
    webrtc::I420Buffer::SetBlack(buffer.get());
    std::fill(buffer->MutableDataY(), buffer->MutableDataY() + buffer->StrideY() * 2160, 20 + i);
    // As the push input does: the repeater hears of the frame, then it goes on.
    repeater.onFrame(CreateI420BufferVideoFrame(buffer, NowNs(), 0));
    {
      std::lock_guard<std::mutex> lock(mutex);
      out.push_back(20 + i);
    }
    std::this_thread::sleep_for(30ms);
  }
  repeater.stop();
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_GE(out[i], out[i - 1]) << "frame " << i << " of " << out.size() << ", " << repeater.repeats() << " repeats";
  }
}

}  // namespace
}  // namespace orvan::internal
