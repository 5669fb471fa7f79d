// The SDK's beauty engine: the skin smoothing filter behind the public
// interface, with its switch and level.
#include "orvan/beauty_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"
#include "streaming_manager/skin_smoothing.h"

namespace orvan {
namespace {

constexpr float kDefaultLevel = 0.5f;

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
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = internal::ToI420Buffer(*frame);
    if (!buffer) return nullptr;
    return CreateI420BufferVideoFrame(internal::SmoothSkin(*buffer, level), frame->timestampNs(), frame->rotation());
  }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<float> level_{kDefaultLevel};
};

}  // namespace

std::unique_ptr<IBeautyEngine> createBeautyEngine() { return std::make_unique<BeautyEngine>(); }

}  // namespace orvan
