// The libwebrtc adapter over a scripted core: settings it builds, rate
// hysteresis and frame-rate bands, error mapping, encoded-image fields, the
// output buffer pool, and the encoded-frame records and buffers.
#include <gtest/gtest.h>

#include <memory>

#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "encoder/encoded_frame.h"
#include "encoder/encoder_test_doubles.h"
#include "encoder/video_encoder_impl.h"
#include "encoder/video_test_util.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "support/log_capture.h"

namespace orvan::internal {
namespace {

using Record = test::ScriptedCore::Record;

webrtc::VideoCodec Codec(int width, int height, webrtc::VideoCodecType type = webrtc::kVideoCodecH264) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.maxBitrate = 5000;
  if (type == webrtc::kVideoCodecH264) codec.H264()->keyFrameInterval = 90;
  return codec;
}

const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

webrtc::VideoEncoder::RateControlParameters Rates(uint32_t bps, double fps, int64_t bandwidth = -1) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, bps);
  return webrtc::VideoEncoder::RateControlParameters(
      allocation, fps, webrtc::DataRate::BitsPerSec(bandwidth < 0 ? bps : bandwidth));
}

class VideoEncoderImplTest : public ::testing::Test {
 protected:
  void make(std::function<void(test::ScriptedCore&)> script = nullptr) {
    auto core = std::make_unique<test::ScriptedCore>(record_);
    core_ = core.get();
    if (script) script(*core);
    encoder_ = std::make_unique<VideoEncoderImpl>(cricket::VideoCodec("H264"), std::move(core), 0, 7);
    encoder_->RegisterEncodeCompleteCallback(&sink_);
  }
  int32_t encode(webrtc::VideoFrameType type = webrtc::VideoFrameType::kVideoFrameDelta) {
    const std::vector<webrtc::VideoFrameType> types{type};
    return encoder_->Encode(test::MakeFrame(webrtc::I420Buffer::Create(64, 64), 90000), &types);
  }

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  test::ScriptedCore* core_ = nullptr;
  std::unique_ptr<VideoEncoderImpl> encoder_;
  test::CollectingCallback sink_;
};

TEST_F(VideoEncoderImplTest, StartBitrateFollowsThePixelCount) {
  struct Case {
    int width, height;
    uint32_t start;
  };
  for (const Case& c : {Case{640, 480, 1600000}, Case{1280, 720, 4000000}, Case{1920, 1080, 8000000},
                        Case{2560, 1440, 16000000}, Case{3840, 2160, 30000000}}) {
    make();
    const webrtc::VideoCodec codec = Codec(c.width, c.height);
    ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    const VideoEncoderSetting& s = record_->inits.back();
    EXPECT_EQ(s.targetBitrate, c.start);
    EXPECT_EQ(s.maxBitrate, c.start * 3 / 2);
    EXPECT_EQ(s.frameRate, 30u);
    EXPECT_EQ(s.keyFrameInterval, 90);
    EXPECT_EQ(s.maxPayloadSize, 1200u);
    EXPECT_EQ(s.adapterId, 7u);
    EXPECT_EQ(s.codec, VideoCodec::kH264);
  }
  make();
  const webrtc::VideoCodec hevc = Codec(640, 480, webrtc::kVideoCodecH265);
  ASSERT_EQ(encoder_->InitEncode(&hevc, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(record_->inits.back().codec, VideoCodec::kH265);
  EXPECT_EQ(record_->inits.back().keyFrameInterval, 0);
}

TEST_F(VideoEncoderImplTest, InitEncodeRefusesBadSettingsAndMapsCoreFailures) {
  make();
  webrtc::VideoCodec zero = Codec(0, 480);
  EXPECT_EQ(encoder_->InitEncode(&zero, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder_->InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  const webrtc::VideoCodec codec = Codec(640, 480);
  core_->initResult = MakeEncoderError(EncoderError::kNeedsReset);
  EXPECT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE);
  core_->initResult = MakeEncoderError(EncoderError::kHardwareError);
  EXPECT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST_F(VideoEncoderImplTest, RateUpdatesPassHysteresisAndFrameRateBands) {
  make();
  const webrtc::VideoCodec codec = Codec(640, 480);
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  struct Step {
    uint32_t bps;
    double fps;
    bool sent;
    uint32_t coreFps;
  };
  // The first update always goes; 30 fps lands in the band "32"; 31 fps and
  // a 10 % change stay put; 20 % below the last sent target goes; 50 fps
  // leaves the band.
  const Step steps[] = {{2000000, 30, true, 32}, {2200000, 31, false, 0}, {1600000, 31, true, 32},
                        {1600000, 35, false, 0}, {1600000, 50, true, 52}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.bps << " @ " << s.fps);
    const size_t before = record_->rates.size();
    encoder_->SetRates(Rates(s.bps, s.fps));
    ASSERT_EQ(record_->rates.size(), before + (s.sent ? 1 : 0));
    if (s.sent) {
      EXPECT_EQ(record_->rates.back().targetBitrate, s.bps);
      EXPECT_EQ(record_->rates.back().frameRate, s.coreFps);
    }
  }
  const size_t before = record_->rates.size();
  encoder_->SetRates(Rates(800000, 0.5));
  encoder_->SetRates(Rates(0, 30));
  EXPECT_EQ(record_->rates.size(), before);
}

TEST_F(VideoEncoderImplTest, NetworkLimitedWhenBandwidthIsBelowTheMaximumOrNoMaximumIsKnown) {
  make();
  webrtc::VideoCodec codec = Codec(640, 480);  // maximum 5000 kbps
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encoder_->SetRates(Rates(2000000, 30, 5000000));
  EXPECT_FALSE(record_->rates.back().networkLimited);
  encoder_->SetRates(Rates(2000000, 30, 4000000));  // flips: sent although nothing else moved
  EXPECT_TRUE(record_->rates.back().networkLimited);
  EXPECT_EQ(record_->rates.back().maxBitrate, 4000000u);

  make();
  codec.maxBitrate = 0;
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encoder_->SetRates(Rates(2000000, 30, 50000000));
  EXPECT_TRUE(record_->rates.back().networkLimited);
}

TEST_F(VideoEncoderImplTest, CoreErrorsMapToLibwebrtcCodes) {
  struct Case {
    std::error_code error;
    int32_t expected;
  };
  const Case cases[] = {
      {MakeEncoderError(EncoderError::kFrameDropped), WEBRTC_VIDEO_CODEC_OK},
      {MakeEncoderError(EncoderError::kFallbackToSoftware), WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE},
      {MakeEncoderError(EncoderError::kNeedsReset), WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE},
      {MakeEncoderError(EncoderError::kHardwareError), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE},
      {std::make_error_code(std::errc::io_error), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE},
  };
  for (const Case& c : cases) {
    make([&](test::ScriptedCore& core) { core.submitResults = {c.error}; });
    const webrtc::VideoCodec codec = Codec(64, 64);
    ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), c.expected) << c.error.message();
  }
}

TEST_F(VideoEncoderImplTest, EncodedImagesCarryScreenContentZeroPlayoutDelayAndH264Info) {
  make([](test::ScriptedCore& core) { core.outputKey = true; });
  const webrtc::VideoCodec codec = Codec(64, 64);
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encode(webrtc::VideoFrameType::kEmptyFrame), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(record_->submits, 0);
  EXPECT_EQ(encode(webrtc::VideoFrameType::kVideoFrameKey), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(record_->keyFrameRequests, 1);
  ASSERT_EQ(sink_.images.size(), 1u);
  const auto& image = sink_.images[0];
  EXPECT_TRUE(image.keyFrame);
  EXPECT_TRUE(image.idr);
  EXPECT_EQ(image.codecType, webrtc::kVideoCodecH264);
  EXPECT_EQ(image.rtpTimestamp, 90000u);
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.playoutMin, 0);
  EXPECT_EQ(image.playoutMax, 0);
  EXPECT_EQ(image.data, core_->output);
  EXPECT_EQ(encoder_->GetEncoderInfo().implementation_name, "ScriptedCore");
  EXPECT_TRUE(encoder_->GetEncoderInfo().supports_native_handle);
  EXPECT_EQ(encoder_->GetEncoderInfo().requested_resolution_alignment, 2);

  core_->output.clear();  // the core produced nothing for this frame
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(sink_.images.size(), 1u);
}

// Keeps the encoded data of every image alive, as a slow consumer would.
class HoldingCallback : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    held.push_back(image.GetEncodedData());
    return Result(Result::OK);
  }
  std::vector<rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>> held;
};

TEST_F(VideoEncoderImplTest, OutputPoolHoldsFiveBuffersThenLendsTemporaryOnes) {
  test::LogCapture log;
  make();
  HoldingCallback holder;
  encoder_->RegisterEncodeCompleteCallback(&holder);
  const webrtc::VideoCodec codec = Codec(64, 64);
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder_->outputPoolSizeForTesting(), 5u);
  EXPECT_EQ(log.count("VideoEncoderImpl: Output buffer pool exhausted, creating temporary buffer"), 1);
  holder.held.clear();  // released buffers are reused
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log.count("pool exhausted"), 1);
}

TEST_F(VideoEncoderImplTest, StatisticsLineEveryFiveSeconds) {
  test::LogCapture log;
  make();
  int64_t nowUs = 1000000;
  encoder_->setClockForTesting([&] { return nowUs; });
  const webrtc::VideoCodec codec = Codec(64, 64);
  ASSERT_EQ(encoder_->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    nowUs += 500000;
  }
  EXPECT_EQ(log.count("[EncStats] 5s ScriptedCore frames=11"), 0);
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);  // 5 s after the window's first frame
  EXPECT_EQ(log.count("[EncStats] 5s ScriptedCore frames=11 key=0 | KB"), 1);
  EXPECT_TRUE(log.contains("cap->encStart ms 0.00/0.00/0.00/0.00 | cap->encEnd ms 0.00/0.00/0.00/0.00"));
}

TEST(EncodedImageBufferTest, AppendGrowsAndKeepsThePayloadAtItsOffset) {
  auto buffer = EncodedImageBuffer::Create(64);
  buffer->SetOffset(8);
  std::vector<uint8_t> payload(40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
  buffer->Append(payload.data(), payload.size());
  std::vector<uint8_t> more(100, 0xEE);
  buffer->Append(more.data(), more.size());
  EXPECT_EQ(buffer->max_length(), 148u);
  EXPECT_EQ(buffer->size(), 140u);
  EXPECT_EQ(std::vector<uint8_t>(buffer->data(), buffer->data() + 40), payload);
  EXPECT_EQ(buffer->data()[139], 0xEE);

  buffer->SetSize(1000);  // never past the array
  EXPECT_EQ(buffer->size(), 140u);
  buffer->Realloc(32);
  EXPECT_EQ(buffer->size(), 0u);
  EXPECT_EQ(buffer->max_length(), 32u);
  buffer->SetSize(32);
  EXPECT_EQ(std::vector<uint8_t>(buffer->data(), buffer->data() + 32), std::vector<uint8_t>(32, 0));
}

TEST(EncodedRecordsTest, VideoTimesAndAudioCodecNames) {
  EXPECT_EQ(RtpTimestampToPtsUs(3000) - RtpTimestampToPtsUs(0), 33333);
  EXPECT_EQ(RtpTimestampToPtsUs(0xFFFFFFFFu), 47721858833);  // no 32-bit overflow
  EXPECT_STREQ(AudioCodecName(AudioCodecType::Opus), "Opus");
  EXPECT_STREQ(AudioCodecName(static_cast<AudioCodecType>(9)), "UNKNOWN");
  EncodedVideoFrame frame;
  frame.sps = {1, 2};
  EncodedVideoFrame copy = frame;
  copy.sps[0] = 9;
  EXPECT_EQ(frame.sps[0], 1);
}

}  // namespace
}  // namespace orvan::internal
