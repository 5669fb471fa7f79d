// Bitrate and frame-rate updates through the libwebrtc adapter reach the
// platform encoder: output bytes over a window follow them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/video/video_bitrate_allocation.h"
#include "encoder/video_encoder_impl.h"
#include "encoder/video_test_util.h"
#include "encoder/vt_video_encoder_core.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orvan::internal {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kWarmupFrames = 10;  // lets the rate controller settle after a change
constexpr int kWindowFrames = 20;

struct CodecCase {
  const char* name;
  webrtc::VideoCodecType type;
};

webrtc::VideoEncoder::RateControlParameters Rates(uint32_t bps, double fps) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, bps);
  return webrtc::VideoEncoder::RateControlParameters(allocation, fps, webrtc::DataRate::BitsPerSec(bps));
}

class RateControlTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    auto core = CreateVTVideoEncoderCore();
    encoder_ = std::make_unique<VideoEncoderImpl>(cricket::VideoCodec(GetParam().name), std::move(core), 0, 0);
    encoder_->RegisterEncodeCompleteCallback(&sink_);
    webrtc::VideoCodec codec;
    codec.codecType = GetParam().type;
    codec.width = kWidth;
    codec.height = kHeight;
    codec.maxFramerate = 30;
    codec.maxBitrate = 4000;
    ASSERT_EQ(encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                                webrtc::VideoEncoder::Capabilities(false), 2, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
  }

  // Encodes `count` frames `ticks` apart and returns the bytes they made.
  size_t encode(int count, uint32_t ticks) {
    const size_t before = sink_.images.size();
    for (int i = 0; i < count; ++i) {
      const webrtc::VideoFrame frame = test::MakeFrame(test::MovingPattern(kWidth, kHeight, index_, true), rtp_);
      EXPECT_EQ(encoder_->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
      ++index_;
      rtp_ += ticks;
    }
    size_t bytes = 0;
    for (size_t i = before; i < sink_.images.size(); ++i) {
      // Key frames (the first one, or a reopened encoder's) are left out of
      // the window so it measures the steady rate.
      if (!sink_.images[i].keyFrame) bytes += sink_.images[i].data.size();
    }
    return bytes;
  }

  std::unique_ptr<VideoEncoderImpl> encoder_;
  test::CollectingCallback sink_;
  int index_ = 0;
  uint32_t rtp_ = 0;
};

TEST_P(RateControlTest, BitrateChangeChangesTheOutputRate) {
  encoder_->SetRates(Rates(2000000, 30));
  encode(kWarmupFrames, 3000);
  const size_t high = encode(kWindowFrames, 3000);
  encoder_->SetRates(Rates(500000, 30));
  encode(kWarmupFrames, 3000);
  const size_t low = encode(kWindowFrames, 3000);
  // 20 frames at 30 fps: 2 Mbps is about 167 KB, 0.5 Mbps about 42 KB.
  const double highBps = high * 8.0 / (kWindowFrames / 30.0);
  const double lowBps = low * 8.0 / (kWindowFrames / 30.0);
  RecordProperty("high_bps", std::to_string(highBps));
  RecordProperty("low_bps", std::to_string(lowBps));
  EXPECT_GT(highBps, 2000000 * 0.5);
  EXPECT_LT(highBps, 2000000 * 1.5);
  EXPECT_GT(lowBps, 500000 * 0.5);
  EXPECT_LT(lowBps, 500000 * 1.5);
}

TEST_P(RateControlTest, FrameRateChangeSpreadsTheBitrateOverFewerFrames) {
  encoder_->SetRates(Rates(1000000, 30));
  encode(kWarmupFrames, 3000);
  const double perFrameAt30 = static_cast<double>(encode(kWindowFrames, 3000)) / kWindowFrames;
  const size_t imagesAt30 = sink_.images.size();
  encoder_->SetRates(Rates(1000000, 10));
  encode(kWarmupFrames, 9000);
  const double perFrameAt10 = static_cast<double>(encode(kWindowFrames, 9000)) / kWindowFrames;
  if (GetParam().type == webrtc::kVideoCodecH265) {
    // libx265 cannot take a new rate in place, and a frame-rate change alone
    // is not worth reopening it (a key frame): it keeps the per-frame budget
    // it was opened with until the next bitrate change.
    for (size_t i = imagesAt30; i < sink_.images.size(); ++i) EXPECT_FALSE(sink_.images[i].keyFrame) << i;
    return;
  }
  RecordProperty("bytes_per_frame_30", std::to_string(perFrameAt30));
  RecordProperty("bytes_per_frame_10", std::to_string(perFrameAt10));
  // The same bitrate over a third of the frames: each frame gets about
  // 2.7 to 3 times the bytes (the adapter rounds 10 fps up to 12).
  EXPECT_GT(perFrameAt10, 2.0 * perFrameAt30);
  EXPECT_LT(perFrameAt10, 4.0 * perFrameAt30);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RateControlTest,
                         ::testing::Values(CodecCase{"H264", webrtc::kVideoCodecH264},
                                           CodecCase{"H265", webrtc::kVideoCodecH265}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::internal
