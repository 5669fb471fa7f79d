// The fallback wrapper over scripted encoders, a real fallback from a failing
// platform encoder to OpenH264, and the encoder factory's formats and switch.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/sdp_video_format.h"
#include "encoder/encoder_test_doubles.h"
#include "encoder/video_encoder_fallback_wrapper.h"
#include "encoder/video_test_util.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/internal_config.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvan::internal {
namespace {

const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

webrtc::VideoCodec H264Codec(int width, int height) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = 1000;
  codec.maxBitrate = 2000;
  codec.H264()->keyFrameInterval = 60;
  return codec;
}

// A libwebrtc encoder that records what it is given and answers from a script.
class FakeEncoder : public webrtc::VideoEncoder {
 public:
  struct Frame {
    webrtc::VideoFrameBuffer::Type type;
    int width;
    int height;
    webrtc::VideoFrameType frameType;
  };

  FakeEncoder(std::string name, bool nativeHandles) : name_(std::move(name)), native_(nativeHandles) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    inits.push_back(*codec);
    return initResult;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override {
    ++releases;
    return 0;
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    frames.push_back(Frame{frame.video_frame_buffer()->type(), frame.width(), frame.height(),
                           types != nullptr && !types->empty() ? types->front()
                                                               : webrtc::VideoFrameType::kVideoFrameDelta});
    if (results.empty()) return WEBRTC_VIDEO_CODEC_OK;
    const int32_t result = results.front();
    results.erase(results.begin());
    return result;
  }
  void SetRates(const RateControlParameters& parameters) override { rates.push_back(parameters); }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = name_;
    info.supports_native_handle = native_;
    return info;
  }

  int initResult = WEBRTC_VIDEO_CODEC_OK;
  std::vector<int32_t> results;
  std::vector<webrtc::VideoCodec> inits;
  std::vector<Frame> frames;
  std::vector<RateControlParameters> rates;
  int releases = 0;

 private:
  std::string name_;
  bool native_;
};

class FallbackWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hardware = std::make_unique<FakeEncoder>("hardware", true);
    auto software = std::make_unique<FakeEncoder>("software", false);
    hardware_ = hardware.get();
    software_ = software.get();
    std::vector<std::unique_ptr<webrtc::VideoEncoder>> list;
    list.push_back(std::move(hardware));
    list.push_back(std::move(software));
    wrapper_ = CreateVideoEncoderFallbackWrapper(std::move(list));
  }
  int32_t encode(int width = 320, int height = 240) {
    return wrapper_->Encode(test::MakeFrame(webrtc::I420Buffer::Create(width, height), 3000), nullptr);
  }

  FakeEncoder* hardware_ = nullptr;
  FakeEncoder* software_ = nullptr;
  std::unique_ptr<webrtc::VideoEncoder> wrapper_;
};

TEST(FallbackWrapperCreateTest, OneEncoderIsReturnedItselfAndNoneGivesNull) {
  EXPECT_EQ(CreateVideoEncoderFallbackWrapper({}), nullptr);
  auto only = std::make_unique<FakeEncoder>("only", true);
  webrtc::VideoEncoder* raw = only.get();
  std::vector<std::unique_ptr<webrtc::VideoEncoder>> list;
  list.push_back(std::move(only));
  EXPECT_EQ(CreateVideoEncoderFallbackWrapper(std::move(list)).get(), raw);
}

TEST_F(FallbackWrapperTest, InitialisesTheFirstEncoderAtTheFirstFrameWithKeyFramesOnDemand) {
  EXPECT_EQ(wrapper_->GetEncoderInfo().implementation_name, "hardware");
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  const webrtc::VideoCodec codec = H264Codec(320, 240);
  ASSERT_EQ(wrapper_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(hardware_->inits.empty());
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(hardware_->inits.size(), 1u);
  EXPECT_EQ(hardware_->inits[0].H264()->keyFrameInterval, 2147483647);
  EXPECT_EQ(hardware_->inits[0].width, 320);
  // No rates yet: the codec's start bitrate primes the encoder.
  ASSERT_EQ(hardware_->rates.size(), 1u);
  EXPECT_EQ(hardware_->rates[0].bitrate.get_sum_bps(), 1000000u);
  EXPECT_EQ(hardware_->rates[0].framerate_fps, 30.0);
  EXPECT_TRUE(software_->inits.empty());
}

TEST_F(FallbackWrapperTest, SoftwareFallbackRequestReencodesTheFrameAsKeyFrame) {
  const webrtc::VideoCodec codec = H264Codec(320, 240);
  ASSERT_EQ(wrapper_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  hardware_->results = {WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  const int releasesBefore = hardware_->releases;
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(software_->frames.size(), 1u);
  EXPECT_EQ(software_->frames[0].frameType, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(hardware_->releases, releasesBefore + 1);
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(software_->frames.size(), 2u);
  EXPECT_EQ(hardware_->frames.size(), 2u);
  EXPECT_EQ(wrapper_->GetEncoderInfo().implementation_name, "software");

  // A new size starts again from the first usable encoder: the failed one is skipped.
  const webrtc::VideoCodec larger = H264Codec(640, 480);
  ASSERT_EQ(wrapper_->InitEncode(&larger, kSettings), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(640, 480), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(hardware_->inits.size(), 1u);
  EXPECT_EQ(software_->inits.back().width, 640);
}

TEST_F(FallbackWrapperTest, ThreeFailuresInARowFallBackButASuccessResetsTheCount) {
  const webrtc::VideoCodec codec = H264Codec(320, 240);
  ASSERT_EQ(wrapper_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  const int32_t failure = WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  hardware_->results = {failure, failure, WEBRTC_VIDEO_CODEC_OK, failure, failure, failure};
  EXPECT_EQ(encode(), failure);
  EXPECT_EQ(encode(), failure);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encode(), failure);
  EXPECT_EQ(encode(), failure);
  EXPECT_TRUE(software_->frames.empty());
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);  // third failure in a row: re-encoded by software
  ASSERT_EQ(software_->frames.size(), 1u);
  EXPECT_EQ(software_->frames[0].frameType, webrtc::VideoFrameType::kVideoFrameKey);
}

TEST_F(FallbackWrapperTest, NativeFramesReachASoftwareEncoderAsI420AtTheInitialisedSize) {
  const webrtc::VideoCodec codec = H264Codec(320, 240);
  ASSERT_EQ(wrapper_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  hardware_->results = {WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  PixelBufferRef buffer;
  ASSERT_EQ(PixelBuffer::Create(640, 480, kPixelFormat420v, buffer), kPixelBufferSuccess);
  const webrtc::VideoFrame frame =
      test::MakeFrame(orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 0, 0), 6000, 77);
  ASSERT_EQ(wrapper_->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(hardware_->frames[0].type, webrtc::VideoFrameBuffer::Type::kNative);
  ASSERT_EQ(software_->frames.size(), 1u);
  EXPECT_EQ(software_->frames[0].type, webrtc::VideoFrameBuffer::Type::kI420);
  EXPECT_EQ(software_->frames[0].width, 320);
  EXPECT_EQ(software_->frames[0].height, 240);
}

TEST_F(FallbackWrapperTest, NoUsableEncoderLeftFails) {
  const webrtc::VideoCodec codec = H264Codec(320, 240);
  ASSERT_EQ(wrapper_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  hardware_->results = {WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  software_->initResult = WEBRTC_VIDEO_CODEC_ERROR;
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ERROR);
}

TEST(PlatformFallbackTest, FailingPlatformEncoderFallsBackToOpenH264WithAKeyFrame) {
  test::ScopedRecordingSessions sessions(true);
  sessions.log().failFromFrame = 3;
  auto factory = CreateWebRTCVideoEncoderFactory({"H264"});
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  test::CollectingCallback sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  const webrtc::VideoCodec codec = H264Codec(640, 360);
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);

  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
  std::vector<int32_t> results;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(test::MovingPattern(640, 360, i));
    results.push_back(encoder->Encode(test::MakeFrame(sources.back(), 3000 * (i + 1)), nullptr));
  }
  // Frames 3 and 4 fail (the adapter reports encoder failure); the third
  // failure in a row, frame 5, goes to OpenH264 as a key frame.
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE,
                                           WEBRTC_VIDEO_CODEC_ENCODER_FAILURE, 0, 0, 0}));
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
  ASSERT_EQ(sink.images.size(), 6u);
  EXPECT_EQ(sink.images[3].rtpTimestamp, 3000u * 6);
  EXPECT_TRUE(sink.images[3].keyFrame);
  EXPECT_FALSE(sink.images[4].keyFrame);

  test::AvDecoder decoder(false);
  for (size_t i = 3; i < sink.images.size(); ++i) {
    auto decoded = decoder.decode(sink.images[i].data.data(), sink.images[i].data.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->width(), 640);
    EXPECT_GT(test::LumaPsnr(*sources[i + 2], *decoded), 28.0) << "frame " << i + 2;
  }
}

class EncoderFactoryTest : public ::testing::Test {
 protected:
  void TearDown() override { InternalConfig::instance().setConfigPath(""); }
  void forceSoftware(bool on) {
    InternalConfig::instance().setConfigPath(
        dir_.write("orvan_sdk_internal.json", std::string("{\"encoder\":{\"force_software\":") +
                                                  (on ? "true" : "false") + "}}"));
  }
  test::TempDir dir_;
};

TEST_F(EncoderFactoryTest, KeepsEncodableNamesAndAdvertisesTheirFormats) {
  test::LogCapture log;
  WebRTCVideoEncoderFactory h264Only({"h264", "VP8"});
  EXPECT_TRUE(log.contains("WebRTCVideoEncoderFactory: VP8 not encodable on this platform, skipped"));
  EXPECT_TRUE(log.contains("WebRTCVideoEncoderFactory: Created, codecs=h264"));
  const auto formats = h264Only.GetSupportedFormats();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"42001f", "1"}, {"42001f", "0"}, {"42e01f", "1"}, {"42e01f", "0"}, {"4d001f", "1"}, {"4d001f", "0"}};
  ASSERT_EQ(formats.size(), expected.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(formats[i].name, "H264");
    EXPECT_EQ(formats[i].parameters.at("profile-level-id"), expected[i].first);
    EXPECT_EQ(formats[i].parameters.at("packetization-mode"), expected[i].second);
  }
  EXPECT_TRUE(h264Only.QueryCodecSupport(webrtc::SdpVideoFormat("H264"), absl::nullopt).is_supported);
  const auto h265 = h264Only.QueryCodecSupport(webrtc::SdpVideoFormat("H265"), absl::nullopt);
  EXPECT_FALSE(h265.is_supported);
  EXPECT_TRUE(h265.is_power_efficient);
  EXPECT_EQ(h264Only.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), nullptr);

  WebRTCVideoEncoderFactory both({"H265", "H264"});
  const auto all = both.GetSupportedFormats();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].name, "H265");
  EXPECT_TRUE(all[0].parameters.empty());
  auto encoder = both.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "VTVideoEncoderCore");
}

TEST_F(EncoderFactoryTest, ForcedSoftwareGivesOpenH264AloneAndNoH265) {
  WebRTCVideoEncoderFactory factory({"H265", "H264"});
  forceSoftware(false);
  EXPECT_EQ(factory.GetSupportedFormats().size(), 7u);
  forceSoftware(true);
  // H.265 has no software encoder, so it is not offered at all.
  const auto formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats[0].name, "H264");
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("H265"), absl::nullopt).is_supported);
  EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H265")), nullptr);
  auto encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(dynamic_cast<VideoEncoderFallbackWrapper*>(encoder.get()), nullptr);
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
}

}  // namespace
}  // namespace orvan::internal
