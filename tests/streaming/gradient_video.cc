#include "streaming/gradient_video.h"

#include <chrono>
#include <cmath>

#include "api/video/i420_buffer.h"
#include "rtc_base/time_utils.h"

namespace orvan::test {
namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(33);
// How far a decoded block's mean luma may stray from the source's.
constexpr double kLumaTolerance = 24.0;

int GradientLuma(int x, int width) { return 16 + (x * 219) / width; }

double BlockMean(const webrtc::I420BufferInterface& y, int centerX, int centerY) {
  constexpr int kHalf = 4;
  double sum = 0;
  for (int row = centerY - kHalf; row < centerY + kHalf; ++row) {
    for (int col = centerX - kHalf; col < centerX + kHalf; ++col) {
      sum += y.DataY()[row * y.StrideY() + col];
    }
  }
  return sum / (4 * kHalf * kHalf);
}

}  // namespace

void GradientVideoSource::start() {
  running_ = true;
  feeder_ = std::thread([this] {
    while (running_) {
      auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
      for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
          buffer->MutableDataY()[row * buffer->StrideY() + col] =
              static_cast<uint8_t>(GradientLuma(col, kWidth));
        }
      }
      for (int row = 0; row < buffer->ChromaHeight(); ++row) {
        for (int col = 0; col < buffer->ChromaWidth(); ++col) {
          buffer->MutableDataU()[row * buffer->StrideU() + col] = 128;
          buffer->MutableDataV()[row * buffer->StrideV() + col] = 128;
        }
      }
      OnFrame(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(rtc::TimeMicros())
                  .set_rotation(webrtc::kVideoRotation_0)
                  .build());
      ++pushed_;
      std::this_thread::sleep_for(kFrameInterval);
    }
  });
}

void GradientVideoSource::stop() {
  running_ = false;
  if (feeder_.joinable()) feeder_.join();
}

void GradientSink::OnFrame(const webrtc::VideoFrame& frame) {
  ++frames;
  const auto i420 = frame.video_frame_buffer()->ToI420();
  if (!i420 || i420->width() < 32 || i420->height() < 16) return;
  const int midY = i420->height() / 2;
  for (int percent : {10, 50, 90}) {
    const int x = i420->width() * percent / 100;
    const double want = GradientLuma(x, i420->width());
    if (std::fabs(BlockMean(*i420, x, midY) - want) > kLumaTolerance) return;
  }
  ++gradientFrames;
}

}  // namespace orvan::test
