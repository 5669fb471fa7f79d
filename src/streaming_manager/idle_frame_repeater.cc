#include "streaming_manager/idle_frame_repeater.h"

#include <pthread.h>

#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"

namespace orvan::internal {
namespace {

constexpr int kDefaultFps = 30;
// Frame intervals without a fresh frame before the picture counts as still. A
// moving screen's frames come up to about an interval late under load; a
// repeat slipped in just before one took its place at the encoder, whose
// pacing then dropped the fresh picture.
constexpr int kStillIntervals = 3;

}  // namespace

IdleFrameRepeater::IdleFrameRepeater(Sink sink) : sink_(std::move(sink)) {}

IdleFrameRepeater::~IdleFrameRepeater() { stop(); }

void IdleFrameRepeater::start(int fps) {
  stop();
  const auto period = std::chrono::nanoseconds(1000000000LL / (fps >= 1 ? fps : kDefaultFps));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    lastAt_ = std::chrono::steady_clock::now();
    repeating_ = false;
  }
  thread_ = std::thread([this, period] { run(period); });
}

void IdleFrameRepeater::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    last_.reset();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleFrameRepeater::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  // A repeat on its way out goes first; the fresh frame follows it.
  std::lock_guard<std::mutex> sending(sendMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  last_ = frame;
  lastAt_ = std::chrono::steady_clock::now();
  repeating_ = false;
}

void IdleFrameRepeater::forget() {
  // Taken like onFrame: a repeat already checked goes out before this
  // returns, none after.
  std::lock_guard<std::mutex> sending(sendMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  last_.reset();
  repeating_ = false;
}

int64_t IdleFrameRepeater::repeats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repeats_;
}

void IdleFrameRepeater::run(std::chrono::nanoseconds period) {
  pthread_setname_np(pthread_self(), "orvan-frame-rep");
  // The repeated picture, converted once for as long as it stays the last.
  std::shared_ptr<IVideoFrame> converted;
  rtc::scoped_refptr<webrtc::I420Buffer> picture;
  while (true) {
    std::shared_ptr<IVideoFrame> source;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes when the picture has stood still long enough, then one
      // interval after each repeat.
      const auto due = [&] { return lastAt_ + (repeating_ ? period : kStillIntervals * period); };
      if (wake_.wait_until(lock, due(), [this] { return !running_; })) return;
      if (std::chrono::steady_clock::now() < due()) continue;  // a fresh frame came meanwhile
      lastAt_ = std::chrono::steady_clock::now();
      source = last_;
    }
    if (!source) continue;
    if (source != converted) {
      converted = source;
      picture = ToI420Buffer(*source);
    }
    if (!picture) continue;
    // A fresh frame may have come while the picture was converted (a while on
    // a loaded machine): it went out already, and the older picture after it
    // would step the video back in time.
    std::lock_guard<std::mutex> sending(sendMutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_ || last_ != source) continue;
      ++repeats_;
      repeating_ = true;
    }
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    sink_(CreateI420BufferVideoFrame(picture, nowNs, source->rotation()));
  }
}

}  // namespace orvan::internal
