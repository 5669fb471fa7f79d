// The SDK's beauty engine: the skin smoothing filter behind the public
// interface, with its switch and level. Pictures come from a pool and the
// filter's scratch planes are kept: per-frame allocations of a 1080p picture
// cost more than the filter.
#include "orvan/beauty_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"
#include "streaming_manager/skin_smoothing.h"

namespace orvan {
namespace {

constexpr float kDefaultLevel = 0.5f;
// Filtered pictures in flight at once (preview, encoder queue); beyond that a
// picture is allocated.
constexpr size_t kPooledPictures = 8;

// The frame's planes as libwebrtc's I420 buffer: I420 frames without a copy
// (they stay alive while the view is used), anything else converted.
rtc::scoped_refptr<webrtc::I420BufferInterface> I420View(const std::shared_ptr<IVideoFrame>& frame) {
  if (frame->type() == VideoFrameType::I420 && frame->dataY() != nullptr && frame->dataU() != nullptr &&
      frame->dataV() != nullptr) {
    return webrtc::WrapI420Buffer(frame->width(), frame->height(), frame->dataY(), frame->strideY(), frame->dataU(),
                                  frame->strideU(), frame->dataV(), frame->strideV(), [] {});
  }
  return internal::ToI420Buffer(*frame);
}

// Threads: process from one thread at a time (the capture thread); the
// setters from any thread.
class BeautyEngine : public IBeautyEngine {
 public:
  void setEnabled(bool enabled) override { enabled_.store(enabled); }
  bool isEnabled() const override { return enabled_.load(); }
  void setLevel(float level) override {
    level_.store(std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f));
  }
  float level() const override { return level_.load(); }

  std::shared_ptr<IVideoFrame> process(const std::shared_ptr<IVideoFrame>& frame) override {
    const float level = level_.load();
    if (!frame || !enabled_.load() || level <= 0.0f) return frame;
    const rtc::scoped_refptr<webrtc::I420BufferInterface> in = I420View(frame);
    if (!in) return nullptr;
    rtc::scoped_refptr<webrtc::I420Buffer> out = pool_.CreateI420Buffer(in->width(), in->height());
    if (!out) out = webrtc::I420Buffer::Create(in->width(), in->height());
    internal::SmoothSkinInto(*in, level, work_, *out);
    return CreateI420BufferVideoFrame(out, frame->timestampNs(), frame->rotation());
  }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<float> level_{kDefaultLevel};
  webrtc::VideoFrameBufferPool pool_{false, kPooledPictures};
  internal::SkinSmoothingWorkspace work_;
};

}  // namespace

std::unique_ptr<IBeautyEngine> createBeautyEngine() { return std::make_unique<BeautyEngine>(); }

}  // namespace orvan
