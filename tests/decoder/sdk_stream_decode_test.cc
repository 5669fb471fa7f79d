// 1080p pictures through the SDK's own encoder and back through the platform
// decoder, as the controlling side of a session sees the host's screen.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/sdp_video_format.h"
#include "decoder/decoder_test_frames.h"
#include "decoder/decoder_test_streams.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/decompression_session_nal.h"
#include "platform/hw_video_decoder.h"

namespace orvan::test {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 4;
constexpr uint32_t kTicksPerFrame = 3000;
constexpr double kMinPsnr = 30.0;

class EncodedImages : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    units.emplace_back(image.data(), image.data() + image.size());
    timestamps.push_back(image.Timestamp());
    return Result(Result::OK);
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint32_t> timestamps;
};

struct CodecCase {
  const char* name;
  webrtc::VideoCodecType type;
  bool hevc;
};

class SdkStreamDecodeTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(SdkStreamDecodeTest, DecodesBothStreamFormsWithTheirContent) {
  const CodecCase c = GetParam();
  auto factory = internal::CreateWebRTCVideoEncoderFactory({"H265", "H264"});
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(c.name));
  ASSERT_NE(encoder, nullptr);
  EncodedImages encoded;
  encoder->RegisterEncodeCompleteCallback(&encoded);
  webrtc::VideoCodec codec;
  codec.codecType = c.type;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = 30;
  codec.startBitrate = 8000;
  codec.maxBitrate = 12000;
  ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 2,
                                                                       1200)),
            WEBRTC_VIDEO_CODEC_OK);
  std::vector<SourcePicture> pictures;
  for (int i = 0; i < kFrames; ++i) {
    pictures.push_back(MakePicture(kWidth, kHeight, i));
    const SourcePicture& p = pictures.back();
    auto buffer = webrtc::I420Buffer::Copy(kWidth, kHeight, p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(),
                                           kWidth / 2);
    const std::vector<webrtc::VideoFrameType> types{webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(webrtc::VideoFrame::Builder()
                                  .set_video_frame_buffer(buffer)
                                  .set_timestamp_rtp(i * kTicksPerFrame)
                                  .build(),
                              &types),
              WEBRTC_VIDEO_CODEC_OK);
  }
  encoder->Release();
  ASSERT_EQ(encoded.units.size(), static_cast<size_t>(kFrames));

  const int codecId = c.hevc ? internal::kVideoCodecIdHevc : internal::kVideoCodecIdH264;
  const auto sets = ParameterSetsOf(encoded.units[0], c.hevc);
  const auto record = c.hevc ? internal::BuildHvcC(sets, 4) : internal::BuildAvcC(sets, 4);
  for (bool annexB : {true, false}) {
    SCOPED_TRACE(annexB ? "Annex-B, asynchronous" : "configuration record");
    FrameCollector collected;
    internal::VTVideoDecoder decoder;
    decoder.setFrameCallback(collected.callback());
    ASSERT_TRUE(annexB ? decoder.init(codecId, kWidth, kHeight, nullptr, 0)
                       : decoder.init(codecId, kWidth, kHeight, record.data(), static_cast<int>(record.size())));
    decoder.setAsyncOutput(annexB);
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> sample = annexB ? encoded.units[i] : ToLengthPrefixed(encoded.units[i], c.hevc);
      EXPECT_TRUE(decoder.decode(sample.data(), static_cast<int>(sample.size()), encoded.timestamps[i]));
    }
    decoder.drain();
    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(frames[i]->width(), kWidth);
      EXPECT_EQ(frames[i]->height(), kHeight);
      EXPECT_EQ(frames[i]->timestampNs(), static_cast<int64_t>(i) * kTicksPerFrame);
      const double psnr = LumaPsnr(pictures[i], *frames[i]);
      EXPECT_GT(psnr, kMinPsnr) << "frame " << i;
      RecordProperty(std::string(annexB ? "annexb" : "record") + "_psnr_" + std::to_string(i), std::to_string(psnr));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SdkStreamDecodeTest,
                         ::testing::Values(CodecCase{"H264", webrtc::kVideoCodecH264, false},
                                           CodecCase{"H265", webrtc::kVideoCodecH265, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::test
