// 1080p synthetic video through the SDK's encoder factory, decoded back with
// FFmpeg: size, content (PSNR), key frames on request, Annex B layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/video_codecs/sdp_video_format.h"
#include "encoder/video_test_util.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orvan::internal {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 6;
constexpr int kKeyRequestAt = 4;
constexpr uint32_t kTicksPerFrame = 3000;  // 30 fps on the 90 kHz clock
// Luma PSNR every decoded picture must reach at the 1080p start bitrate
// (8 Mbps); the encoders reach 34 to 42 dB on this content.
constexpr double kMinPsnrDb = 30.0;

struct CodecCase {
  const char* name;
  webrtc::VideoCodecType type;
  bool hevc;
};

class EncodeDecodeTest : public ::testing::TestWithParam<CodecCase> {};

webrtc::VideoCodec Settings(webrtc::VideoCodecType type, int width, int height) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = 8000;
  codec.maxBitrate = 12000;
  if (type == webrtc::kVideoCodecH264) codec.H264()->keyFrameInterval = 3000;
  return codec;
}

int NalType(const std::vector<uint8_t>& unit, bool hevc) {
  if (unit.size() < 5) return -1;
  return hevc ? (unit[4] >> 1) & 0x3F : unit[4] & 0x1F;
}

TEST_P(EncodeDecodeTest, FramesDecodeBackWithTheirContentAndKeyFramesComeWhenAsked) {
  const CodecCase c = GetParam();
  auto factory = CreateWebRTCVideoEncoderFactory({"H265", "H264"});
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(c.name));
  ASSERT_NE(encoder, nullptr);
  test::CollectingCallback sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  const webrtc::VideoCodec codec = Settings(c.type, kWidth, kHeight);
  ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 2,
                                                                       1200)),
            WEBRTC_VIDEO_CODEC_OK);

  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(test::MovingPattern(kWidth, kHeight, i));
    const std::vector<webrtc::VideoFrameType> types{i == kKeyRequestAt ? webrtc::VideoFrameType::kVideoFrameKey
                                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(test::MakeFrame(sources.back(), 1000 + i * kTicksPerFrame), &types),
              WEBRTC_VIDEO_CODEC_OK);
  }
  ASSERT_EQ(sink.images.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "VTVideoEncoderCore");

  test::AvDecoder decoder(c.hevc);
  for (int i = 0; i < kFrames; ++i) {
    const auto& image = sink.images[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(image.keyFrame, i == 0 || i == kKeyRequestAt);
    EXPECT_EQ(image.rtpTimestamp, 1000u + i * kTicksPerFrame);
    EXPECT_EQ(image.codecType, c.type);
    EXPECT_EQ(image.playoutMin, 0);
    EXPECT_EQ(image.playoutMax, 0);
    if (image.keyFrame) {
      // A key frame opens with its parameter sets behind 4-byte start codes.
      ASSERT_GE(image.data.size(), 5u);
      EXPECT_EQ(std::vector<uint8_t>(image.data.begin(), image.data.begin() + 4),
                std::vector<uint8_t>({0, 0, 0, 1}));
      EXPECT_EQ(NalType(image.data, c.hevc), c.hevc ? 32 : 7);
      if (!c.hevc) {
        EXPECT_TRUE(image.idr);
      }
    }
    rtc::scoped_refptr<webrtc::I420Buffer> decoded = decoder.decode(image.data.data(), image.data.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->width(), kWidth);
    EXPECT_EQ(decoded->height(), kHeight);
    const double psnr = test::LumaPsnr(*sources[i], *decoded);
    EXPECT_GT(psnr, kMinPsnrDb);
    RecordProperty("psnr_" + std::to_string(i), std::to_string(psnr));
  }
  // The requested key frame starts a stream of its own: a fresh decoder
  // decodes it without anything before it.
  test::AvDecoder fresh(c.hevc);
  const auto& keyFrame = sink.images[kKeyRequestAt];
  rtc::scoped_refptr<webrtc::I420Buffer> alone = fresh.decode(keyFrame.data.data(), keyFrame.data.size());
  ASSERT_NE(alone, nullptr);
  EXPECT_GT(test::LumaPsnr(*sources[kKeyRequestAt], *alone), kMinPsnrDb);
  encoder->Release();
}

// A still picture in which one sample changes: the encoder skips unchanged
// blocks without searching them, but never the one holding the change, and
// the change stays in every picture after it.
TEST(EncodeDecodeStillTest, OneChangedSampleDecodesChangedFromThenOn) {
  constexpr int kStillWidth = 320;
  constexpr int kStillHeight = 240;
  constexpr int kStillFrames = 6;
  constexpr int kChangeAt = 3;  // frame index from which the sample is changed
  struct Case {
    const char* name;
    int plane;  // 0 luma, 1 U
    int x;
    int y;
  };
  const Case cases[] = {
      {"luma, right column of a block", 0, 175, 96},
      {"luma, bottom right sample of the picture", 0, kStillWidth - 1, kStillHeight - 1},
      {"chroma only", 1, 100, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = CreateWebRTCVideoEncoderFactory({"H264"});
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
    ASSERT_NE(encoder, nullptr);
    test::CollectingCallback sink;
    encoder->RegisterEncodeCompleteCallback(&sink);
    const webrtc::VideoCodec codec = Settings(webrtc::kVideoCodecH264, kStillWidth, kStillHeight);
    ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false),
                                                                         2, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    for (int i = 0; i < kStillFrames; ++i) {
      // A fresh buffer every frame, as a capturer hands them over.
      rtc::scoped_refptr<webrtc::I420Buffer> picture = test::DesktopPattern(kStillWidth, kStillHeight, 0);
      if (i >= kChangeAt) {
        uint8_t* plane = c.plane == 0 ? picture->MutableDataY() : picture->MutableDataU();
        const int stride = c.plane == 0 ? picture->StrideY() : picture->StrideU();
        plane[c.y * stride + c.x] = c.plane == 0 ? 0 : 250;
      }
      const std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                             : webrtc::VideoFrameType::kVideoFrameDelta};
      ASSERT_EQ(encoder->Encode(test::MakeFrame(picture, 1000 + i * kTicksPerFrame), &types), WEBRTC_VIDEO_CODEC_OK);
    }
    encoder->Release();
    ASSERT_EQ(sink.images.size(), static_cast<size_t>(kStillFrames));
    test::AvDecoder decoder(false);
    int before = -1;
    for (int i = 0; i < kStillFrames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      rtc::scoped_refptr<webrtc::I420Buffer> decoded =
          decoder.decode(sink.images[i].data.data(), sink.images[i].data.size());
      ASSERT_NE(decoded, nullptr);
      const int value = c.plane == 0 ? decoded->DataY()[c.y * decoded->StrideY() + c.x]
                                     : decoded->DataU()[c.y * decoded->StrideU() + c.x];
      if (i < kChangeAt) {
        before = value;
      } else if (c.plane == 0) {
        EXPECT_LT(value, before - 64) << "the changed sample was " << before;
      } else {
        EXPECT_GT(value, before + 32) << "the changed sample was " << before;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodeDecodeTest,
                         ::testing::Values(CodecCase{"H264", webrtc::kVideoCodecH264, false},
                                           CodecCase{"H265", webrtc::kVideoCodecH265, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::internal
