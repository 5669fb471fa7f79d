// A video source that pushes I420 frames with a horizontal luma gradient, and
// a sink that counts frames showing that gradient; the loopback peers that
// carry them are in support/loopback_peers.h.
#pragma once

#include <atomic>
#include <thread>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "internal/webrtc_compat.h"

namespace orvan::test {

class GradientVideoSource : public webrtc::AdaptedVideoTrackSource {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  ~GradientVideoSource() override { stop(); }
  // Pushes a frame about every 33 ms on a thread of its own until stop().
  void start();
  void stop();
  int framesPushed() const { return pushed_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> pushed_{0};
  std::thread feeder_;
};

// Counts decoded frames, and those whose luma reproduces the source gradient.
class GradientSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  std::atomic<int> frames{0};
  std::atomic<int> gradientFrames{0};
};

}  // namespace orvan::test
