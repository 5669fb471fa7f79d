// The local video source: what it makes of SDK frames (conversion, the
// downscale to the encode limit) and the times it stamps them with.
#include "rtc/orvan_video_track_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/video_sink_interface.h"
#include "internal/video_frame.h"
#include "platform/bgra_to_i420.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"

namespace orvan {
namespace {

// Sinks are added through the interface, as libwebrtc does.
webrtc::VideoTrackSourceInterface& Sinks(OrvanVideoTrackSource& source) { return source; }

class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  struct Seen {
    int width;
    int height;
    int64_t captureUs;
    int64_t ntpMs;
    int centreY;
    const webrtc::VideoFrameBuffer* buffer;
  };
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const auto i420 = frame.video_frame_buffer()->ToI420();
    const int centre = i420->DataY()[(i420->height() / 2) * i420->StrideY() + i420->width() / 2];
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({frame.width(), frame.height(), frame.timestamp_us(), frame.ntp_time_ms(),
                     centre, frame.video_frame_buffer().get()});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

std::shared_ptr<IVideoFrame> SolidBgra(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return VideoFrameFactory::createBGRAFrame(pixels.data(), width, height, width * 4, 0, 0,
                                            pixels.size());
}

struct FitCase {
  int width, height, maxWidth, maxHeight, expectWidth, expectHeight;
};

TEST(OrvanVideoTrackSourceTest, FramesAboveTheEncodeLimitShrinkToEvenSidesKeepingTheirAspect) {
  const FitCase cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {3840, 2160, 1920, 1080, 1920, 1080},
      {1000, 3000, 1280, 720, 240, 720},  // only the height is over
      {1280, 720, 1920, 1080, 1280, 720},  // fits: untouched
      {1919, 1081, 0, 0, 1919, 1081},      // no limit
      {1920, 1080, 0, 720, 1920, 1080},    // half a limit is none
      {4000, 2, 1280, 720, 1280, 2},       // a side never drops below 2
      {1366, 768, 1280, 720, 1280, 720},
  };
  for (const FitCase& c : cases) {
    const auto [w, h] =
        internal::FitWithinEncodeLimit(c.width, c.height, c.maxWidth, c.maxHeight);
    EXPECT_EQ(w, c.expectWidth) << c.width << "x" << c.height << " in " << c.maxWidth << "x"
                                << c.maxHeight;
    EXPECT_EQ(h, c.expectHeight) << c.width << "x" << c.height << " in " << c.maxWidth << "x"
                                 << c.maxHeight;
  }
}

TEST(OrvanVideoTrackSourceTest, ABgraScreenFrameIsConvertedAndScaledToTheLimitWithItsPicture) {
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  RecordingSink sink;
  Sinks(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source->setMaxEncodeResolution(1280, 720);

  source->deliverFrame(SolidBgra(1920, 1080, 255, 255, 255));  // white
  source->deliverFrame(SolidBgra(640, 360, 0, 0, 0));          // black, fits
  source->deliverFrame(std::shared_ptr<IVideoFrame>());

  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].width, 1280);
  EXPECT_EQ(seen[0].height, 720);
  EXPECT_GE(seen[0].centreY, 230);  // video-range white
  EXPECT_EQ(seen[1].width, 640);
  EXPECT_LE(seen[1].centreY, 20);
  EXPECT_EQ(source->lastFrameSize(), std::make_pair(640, 360));
  EXPECT_EQ(source->scaledFrameCount(), 1);
  EXPECT_EQ(source->droppedFrameCount(), 1);
  Sinks(*source).RemoveSink(&sink);
}

// The screen capturer's frames already hold a libwebrtc buffer: it goes on as
// it is, unless it must shrink to the limit.
TEST(OrvanVideoTrackSourceTest, CapturedFramesKeepTheirBufferWithoutACopy) {
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  RecordingSink sink;
  Sinks(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source->setMaxEncodeResolution(1280, 720);
  const std::vector<uint8_t> white(static_cast<size_t>(1920) * 1080 * 4, 255);
  const auto fits = internal::BgraToI420Frame(white.data(), 640 * 4, 640, 360, 0);
  const auto tooLarge = internal::BgraToI420Frame(white.data(), 1920 * 4, 1920, 1080, 0);
  ASSERT_NE(fits, nullptr);
  ASSERT_NE(tooLarge, nullptr);
  source->deliverFrame(fits);
  source->deliverFrame(tooLarge);

  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto& lent = dynamic_cast<const I420BufferVideoFrame&>(*fits);
  EXPECT_EQ(seen[0].buffer, lent.buffer().get());
  EXPECT_GE(seen[0].centreY, 230);
  EXPECT_EQ(seen[1].width, 1280);
  EXPECT_NE(seen[1].buffer, dynamic_cast<const I420BufferVideoFrame&>(*tooLarge).buffer().get());
  EXPECT_GE(seen[1].centreY, 230);
  Sinks(*source).RemoveSink(&sink);
}

TEST(OrvanVideoTrackSourceTest, TwoProducersGetStrictlyIncreasingCaptureAndNtpTimes) {
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  RecordingSink sink;
  Sinks(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  const auto frame = SolidBgra(16, 16, 10, 20, 30);
  constexpr int kFramesEach = 400;
  auto feed = [&] {
    for (int i = 0; i < kFramesEach; ++i) source->deliverFrame(frame);
  };
  std::thread camera(feed);
  std::thread screen(feed);
  camera.join();
  screen.join();

  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u * kFramesEach);
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i].captureUs, seen[i - 1].captureUs) << "frame " << i;
    ASSERT_GT(seen[i].ntpMs, seen[i - 1].ntpMs) << "frame " << i;
  }
  Sinks(*source).RemoveSink(&sink);
}

TEST(OrvanVideoTrackSourceTest, AKeptPictureGoesAgainToASinkThatCameAfterItWhileFresh) {
  const std::vector<uint8_t> grey(static_cast<size_t>(64) * 36 * 4, 128);
  const std::vector<uint8_t> white(grey.size(), 255);
  const auto first = internal::BgraToI420Frame(grey.data(), 64 * 4, 64, 36, 0);
  const auto last = internal::BgraToI420Frame(white.data(), 64 * 4, 64, 36, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  const auto* lastBuffer = dynamic_cast<const I420BufferVideoFrame&>(*last).buffer().get();
  constexpr int64_t kFresh = 60'000'000;

  // Nothing is kept unless asked, nor after the keeping ends.
  auto plain = rtc::make_ref_counted<OrvanVideoTrackSource>();
  plain->deliverFrame(last);
  EXPECT_FALSE(plain->repeatLastFrame(kFresh));
  plain->keepLastFrame(true);
  plain->deliverFrame(last);
  plain->keepLastFrame(false);
  EXPECT_FALSE(plain->repeatLastFrame(kFresh));

  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  source->keepLastFrame(true);
  // Handed on before any sink (a sender's stream) was there.
  source->deliverFrame(first);
  source->deliverFrame(last);
  RecordingSink sink;
  Sinks(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  ASSERT_TRUE(source->repeatLastFrame(kFresh));
  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].buffer, lastBuffer);
  EXPECT_GE(seen[0].centreY, 230);
  // A picture older than asked for (a stopped camera's) stays put.
  EXPECT_FALSE(source->repeatLastFrame(-1));
  source->deliverFrame(first);
  ASSERT_EQ(sink.seen().size(), 2u);
  EXPECT_GT(sink.seen()[1].captureUs, seen[0].captureUs);
  Sinks(*source).RemoveSink(&sink);
}

}  // namespace
}  // namespace orvan
