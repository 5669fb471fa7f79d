// The libwebrtc adapter of the platform decoder: return codes, native frames
// named by their own RTP timestamps, and libwebrtc's software fallback.
#include "streaming/webrtc_hw_video_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "decoder/decoder_test_streams.h"
#include "internal/sdk_runtime.h"
#include "internal/video_frame.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/decompression_session.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "streaming/video_decoder_factory.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using internal::WebRtcHwVideoDecoder;

constexpr double kMinPsnr = 30.0;

webrtc::EncodedImage ImageOf(const std::vector<uint8_t>& unit, uint32_t rtpTimestamp, bool key) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()));
  image.SetTimestamp(rtpTimestamp);
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

webrtc::VideoDecoder::Settings SettingsFor(int width, int height) {
  webrtc::VideoDecoder::Settings settings;
  settings.set_max_render_resolution({width, height});
  settings.set_codec_type(webrtc::kVideoCodecH264);
  return settings;
}

// Decoded frames as libwebrtc receives them.
class DecodedImages : public webrtc::DecodedImageCallback {
 public:
  struct Output {
    uint32_t rtpTimestamp = 0;
    std::shared_ptr<IVideoFrame> frame;  // from a native buffer; else an I420 copy
    bool native = false;
  };

  int32_t Decoded(webrtc::VideoFrame& image) override {
    Output decoded;
    decoded.rtpTimestamp = image.timestamp();
    auto buffer = image.video_frame_buffer();
    if (auto* native = dynamic_cast<internal::OrvanNativeFrameBuffer*>(buffer.get())) {
      decoded.native = true;
      decoded.frame = native->frame();
    } else {
      auto i420 = buffer->ToI420();
      decoded.frame = VideoFrameFactory::createI420Frame(i420->width(), i420->height(), i420->DataY(), i420->StrideY(),
                                                         i420->DataU(), i420->StrideU(), i420->DataV(),
                                                         i420->StrideV(), 0, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    images_.push_back(std::move(decoded));
    return 0;
  }

  std::vector<Output> images() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_;
  }
  size_t count() const { return images().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Output> images_;
};

class WebRtcHwVideoDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyFrames_ = new EncodedStream(EncodeStream({.frames = 8, .keyInterval = 1}));
  }
  static void TearDownTestSuite() { delete keyFrames_; }
  void TearDown() override {
    internal::SetDecompressionFaultHook(nullptr);
    internal::SdkRuntime::instance().setRemoteSoftwareDecoder(std::nullopt);
  }
  static EncodedStream* keyFrames_;
};

EncodedStream* WebRtcHwVideoDecoderTest::keyFrames_ = nullptr;

TEST_F(WebRtcHwVideoDecoderTest, RefusesImagesBeforeConfigureAndEmptyImages) {
  const EncodedStream& s = *keyFrames_;
  WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
  EXPECT_EQ(decoder.GetDecoderInfo().implementation_name, "OrvanHW");
  EXPECT_TRUE(decoder.GetDecoderInfo().is_hardware_accelerated);
  EXPECT_EQ(decoder.Decode(ImageOf(s.accessUnits[0], 0, true), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  LogCapture log;
  ASSERT_TRUE(decoder.Configure(SettingsFor(640, 480)));
  EXPECT_TRUE(log.contains("WebRtcHwVideoDecoder: configured (VideoToolbox HW), 640x480"));
  EXPECT_EQ(decoder.GetDecoderInfo().implementation_name, "VideoToolbox");
  EXPECT_STREQ(decoder.ImplementationName(), "VideoToolbox");
  EXPECT_EQ(decoder.Decode(webrtc::EncodedImage(), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(decoder.Decode(ImageOf({}, 0, true), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(decoder.Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(decoder.Decode(ImageOf(s.accessUnits[0], 0, true), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST_F(WebRtcHwVideoDecoderTest, ConfigureFailsWhileSoftwareDecodingIsForced) {
  internal::SdkRuntime::instance().setRemoteSoftwareDecoder(true);
  LogCapture log;
  WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
  EXPECT_FALSE(decoder.Configure(SettingsFor(320, 240)));
  EXPECT_TRUE(log.contains("WebRtcHwVideoDecoder: HW decoder unavailable — software fallback will take over"));
  EXPECT_EQ(decoder.Decode(ImageOf(keyFrames_->accessUnits[0], 0, true), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

// Outputs are named by the timestamp each input carried, whatever the
// timestamps' order, with duplicates, and after inputs that give no output.
TEST_F(WebRtcHwVideoDecoderTest, EveryFrameCarriesTheTimestampOfItsOwnInput) {
  const EncodedStream& s = *keyFrames_;
  DecodedImages images;
  WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
  ASSERT_TRUE(decoder.Configure(SettingsFor(s.width, s.height)));
  decoder.RegisterDecodeCompleteCallback(&images);

  const std::vector<uint32_t> timestamps = {9000, 3000, 6000, 6000, 1000, 90000, 4500, 4294967295u};
  const std::vector<uint8_t> noStartCode = {0x65, 0x88, 0x84, 0x00};
  std::vector<uint8_t> halfPicture(s.accessUnits[0].begin(), s.accessUnits[0].begin() + s.accessUnits[0].size() / 2);
  std::multimap<uint32_t, int> pictureOf;
  int laterErrors = 0;
  for (size_t i = 0; i < s.accessUnits.size(); ++i) {
    const int32_t result = decoder.Decode(ImageOf(s.accessUnits[i], timestamps[i], true), false, 0);
    if (i > 4 && result == WEBRTC_VIDEO_CODEC_ERROR) {
      // The damaged picture's failure, reported by a later call (the unit
      // itself is still decoded).
      ++laterErrors;
    } else {
      ASSERT_EQ(result, WEBRTC_VIDEO_CODEC_OK) << i;
    }
    // One picture at a time: a late consumer would be handed only the newest.
    ASSERT_TRUE(WaitUntil([&] { return images.count() >= i + 1; })) << i;
    pictureOf.emplace(timestamps[i], static_cast<int>(i));
    if (i == 2) {
      // Refused before decoding: its timestamp is taken back.
      EXPECT_EQ(decoder.Decode(ImageOf(noStartCode, 7777, true), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    }
    if (i == 4) {
      // Accepted, but the damaged picture never comes out.
      EXPECT_EQ(decoder.Decode(ImageOf(halfPicture, 8888, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
    }
  }
  EXPECT_LE(laterErrors, 1);
  ASSERT_TRUE(WaitUntil([&] { return images.count() >= s.accessUnits.size(); }));
  decoder.Release();
  const auto decoded = images.images();
  ASSERT_EQ(decoded.size(), s.accessUnits.size());
  for (const auto& image : decoded) {
    ASSERT_TRUE(image.native);
    EXPECT_EQ(image.frame->width(), s.width);
    EXPECT_EQ(image.frame->height(), s.height);
    auto [first, last] = pictureOf.equal_range(image.rtpTimestamp);
    ASSERT_NE(first, last) << "unknown timestamp " << image.rtpTimestamp;
    bool shown = false;
    for (auto it = first; it != last; ++it) shown |= LumaPsnr(s.pictures[it->second], *image.frame) >= kMinPsnr;
    EXPECT_TRUE(shown) << "timestamp " << image.rtpTimestamp << " shows another picture";
  }
}

// A picture that fails on the output thread after Decode returned makes a
// later Decode fail, so that libwebrtc asks for a key frame.
TEST_F(WebRtcHwVideoDecoderTest, AsynchronousFailureFailsTheNextDecode) {
  const EncodedStream& s = *keyFrames_;
  DecodedImages images;
  WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
  ASSERT_TRUE(decoder.Configure(SettingsFor(s.width, s.height)));
  decoder.RegisterDecodeCompleteCallback(&images);
  ASSERT_EQ(decoder.Decode(ImageOf(s.accessUnits[0], 3000, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  std::vector<uint8_t> halfPicture(s.accessUnits[1].begin(), s.accessUnits[1].begin() + s.accessUnits[1].size() / 2);
  ASSERT_EQ(decoder.Decode(ImageOf(halfPicture, 6000, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  // Output is in order: once the next unit's picture is out, the failure is known.
  const int32_t first = decoder.Decode(ImageOf(s.accessUnits[2], 9000, true), false, 0);
  ASSERT_TRUE(WaitUntil([&] { return images.count() >= 2; }));
  const int32_t second = decoder.Decode(ImageOf(s.accessUnits[3], 12000, true), false, 0);
  EXPECT_EQ((first == WEBRTC_VIDEO_CODEC_ERROR) + (second == WEBRTC_VIDEO_CODEC_ERROR), 1) << first << " " << second;
  EXPECT_EQ((first == WEBRTC_VIDEO_CODEC_OK) + (second == WEBRTC_VIDEO_CODEC_OK), 1) << first << " " << second;
  ASSERT_TRUE(WaitUntil([&] { return images.count() >= 3; }));
  EXPECT_EQ(decoder.Decode(ImageOf(s.accessUnits[4], 15000, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  decoder.Release();
}

TEST_F(WebRtcHwVideoDecoderTest, PendingTimestampsStayBoundedWhenNothingIsDelivered) {
  const EncodedStream& s = *keyFrames_;
  WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
  ASSERT_TRUE(decoder.Configure(SettingsFor(s.width, s.height)));
  for (uint32_t i = 0; i < 13; ++i) {
    ASSERT_EQ(decoder.Decode(ImageOf(s.accessUnits[i % s.accessUnits.size()], i * 3000, true), false, 0),
              WEBRTC_VIDEO_CODEC_OK);
  }
  EXPECT_EQ(decoder.pendingTimestampCount(), WebRtcHwVideoDecoder::kMaxPendingTimestamps);
  decoder.Release();
  EXPECT_EQ(decoder.pendingTimestampCount(), 0u);
}

// libwebrtc's wrapper stays with the platform decoder through failed delta
// frames and fewer than four failed key frames, then decodes in software.
TEST_F(WebRtcHwVideoDecoderTest, LibwebrtcSwitchesToSoftwareAfterFourFailedKeyFrames) {
  const EncodedStream& s = *keyFrames_;
  auto factory = internal::CreatePlatformVideoDecoderFactory({"H264"});
  std::unique_ptr<webrtc::VideoDecoder> decoder = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->Configure(SettingsFor(s.width, s.height)));
  DecodedImages images;
  decoder->RegisterDecodeCompleteCallback(&images);
  internal::SetDecompressionFaultHook(
      [](const internal::VideoFormatDescription&) { return internal::kVTVideoDecoderMalfunctionErr; });

  const std::vector<bool> keys = {true, false, true, false, true};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(decoder->Decode(ImageOf(s.accessUnits[i], i * 3000, keys[i]), false, 0), WEBRTC_VIDEO_CODEC_ERROR) << i;
    EXPECT_EQ(decoder->GetDecoderInfo().implementation_name, "VideoToolbox") << i;
  }
  EXPECT_EQ(decoder->Decode(ImageOf(s.accessUnits[5], 5 * 3000, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_NE(decoder->GetDecoderInfo().implementation_name.find("FFmpeg"), std::string::npos)
      << decoder->GetDecoderInfo().implementation_name;
  EXPECT_FALSE(decoder->GetDecoderInfo().is_hardware_accelerated);
  ASSERT_EQ(images.count(), 1u);
  const auto decoded = images.images();
  EXPECT_FALSE(decoded[0].native);
  EXPECT_EQ(decoded[0].rtpTimestamp, 5u * 3000);
  EXPECT_GE(LumaPsnr(s.pictures[5], *decoded[0].frame), kMinPsnr);
  decoder->Release();
}

}  // namespace
}  // namespace orvan::test
