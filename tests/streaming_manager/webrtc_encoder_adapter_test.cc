// The publishers' video encoder (orvan/video_encoder.h): the adapter's queue,
// pacing, key-frame cadence, deferred size and output, over a recording
// libwebrtc encoder; Annex-B output and the factory over the SDK's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "internal/video_frame.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "orvan/video_encoder.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_video_frame.h"
#include "streaming_manager/webrtc_encoder_adapter.h"
#include "support/run_command.h"

namespace orvan::internal {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xda};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};

// What the recording encoder saw.
struct EncoderLog {
  std::mutex mutex;
  std::condition_variable changed;
  webrtc::VideoCodec codec;
  int inits = 0;
  struct Frame {
    int64_t captureUs;
    uint32_t rtp;
    bool keyRequested;
    int width, height;
    bool native;  // a platform pixel buffer, handed on without a copy
  };
  std::vector<Frame> frames;
  std::vector<webrtc::VideoEncoder::RateControlParameters> rates;
  bool block = false;  // Encode waits while set
  int entered = 0;
  int encodesAfterRelease = 0;
  int failWith = WEBRTC_VIDEO_CODEC_OK;

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(); });
  }
};

// Encodes nothing: records the frame and answers with an access unit that
// has SPS and PPS in front of key frames, and no encoded size.
class RecordingEncoder : public webrtc::VideoEncoder {
 public:
  explicit RecordingEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->codec = *codec;
    ++log_->inits;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    released_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    const bool key = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    {
      std::unique_lock<std::mutex> lock(log_->mutex);
      if (released_) ++log_->encodesAfterRelease;
      ++log_->entered;
      log_->changed.notify_all();
      log_->changed.wait(lock, [&] { return !log_->block; });
      if (log_->failWith != WEBRTC_VIDEO_CODEC_OK) return log_->failWith;
      log_->frames.push_back({frame.timestamp_us(), frame.timestamp(), key, frame.width(), frame.height(),
                              frame.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kNative});
    }
    Bytes unit;
    if (key) {
      for (const Bytes* set : {&kSps, &kPps}) {
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), set->begin(), set->end());
      }
    }
    unit.insert(unit.end(), {0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84});
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()));
    image.SetTimestamp(frame.timestamp());
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    if (callback_) callback_->OnEncodedImage(image, &info);
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->changed.notify_all();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& parameters) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->rates.push_back(parameters);
  }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "RecordingH264";
    return info;
  }

 private:
  std::shared_ptr<EncoderLog> log_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool released_ = false;  // log_->mutex
};

class RecordingFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
  // H.264 is picked even where it is not listed first.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("VP8"), webrtc::SdpVideoFormat("H264")};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<RecordingEncoder>(log_);
  }

 private:
  std::shared_ptr<EncoderLog> log_;
};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<IVideoFrame> I420Frame(int width, int height, int64_t timestampNs = 0) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, width, height, timestampNs, 0);
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, 90);
  std::vector<uint8_t> uv(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), 128);
  frame->setDataY(y.data(), width);
  frame->setDataU(uv.data(), (width + 1) / 2);
  frame->setDataV(uv.data(), (width + 1) / 2);
  return frame;
}

VideoEncoderConfig Config(int width, int height, int fps = 30, int gop = 60) {
  VideoEncoderConfig config;
  config.width = width;
  config.height = height;
  config.frameRate = fps;
  config.gop = gop;
  return config;
}

class EncoderAdapterTest : public ::testing::Test {
 protected:
  EncoderAdapterTest()
      : log_(std::make_shared<EncoderLog>()),
        adapter_(std::make_unique<WebRTCEncoderAdapter>(std::make_unique<RecordingFactory>(log_))) {
    adapter_->setEncodedFrameCallback([this](const EncodedVideoFrame& frame) {
      std::lock_guard<std::mutex> lock(outMutex_);
      out_.push_back(frame);
    });
  }
  ~EncoderAdapterTest() override { adapter_->release(); }

  size_t encoded() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->frames.size();
  }
  std::vector<EncodedVideoFrame> out() {
    std::lock_guard<std::mutex> lock(outMutex_);
    return out_;
  }

  std::shared_ptr<EncoderLog> log_;
  std::unique_ptr<WebRTCEncoderAdapter> adapter_;
  std::mutex outMutex_;
  std::vector<EncodedVideoFrame> out_;
};

TEST_F(EncoderAdapterTest, FullQueueDropsTheOldestAndKeepsFive) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48)), 0);
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->block = true;
  }
  adapter_->onFrame(I420Frame(64, 48, 1000));  // taken by the worker, held in Encode
  ASSERT_TRUE(log_->waitFor([&] { return log_->entered == 1; }));
  const uint64_t dropsBefore = EncoderQueueDrops();
  for (int i = 1; i <= 6; ++i) adapter_->onFrame(I420Frame(64, 48, 1000 + i * 1000000));
  EXPECT_EQ(EncoderQueueDrops(), dropsBefore + 1);
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->block = false;
  }
  log_->changed.notify_all();
  ASSERT_TRUE(log_->waitFor([&] { return log_->frames.size() == 6; }));
  std::vector<int64_t> captured;
  for (const auto& frame : log_->frames) captured.push_back(frame.captureUs);
  // Frame 1 went; 2..6 were encoded in order after the held one.
  EXPECT_EQ(captured, (std::vector<int64_t>{1, 2001, 3001, 4001, 5001, 6001}));
}

// Frames the pacing gate let through: those encoded plus those the queue
// dropped after them.
TEST_F(EncoderAdapterTest, PacingHoldsAFastProducerToTheSetRate) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48)), 0);
  // No rate set: nothing is paced.
  const uint64_t drops0 = EncoderQueueDrops();
  for (int i = 0; i < 30; ++i) adapter_->onFrame(I420Frame(64, 48));
  ASSERT_TRUE(log_->waitFor([&] { return log_->frames.size() + (EncoderQueueDrops() - drops0) >= 30; }));
  EXPECT_EQ(encoded() + (EncoderQueueDrops() - drops0), 30u);

  ASSERT_EQ(adapter_->setFrameRate(15), 0);
  const size_t encoded0 = encoded();
  const uint64_t drops1 = EncoderQueueDrops();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_until(start + i * 1000ms / 60);
    adapter_->onFrame(I420Frame(64, 48));
  }
  const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(100ms);  // the worker empties the queue
  const double accepted = double(encoded() - encoded0 + (EncoderQueueDrops() - drops1));
  const double allowed = 1 + elapsedMs * 15 / 1000;  // the first frame opens the window
  EXPECT_GE(accepted, allowed - 2) << elapsedMs;
  EXPECT_LE(accepted, allowed + 1) << elapsedMs;
}

TEST_F(EncoderAdapterTest, IdleProducerRegainsAtMostOneSecondOfBurst) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48)), 0);
  ASSERT_EQ(adapter_->setFrameRate(10), 0);
  adapter_->onFrame(I420Frame(64, 48));
  ASSERT_TRUE(log_->waitFor([&] { return log_->frames.size() == 1; }));
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->block = true;  // count the burst at the gate: the queue keeps 5
  }
  const uint64_t drops0 = EncoderQueueDrops();
  for (int i = 0; i < 40; ++i) adapter_->onFrame(I420Frame(64, 48));
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->block = false;
  }
  log_->changed.notify_all();
  std::this_thread::sleep_for(100ms);
  const size_t accepted = encoded() - 1 + (EncoderQueueDrops() - drops0);
  // 1.5 s idle would allow 15: the window is moved up to leave one second's
  // worth (10) past the frame that moved it, and the frame due next.
  EXPECT_GE(accepted, 10u);
  EXPECT_LE(accepted, 12u);
}

TEST_F(EncoderAdapterTest, KeyFramesFollowTheGopAndRequests) {
  const struct {
    int gop;
    int interval;  // the libwebrtc encoder's key-frame interval
    std::vector<int> keys;
  } cases[] = {
      {60, 60, {0, 10, 60, 120}},
      {0, std::numeric_limits<int>::max(), {0, 10, 30, 60, 90, 120}},  // the adapter's own cadence of 30
      {-1, std::numeric_limits<int>::max(), {0, 10, 30, 60, 90, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gop);
    auto log = std::make_shared<EncoderLog>();
    WebRTCEncoderAdapter adapter(std::make_unique<RecordingFactory>(log));
    ASSERT_EQ(adapter.initialize(Config(64, 48, 30, c.gop)), 0);
    EXPECT_EQ(log->codec.codecType, webrtc::kVideoCodecH264);
    EXPECT_EQ(log->codec.H264()->keyFrameInterval, c.interval);
    EXPECT_EQ(log->codec.mode, webrtc::VideoCodecMode::kScreensharing);
    std::vector<int> keys;
    for (int i = 0; i < 130; ++i) {
      if (i == 10) adapter.requestKeyFrame();
      ASSERT_EQ(adapter.encode(I420Frame(64, 48)), 0);
    }
    for (size_t i = 0; i < log->frames.size(); ++i) {
      if (log->frames[i].keyRequested) keys.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(adapter.frameCount(), 130);
  }
}

TEST_F(EncoderAdapterTest, OutputIsStampedOnTheCaptureClockWithParameterSetsOnKeyFrames) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48, 30, 3)), 0);
  // Captured at 25 fps, whatever the configured 30.
  const int64_t start = SteadyNowNs();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(adapter_->encode(I420Frame(64, 48, start + i * 40'000'000LL)), 0);
  const std::vector<EncodedVideoFrame> frames = out();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const bool key = i % 3 == 0;
    EXPECT_EQ(frames[i].isKeyFrame, key);
    EXPECT_EQ(frames[i].sps, key ? kSps : Bytes{});
    EXPECT_EQ(frames[i].pps, key ? kPps : Bytes{});
    EXPECT_TRUE(frames[i].vps.empty());
    EXPECT_EQ(frames[i].codec, VideoCodecType::H264);
    // No encoded size reported: the configured one.
    EXPECT_EQ(frames[i].width, 64);
    EXPECT_EQ(frames[i].height, 48);
    EXPECT_EQ(log_->frames[i].rtp, 3600u * i);
    EXPECT_EQ(frames[i].ptsUs, RtpTimestampToPtsUs(static_cast<uint32_t>(3600 * i)));
    EXPECT_EQ(frames[i].dtsUs, frames[i].ptsUs);
    // The access unit as the encoder made it: parameter sets, then the slice.
    const Bytes slice = {0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84};
    EXPECT_EQ(frames[i].data.size(), key ? 8 + kSps.size() + kPps.size() + slice.size() : slice.size());
    EXPECT_TRUE(std::equal(slice.rbegin(), slice.rend(), frames[i].data.rbegin()));
  }
  EXPECT_EQ(frames[1].ptsUs - frames[0].ptsUs, 40000);
  EXPECT_EQ(adapter_->getName(), "RecordingH264");
  adapter_->flush();
  EXPECT_EQ(out().size(), 4u);
}

TEST_F(EncoderAdapterTest, DeferredEncoderTakesTheFirstFramesSizeOnlyWhenTheConfigGivesNone) {
  const struct {
    int configWidth, configHeight;
    int frameWidth, frameHeight;
    int width, height;
  } cases[] = {{0, 0, 320, 240, 320, 240}, {160, 120, 320, 240, 160, 120}, {-1, -1, 96, 64, 96, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.configWidth) + "x" + std::to_string(c.configHeight));
    auto log = std::make_shared<EncoderLog>();
    WebRTCEncoderAdapter adapter(std::make_unique<RecordingFactory>(log));
    ASSERT_EQ(adapter.initializeDeferred(Config(c.configWidth, c.configHeight)), 0);
    EXPECT_TRUE(adapter.isReady());
    EXPECT_FALSE(adapter.isInitialized());
    EXPECT_EQ(adapter.setBitrate(1000000), -1);  // nothing to set yet
    EXPECT_EQ(log->inits, 0);
    adapter.onFrame(I420Frame(c.frameWidth, c.frameHeight));
    ASSERT_TRUE(log->waitFor([&] { return log->frames.size() == 1; }));
    EXPECT_TRUE(adapter.isInitialized());
    EXPECT_EQ(log->inits, 1);
    EXPECT_EQ(log->codec.width, c.width);
    EXPECT_EQ(log->codec.height, c.height);
    EXPECT_EQ(log->frames[0].width, c.width);  // scaled to the encoder's size
    EXPECT_EQ(log->frames[0].height, c.height);
    EXPECT_EQ(adapter.getConfig().width, c.width);
    adapter.release();
    EXPECT_FALSE(adapter.isReady());
  }
}

// A pixel-buffer frame reaches the encoder as the buffer itself, at the
// encoder's size (the platform encoder scales it); memory frames are copied
// and scaled here.
TEST_F(EncoderAdapterTest, PixelBufferFramesReachTheEncoderWithoutACopy) {
  ASSERT_EQ(adapter_->initialize(Config(160, 120)), 0);
  PixelBufferRef buffer;
  ASSERT_EQ(PixelBuffer::Create(320, 240, kPixelFormat420v, buffer), kPixelBufferSuccess);
  const std::shared_ptr<IVideoFrame> frame = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
  ASSERT_TRUE(frame);
  ASSERT_EQ(adapter_->encode(frame), 0);
  ASSERT_EQ(adapter_->encode(I420Frame(320, 240)), 0);
  ASSERT_EQ(log_->frames.size(), 2u);
  EXPECT_TRUE(log_->frames[0].native);
  EXPECT_FALSE(log_->frames[1].native);
  for (const auto& recorded : log_->frames) {
    EXPECT_EQ(recorded.width, 160);
    EXPECT_EQ(recorded.height, 120);
  }
}

// The publisher releases an encoder while its producer may still hand it
// frames: no worker may outlive the release and encode on the freed encoder.
TEST_F(EncoderAdapterTest, ReleaseWhileFramesArriveLeavesNoEncodingBehind) {
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing.load()) adapter_->onFrame(I420Frame(32, 24));
  });
  for (int round = 0; round < 100; ++round) {
    if (round % 2 == 0) {
      ASSERT_EQ(adapter_->initialize(Config(32, 24)), 0);
    } else {
      ASSERT_EQ(adapter_->initializeDeferred(Config(0, 0)), 0);
    }
    std::this_thread::sleep_for(1ms);
    adapter_->release();
  }
  const size_t afterRelease = encoded();
  std::this_thread::sleep_for(50ms);
  producing.store(false);
  producer.join();
  EXPECT_EQ(encoded(), afterRelease);  // nothing encodes once released
  std::lock_guard<std::mutex> lock(log_->mutex);
  EXPECT_EQ(log_->encodesAfterRelease, 0);
  EXPECT_GT(log_->frames.size(), 0u);
}

TEST_F(EncoderAdapterTest, RatesReachTheEncoderBeforeTheNextFrame) {
  EXPECT_EQ(adapter_->setBitrate(800000), -1);
  EXPECT_EQ(adapter_->setFrameRate(20), -1);
  ASSERT_EQ(adapter_->initialize(Config(64, 48, 25)), 0);
  EXPECT_EQ(log_->codec.maxFramerate, 25u);
  EXPECT_EQ(log_->codec.startBitrate, 2500u);
  EXPECT_EQ(log_->codec.minBitrate, 500u);
  EXPECT_EQ(log_->codec.maxBitrate, 5000u);
  ASSERT_EQ(adapter_->setBitrate(800000), 0);
  const int64_t start = SteadyNowNs();
  ASSERT_EQ(adapter_->encode(I420Frame(64, 48, start)), 0);
  ASSERT_EQ(log_->rates.size(), 1u);
  EXPECT_EQ(log_->rates[0].bitrate.get_sum_bps(), 800000u);
  EXPECT_EQ(log_->rates[0].framerate_fps, 25.0);  // the configured rate until one is set
  ASSERT_EQ(adapter_->setFrameRate(20), 0);
  ASSERT_EQ(adapter_->encode(I420Frame(64, 48, start + 20'000'000)), 0);
  ASSERT_EQ(log_->rates.size(), 2u);
  EXPECT_EQ(log_->rates[1].bitrate.get_sum_bps(), 800000u);
  EXPECT_EQ(log_->rates[1].framerate_fps, 20.0);
  // The RTP clock follows the capture times, not either rate: 20 ms.
  EXPECT_EQ(log_->frames[1].rtp, 1800u);
}

// Capture times that do not move forward with the encoding clock (none
// given, or a source switch to another clock) give way to the time between
// encodes, so the stream time never stands still or leaps.
TEST_F(EncoderAdapterTest, StreamTimeFollowsCaptureTimesOnlyWhileTheyAreBelievable) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48, 30, 0)), 0);
  const int64_t start = SteadyNowNs();
  struct Step {
    int64_t captureNs;
    int64_t waitMs;  // before encoding
    int64_t minStepTicks, maxStepTicks;
  };
  const Step steps[] = {
      {start, 0, 0, 0},
      {start + 66'666'667, 0, 6000, 6000},               // 15 fps, encoded at once: capture time
      {0, 50, 50 * 90, 400 * 90},                         // none given: time since the last encode
      {start + 3'600'000'000'000LL, 30, 30 * 90, 300 * 90},  // another clock, an hour on
      {start + 3'600'040'000'000LL, 0, 3600, 3600},       // that clock from then on
      {start + 3'600'030'000'000LL, 20, 20 * 90, 300 * 90},  // backwards
  };
  uint32_t previous = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(steps[i].waitMs));
    ASSERT_EQ(adapter_->encode(I420Frame(64, 48, steps[i].captureNs)), 0);
    const uint32_t rtp = log_->frames.back().rtp;
    EXPECT_GE(int64_t{rtp - previous}, steps[i].minStepTicks);
    EXPECT_LE(int64_t{rtp - previous}, steps[i].maxStepTicks);
    previous = rtp;
  }
}

// The encoder plans each frame from the rate it is given: a source slower
// than configured has its own rate passed on (so it still gets the bit
// rate), never more than the rate set or configured.
TEST_F(EncoderAdapterTest, TheEncoderIsGivenTheRateTheSourceKeepsAtMostTheConfiguredOne) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48, 30, 0)), 0);
  const int64_t start = SteadyNowNs();
  int64_t at = start;
  auto feed = [&](int frames, int64_t intervalNs) {
    for (int i = 0; i < frames; ++i) ASSERT_EQ(adapter_->encode(I420Frame(64, 48, at += intervalNs)), 0);
  };
  auto lastRate = [&] {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->rates.empty() ? 0.0 : log_->rates.back().framerate_fps;
  };
  feed(30, 33'333'333);
  EXPECT_EQ(lastRate(), 0.0) << "the configured rate is kept";
  feed(12, 100'000'000);  // 10 fps from here
  EXPECT_EQ(lastRate(), 10.0);
  feed(40, 20'000'000);  // 50 fps: at most the configured 30
  EXPECT_EQ(lastRate(), 30.0);
  ASSERT_EQ(adapter_->setFrameRate(12), 0);
  feed(3, 20'000'000);
  EXPECT_EQ(lastRate(), 12.0);
}

// A publisher's adapter holds a faster producer to the configured rate
// before any rate is set; a plain one paces only once a rate is set.
TEST_F(EncoderAdapterTest, HeldToTheConfiguredRateAFastProducerIsPacedFromTheStart) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    auto log = std::make_shared<EncoderLog>();
    WebRTCEncoderAdapter adapter(std::make_unique<RecordingFactory>(log));
    if (held) adapter.holdToConfiguredRate();
    ASSERT_EQ(adapter.initializeDeferred(Config(64, 48, 10)), 0);
    const uint64_t drops0 = EncoderQueueDrops();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_until(begin + i * 1000ms / 30);
      adapter.onFrame(I420Frame(64, 48, SteadyNowNs()));
    }
    const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(100ms);
    const size_t accepted = [&] {
      std::lock_guard<std::mutex> lock(log->mutex);
      return log->frames.size();
    }() + (EncoderQueueDrops() - drops0);
    if (held) {
      const double allowed = 1 + elapsedMs * 10 / 1000;
      EXPECT_GE(double(accepted), allowed - 2) << elapsedMs;
      EXPECT_LE(double(accepted), allowed + 1) << elapsedMs;
    } else {
      EXPECT_EQ(accepted, 30u);
    }
    adapter.release();
  }
}

TEST_F(EncoderAdapterTest, FailedEncodeIsReportedToTheErrorCallback) {
  ASSERT_EQ(adapter_->initialize(Config(64, 48)), 0);
  int code = 0;
  std::string message;
  adapter_->setErrorCallback([&](int c, const std::string& m) {
    code = c;
    message = m;
  });
  log_->failWith = WEBRTC_VIDEO_CODEC_ERROR;
  EXPECT_EQ(adapter_->encode(I420Frame(64, 48)), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(code, WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(message, "Encode failed");
  EXPECT_EQ(adapter_->frameCount(), 0);
  EXPECT_EQ(adapter_->encode(nullptr), -1);
}

TEST(ExtractParameterSetsTest, FindsTheSetsInAnnexBAndLengthPrefixedUnits) {
  const Bytes vps = {0x40, 0x01, 0x0c}, hSps = {0x42, 0x01, 0x01}, hPps = {0x44, 0x01, 0xc1};
  auto annexB = [](std::initializer_list<Bytes> units, bool longCodes) {
    Bytes out;
    for (const Bytes& unit : units) {
      if (longCodes) out.push_back(0);
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  };
  auto prefixed = [](std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& unit : units) {
      const auto n = static_cast<uint32_t>(unit.size());
      out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  };
  const Bytes idr = {0x65, 0x88};
  const struct {
    const char* name;
    Bytes data;
    bool hevc, found;
    Bytes vps, sps, pps;
  } cases[] = {
      {"4-byte codes", annexB({kSps, kPps, idr}, true), false, true, {}, kSps, kPps},
      {"3-byte codes", annexB({kSps, kPps, idr}, false), false, true, {}, kSps, kPps},
      {"length-prefixed", prefixed({kSps, {}, kPps, idr}), false, true, {}, kSps, kPps},
      {"no PPS", annexB({kSps, idr}, true), false, false, {}, kSps, {}},
      {"HEVC", annexB({vps, hSps, hPps, {0x26, 0x01}}, true), true, true, vps, hSps, hPps},
      {"HEVC without VPS", annexB({hSps, hPps}, true), true, false, {}, hSps, hPps},
      {"length past the end", [&] {
         Bytes data = prefixed({kSps});
         data.insert(data.end(), {0, 0, 0, 50, 0x68});
         return data;
       }(), false, false, {}, kSps, {}},
      {"too short", {0, 0}, false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes foundVps, foundSps, foundPps;
    EXPECT_EQ(ExtractParameterSets(c.data.data(), c.data.size(), c.hevc, &foundVps, &foundSps, &foundPps), c.found);
    EXPECT_EQ(foundVps, c.vps);
    EXPECT_EQ(foundSps, c.sps);
    EXPECT_EQ(foundPps, c.pps);
  }
}

// The SDK's own H.264 encoder behind the public factory: Annex B out, SPS
// and PPS on key frames only.
TEST(VideoEncoderFactoryTest, MakesAnInitialisedH264EncoderWithAnnexBOutput) {
  VideoEncoderConfig config = Config(320, 240, 30, 5);
  config.bitrate = 600000;
  std::unique_ptr<IVideoEncoder> encoder = VideoEncoderFactory::create(EncoderType::Platform, config);
  ASSERT_TRUE(encoder);
  EXPECT_TRUE(encoder->isInitialized());
  EXPECT_TRUE(encoder->isReady());
  EXPECT_EQ(encoder->getType(), EncoderType::WebRTC);
  EXPECT_EQ(encoder->sinkName(), "WebRTCEncoderAdapter");
  std::mutex mutex;
  std::vector<EncodedVideoFrame> frames;
  encoder->setEncodedFrameCallback([&](const EncodedVideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
  });
  for (int i = 0; i < 12; ++i) ASSERT_EQ(encoder->encode(I420Frame(320, 240, int64_t{i} * 33333333)), 0);
  encoder->release();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(frames.size(), 10u);
  int keys = 0;
  for (const EncodedVideoFrame& frame : frames) {
    ASSERT_GE(frame.data.size(), 4u);
    const bool startCode = (frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 1) ||
                           (frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1);
    EXPECT_TRUE(startCode);
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    if (frame.isKeyFrame) {
      ++keys;
      ASSERT_FALSE(frame.sps.empty());
      ASSERT_FALSE(frame.pps.empty());
      EXPECT_EQ(frame.sps[0] & 0x1f, 7);
      EXPECT_EQ(frame.pps[0] & 0x1f, 8);
    } else {
      EXPECT_TRUE(frame.sps.empty());
      EXPECT_TRUE(frame.pps.empty());
    }
  }
  EXPECT_TRUE(frames[0].isKeyFrame);
  EXPECT_GE(keys, 2);  // frames 0, 5 and 10 were asked to be key frames
}

TEST(VideoEncoderFactoryTest, ReportsOneSoftwareH264Encoder) {
  const std::vector<EncoderCapability> encoders = VideoEncoderFactory::getAvailableEncoders();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].type, EncoderType::WebRTC);
  EXPECT_EQ(encoders[0].name, "OpenH264 (WebRTC)");
  EXPECT_EQ(encoders[0].codecs, std::vector<VideoCodecType>{VideoCodecType::H264});
  EXPECT_EQ(encoders[0].maxWidth, 4096);
  EXPECT_EQ(encoders[0].maxHeight, 4096);
  EXPECT_FALSE(encoders[0].hardware);
  EXPECT_FALSE(VideoEncoderFactory::isHardwareEncodingAvailable(VideoCodecType::H264));
  EXPECT_FALSE(VideoEncoderFactory::isHardwareEncodingAvailable(VideoCodecType::H265));
  for (int type = -1; type <= 8; ++type) {
    const bool available = type == 0 || type == 5 || type == 6;
    EXPECT_EQ(VideoEncoderFactory::isEncoderAvailable(static_cast<EncoderType>(type)), available) << type;
  }
}

// An application makes and drives both kinds of encoder through the public
// headers alone, with frames of its own.
TEST(PublicEncodersTest, AnApplicationDrivesTheEncodersThroughThePublicHeaders) {
  std::string output;
  const int rc = test::RunCommand(std::string("timeout -s KILL 60 ") + ORVAN_PUBLIC_ENCODERS + " 2>/dev/null", output);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("0 failed"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvan::internal
