// The encoder core's session configuration, rate rules, key-frame requests,
// rebuilds and input paths, observed through a recording session.
#include <gtest/gtest.h>

#include <optional>

#include "api/video/i420_buffer.h"
#include "encoder/encoder_test_doubles.h"
#include "encoder/video_test_util.h"
#include "encoder/vt_video_encoder_core.h"
#include "internal/video_frame.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "platform/pixel_buffer_video_frame.h"
#include "support/log_capture.h"

namespace orvan::internal {
namespace {

using test::ScopedRecordingSessions;

VideoEncoderSetting Setting(int width, int height) {
  VideoEncoderSetting setting;
  setting.width = width;
  setting.height = height;
  setting.frameRate = 30;
  return setting;
}

VideoEncodeFrameInfo FrameInfo(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, uint32_t rtp = 0) {
  VideoEncodeFrameInfo info;
  info.width = buffer->width();
  info.height = buffer->height();
  info.rtpTimestamp = rtp;
  info.inputBuffer = std::move(buffer);
  info.outputBuffer = EncodedImageBuffer::Create(1024);
  return info;
}

std::error_code Submit(IVideoEncoderCore& core, rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  VideoEncodeFrameInfo info = FrameInfo(std::move(buffer));
  return core.SubmitFrame(info);
}

TEST(EncoderErrorTest, CategoryNamesItsCodes) {
  EXPECT_STREQ(GetEncoderErrorCategory().name(), "encoder");
  EXPECT_EQ(&GetEncoderErrorCategory(), &MakeEncoderError(EncoderError::kHardwareError).category());
  const std::pair<int, const char*> table[] = {
      {0, "Success"},          {1, "Encoder not initialized"}, {2, "Invalid parameter"},
      {3, "Out of memory"},    {4, "Hardware error"},          {5, "Unsupported format"},
      {6, "Frame dropped"},    {7, "Fallback to software"},    {8, "Encoder needs reset"},
      {9, "Unknown error"},    {-1, "Unknown error"}};
  for (const auto& [value, message] : table) EXPECT_EQ(GetEncoderErrorCategory().message(value), message);
}

TEST(VTVideoEncoderCoreTest, GopRuleSetsIntervalAndDuration) {
  struct Case {
    int32_t interval;
    std::optional<uint32_t> frameRate;
    int32_t expectedInterval;
    std::optional<double> expectedDuration;
    double expectedFps;
  };
  const Case cases[] = {
      {0, 30, 2147483647, std::nullopt, 30},       {-1, 30, 2147483647, std::nullopt, 30},
      {100000, 30, 2147483647, std::nullopt, 30},  {60, 30, 60, 2.0, 30},
      {60, 0u, 60, std::nullopt, 0},               {60, std::nullopt, 60, 2.0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << " fps " << c.frameRate.value_or(999));
    ScopedRecordingSessions sessions(false);
    VTVideoEncoderCore core;
    VideoEncoderSetting setting = Setting(320, 240);
    setting.keyFrameInterval = c.interval;
    setting.frameRate = c.frameRate;
    ASSERT_FALSE(core.Init(setting));
    const auto& log = sessions.log();
    EXPECT_EQ(log.valuesOf<int32_t>(CompressionProperty::kMaxKeyFrameInterval),
              std::vector<int32_t>{c.expectedInterval});
    const auto durations = log.valuesOf<double>(CompressionProperty::kMaxKeyFrameIntervalDuration);
    if (c.expectedDuration) {
      EXPECT_EQ(durations, std::vector<double>{*c.expectedDuration});
    } else {
      EXPECT_TRUE(durations.empty());
    }
    EXPECT_EQ(log.valuesOf<double>(CompressionProperty::kExpectedFrameRate), std::vector<double>{c.expectedFps});
    EXPECT_EQ(log.valuesOf<bool>(CompressionProperty::kAllowFrameReordering), std::vector<bool>{false});
    EXPECT_EQ(log.valuesOf<bool>(CompressionProperty::kRealTime), std::vector<bool>{true});
    EXPECT_EQ(log.valuesOf<YCbCrMatrix>(CompressionProperty::kYCbCrMatrix),
              std::vector<YCbCrMatrix>{YCbCrMatrix::kITU_R_709_2});
  }
}

TEST(VTVideoEncoderCoreTest, InitialBitrateDefaultsAndTheFifteenPercentRule) {
  test::LogCapture logLines;
  ScopedRecordingSessions sessions(false);
  VTVideoEncoderCore core;
  ASSERT_FALSE(core.Init(Setting(320, 240)));
  EXPECT_EQ(sessions.log().valuesOf<int32_t>(CompressionProperty::kAverageBitRate), std::vector<int32_t>{2000000});
  EXPECT_TRUE(logLines.contains("VTVideoEncoderCore: Bitrate set to 2000000 bps (max: 4000000)"));

  VideoEncoderSetting setting = Setting(320, 240);
  setting.targetBitrate = 4000000;
  ASSERT_FALSE(core.Init(setting));
  EXPECT_TRUE(logLines.contains("VTVideoEncoderCore: Bitrate set to 4000000 bps (max: 8000000)"));
  sessions.log().properties.clear();

  // Each step: the new target and whether it reaches the session.
  const std::pair<uint32_t, bool> steps[] = {
      {3500000, false},   // 12.5 % below 4 Mbps
      {3400000, true},    // 15 %
      {3400000, false},   // unchanged
      {50000000, true},   // large rates: no 32-bit overflow in the rule
      {100000000, true},
  };
  for (const auto& [target, applied] : steps) {
    SCOPED_TRACE(target);
    const size_t before = sessions.log().valuesOf<int32_t>(CompressionProperty::kAverageBitRate).size();
    core.SetRate(RateControl{target, target, 30, false});
    const auto after = sessions.log().valuesOf<int32_t>(CompressionProperty::kAverageBitRate);
    EXPECT_EQ(after.size(), before + (applied ? 1 : 0));
    if (applied) {
      EXPECT_EQ(core.currentBitrate(), target);
    }
  }
  core.SetRate(RateControl{100000000, 100000000, 15, false});
  EXPECT_EQ(core.currentFrameRate(), 15u);
  EXPECT_EQ(sessions.log().valuesOf<double>(CompressionProperty::kExpectedFrameRate), std::vector<double>{15.0});
}

TEST(VTVideoEncoderCoreTest, UnsupportedCodecAndSubmitBeforeInitAreRefused) {
  test::LogCapture logLines;
  VTVideoEncoderCore core;
  VideoEncoderSetting setting = Setting(320, 240);
  setting.codec = VideoCodec::kVP8;
  EXPECT_EQ(core.Init(setting), MakeEncoderError(EncoderError::kHardwareError));
  EXPECT_TRUE(logLines.contains("VTVideoEncoderCore: Unsupported codec type"));
  EXPECT_TRUE(logLines.contains("VTVideoEncoderCore: Failed to create compression session"));
  EXPECT_EQ(core.state(), 0);

  VideoEncodeFrameInfo info = FrameInfo(webrtc::I420Buffer::Create(320, 240));
  info.width = 0;  // no size change: the state decides
  EXPECT_EQ(core.SubmitFrame(info), MakeEncoderError(EncoderError::kNotInitialized));
}

TEST(VTVideoEncoderCoreTest, KeyFrameRequestForcesExactlyTheNextFrame) {
  ScopedRecordingSessions sessions(false);
  VTVideoEncoderCore core;
  ASSERT_FALSE(core.Init(Setting(64, 64)));
  auto buffer = webrtc::I420Buffer::Create(64, 64);
  webrtc::I420Buffer::SetBlack(buffer.get());
  for (int i = 0; i < 4; ++i) {
    if (i == 1) core.RequestKeyFrame();
    VideoEncodeFrameInfo info = FrameInfo(buffer, i * 3000);
    if (i == 3) info.frameType = kFrameTypeKey;  // libwebrtc's own key-frame ask
    ASSERT_FALSE(core.SubmitFrame(info));
  }
  EXPECT_EQ(sessions.log().forcedKeyFrames, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(core.state(), 2);
}

TEST(VTVideoEncoderCoreTest, NewFrameSizeRebuildsTheSessionButZeroSizesDoNot) {
  ScopedRecordingSessions sessions(false);
  VTVideoEncoderCore core;
  ASSERT_FALSE(core.Init(Setting(64, 64)));
  ASSERT_FALSE(Submit(core, webrtc::I420Buffer::Create(64, 64)));
  EXPECT_EQ(sessions.log().sessionsCreated, 1);

  VideoEncodeFrameInfo resized = FrameInfo(webrtc::I420Buffer::Create(96, 48));
  ASSERT_FALSE(core.SubmitFrame(resized));
  EXPECT_EQ(sessions.log().sessionsCreated, 2);
  EXPECT_EQ(sessions.log().inputSizes.back(), std::make_pair(96, 48));

  VideoEncodeFrameInfo zero = FrameInfo(webrtc::I420Buffer::Create(96, 48));
  zero.width = 0;
  ASSERT_FALSE(core.SubmitFrame(zero));
  EXPECT_EQ(sessions.log().sessionsCreated, 2);
}

TEST(VTVideoEncoderCoreTest, EncodeWithNothingQueuedLeavesTheOutputAlone) {
  ScopedRecordingSessions sessions(false);  // recording sessions produce no output
  VTVideoEncoderCore core;
  ASSERT_FALSE(core.Init(Setting(64, 64)));
  VideoEncodeFrameInfo info = FrameInfo(webrtc::I420Buffer::Create(64, 64));
  const uint8_t marker[3] = {9, 9, 9};
  info.outputBuffer->Append(marker, 3);
  info.frameType = 0;
  ASSERT_FALSE(core.SubmitFrame(info));
  EXPECT_FALSE(core.Encode(info));
  EXPECT_EQ(info.outputBuffer->size(), 3u);
  EXPECT_EQ(info.frameType, 0);
}

TEST(VTVideoEncoderCoreTest, InputReachesTheSessionWithoutCopiesWherePossible) {
  ScopedRecordingSessions sessions(false);
  VTVideoEncoderCore core;
  ASSERT_FALSE(core.Init(Setting(64, 48)));
  const auto& log = sessions.log();

  // A pixel buffer of the session size goes in as it is (here BGRA).
  PixelBufferRef exact;
  ASSERT_EQ(PixelBuffer::Create(64, 48, kPixelFormatBGRA, exact), kPixelBufferSuccess);
  ASSERT_FALSE(Submit(core, orvan::WrapCVPixelBufferAsWebRTCBuffer(exact.get(), 0, 0)));
  EXPECT_EQ(log.inputFormats.back(), kPixelFormatBGRA);

  // A larger pixel buffer reported at the session size is scaled into a pool buffer.
  PixelBufferRef large;
  ASSERT_EQ(PixelBuffer::Create(128, 96, kPixelFormat420v, large), kPixelBufferSuccess);
  ASSERT_FALSE(Submit(core, orvan::WrapCVPixelBufferAsWebRTCBuffer(large.get(), 64, 48)));
  EXPECT_EQ(log.inputFormats.back(), kPixelFormat420v);
  EXPECT_EQ(log.inputSizes.back(), std::make_pair(64, 48));

  // Memory frames are copied; a native buffer that is no pixel buffer goes
  // through its own I420 form.
  ASSERT_FALSE(Submit(core, test::MovingPattern(64, 48, 1)));
  std::vector<uint8_t> y(64 * 48, 50), u(32 * 24, 128), v(32 * 24, 128);
  auto sdkFrame = VideoFrameFactory::createI420Frame(64, 48, y.data(), 64, u.data(), 32, v.data(), 32, 0, 0);
  ASSERT_FALSE(Submit(core, OrvanNativeFrameBuffer::Create(sdkFrame)));
  EXPECT_EQ(log.inputSizes.size(), 4u);

  // A native buffer without any I420 form is refused, not encoded as garbage.
  std::vector<uint8_t> rgba(64 * 48 * 4, 0);
  auto packed = VideoFrameFactory::createRGBAFrame(64, 48, rgba.data(), 256, 0, 0, 0);
  VideoEncodeFrameInfo refused = FrameInfo(OrvanNativeFrameBuffer::Create(packed));
  EXPECT_EQ(core.SubmitFrame(refused), MakeEncoderError(EncoderError::kInvalidParameter));
  EXPECT_EQ(log.inputSizes.size(), 4u);
}

TEST(VTVideoEncoderCoreTest, CopiedFramesKeepTheirPixels) {
  // Through a real session: an NV12 pool copy of an I420 frame decodes back
  // to the same picture.
  VTVideoEncoderCore core;
  VideoEncoderSetting setting = Setting(320, 240);
  setting.targetBitrate = 3000000;
  ASSERT_FALSE(core.Init(setting));
  auto source = test::MovingPattern(320, 240, 3);
  VideoEncodeFrameInfo info = FrameInfo(source, 9000);
  ASSERT_FALSE(core.SubmitFrame(info));
  ASSERT_FALSE(core.Encode(info));
  ASSERT_GT(info.outputBuffer->size(), 0u);
  EXPECT_EQ(info.frameType, kFrameTypeKey);
  test::AvDecoder decoder(false);
  auto decoded = decoder.decode(info.outputBuffer->data(), info.outputBuffer->size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_GT(test::LumaPsnr(*source, *decoded), 30.0);
}

}  // namespace
}  // namespace orvan::internal
