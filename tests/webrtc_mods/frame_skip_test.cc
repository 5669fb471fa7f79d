// The video encoder's frame skipping fed by hand: frames go straight into the
// encoder's frame callback on its own queue with post times from a simulated
// clock, and a counting encoder shows which ones were handed on. Runs against
// a libwebrtc with our frame-skip change; skips without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "internal/webrtc_mods.h"
#include "rtc_base/event.h"
#include "system_wrappers/include/clock.h"
#include "video/adaptation/overuse_frame_detector.h"
#include "video/frame_cadence_adapter.h"
#include "video/video_stream_encoder.h"
#include "webrtc_mods/held_task_queue.h"

namespace orvan::test {
namespace {

using webrtc::DataRate;
using webrtc::VideoFrameType;

std::string MissingMod() {
  return internal::HasWebRtcMod("frame-skip") ? "" : "the linked libwebrtc lacks our 'frame-skip' change";
}

class NoTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view) const override { return ""; }
};

// Records the frame types of every frame it is asked to encode; encodes
// nothing.
class CountingEncoder : public webrtc::VideoEncoder {
 public:
  explicit CountingEncoder(std::vector<bool>* keyFrames) : keyFrames_(keyFrames) {}
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<VideoFrameType>* types) override {
    keyFrames_->push_back(types && !types->empty() && (*types)[0] == VideoFrameType::kVideoFrameKey);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

 private:
  std::vector<bool>* keyFrames_;
};

class CountingEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {webrtc::SdpVideoFormat("VP8")}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<CountingEncoder>(&keyFrames);
  }
  std::vector<bool> keyFrames;  // one entry per frame encoded, on the encoder queue
};

class DropCounter : public webrtc::VideoStreamEncoderObserver {
 public:
  void OnEncodedFrameTimeMeasured(int, int) override {}
  void OnIncomingFrame(int, int) override {}
  void OnSendEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {}
  void OnEncoderImplementationChanged(const std::string&) override {}
  void OnFrameDropped(DropReason reason) override {
    if (reason == DropReason::kCongestionWindow) ++congestionDrops;
  }
  void OnEncoderReconfigured(const webrtc::VideoEncoderConfig&, const std::vector<webrtc::VideoStream>&) override {}
  void OnAdaptationChanged(webrtc::VideoAdaptationReason, const webrtc::VideoAdaptationCounters&,
                           const webrtc::VideoAdaptationCounters&) override {}
  void ClearAdaptationStats() override {}
  void UpdateAdaptationSettings(AdaptationSettings, AdaptationSettings) override {}
  void OnMinPixelLimitReached() override {}
  void OnInitialQualityResolutionAdaptDown() override {}
  void OnSuspendChange(bool) override {}
  int GetInputFrameRate() const override { return 30; }

  int congestionDrops = 0;
};

class NullSink : public webrtc::VideoStreamEncoderInterface::EncoderSink {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    return Result(Result::OK);
  }
  void OnEncoderConfigurationChanged(std::vector<webrtc::VideoStream>, bool, webrtc::VideoEncoderConfig::ContentType,
                                     int) override {}
  void OnBitrateAllocationUpdated(const webrtc::VideoBitrateAllocation&) override {}
  void OnVideoLayersAllocationUpdated(webrtc::VideoLayersAllocation) override {}
};

// Keeps the encoder's frame callback so the test can post frames itself.
class CapturingCadenceAdapter : public webrtc::FrameCadenceAdapterInterface {
 public:
  explicit CapturingCadenceAdapter(Callback** callback) : callback_(callback) {}
  void Initialize(Callback* callback) override { *callback_ = callback; }
  void SetZeroHertzModeEnabled(absl::optional<ZeroHertzModeParams>) override {}
  absl::optional<uint32_t> GetInputFrameRateFps() override { return 30; }
  void UpdateFrameRate() override {}
  void UpdateLayerQualityConvergence(size_t, bool) override {}
  void UpdateLayerStatus(size_t, bool) override {}
  void ProcessKeyFrameRequest() override {}
  void OnFrame(const webrtc::VideoFrame&) override {}

 private:
  Callback** callback_;
};

class OneStream : public webrtc::VideoEncoderConfig::VideoStreamFactoryInterface {
 public:
  std::vector<webrtc::VideoStream> CreateEncoderStreams(int width, int height,
                                                        const webrtc::VideoEncoderConfig&) override {
    webrtc::VideoStream stream;
    stream.width = width;
    stream.height = height;
    stream.max_framerate = 30;
    stream.min_bitrate_bps = 30'000;
    stream.target_bitrate_bps = 500'000;
    stream.max_bitrate_bps = 1'000'000;
    stream.max_qp = 56;
    return {stream};
  }
};

// A VP8 encoder at 1 Mbps fed 320x180 frames; `frame()` posts one at the
// simulated clock's time and says whether the encoder was asked to encode it.
struct EncoderRig {
  EncoderRig() : settings(webrtc::VideoEncoder::Capabilities(false)) {
    settings.encoder_factory = &encoders;
    settings.bitrate_allocator_factory = allocators.get();
    auto queue = taskQueues->CreateTaskQueue("encoder", webrtc::TaskQueueFactory::Priority::NORMAL);
    encoderQueue = queue.get();
    encoder = std::make_unique<webrtc::VideoStreamEncoder>(
        &clock, 1, &drops, settings, std::make_unique<webrtc::OveruseFrameDetector>(&drops, trials),
        std::make_unique<CapturingCadenceAdapter>(&callback), std::move(queue),
        webrtc::VideoStreamEncoder::BitrateAllocationCallbackType::kVideoBitrateAllocation, trials);
    encoder->SetSink(&sink, false);
    webrtc::VideoEncoderConfig config;
    config.codec_type = webrtc::kVideoCodecVP8;
    config.video_format = webrtc::SdpVideoFormat("VP8");
    config.number_of_streams = 1;
    config.simulcast_layers = std::vector<webrtc::VideoStream>(1);
    config.max_bitrate_bps = 1'000'000;
    config.frame_drop_enabled = false;
    config.video_stream_factory = rtc::make_ref_counted<OneStream>();
    encoder->ConfigureEncoder(std::move(config), 1200);
    rate(0.0);
  }
  ~EncoderRig() { encoder->Stop(); }

  // A bitrate update at 1 Mbps; a reduce ratio of 2 or more is the skip
  // signal.
  void rate(double cwndReduceRatio) {
    const DataRate bps = DataRate::BitsPerSec(1'000'000);
    encoder->OnBitrateUpdated(bps, bps, bps, 0, 50, cwndReduceRatio);
    flush();
  }
  bool frame() {
    const size_t before = encodedCount();
    const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                         .set_video_frame_buffer(webrtc::I420Buffer::Create(320, 180))
                                         .set_timestamp_us(clock.TimeInMicroseconds())
                                         .set_rotation(webrtc::kVideoRotation_0)
                                         .build();
    const webrtc::Timestamp postTime = clock.CurrentTime();
    encoderQueue->PostTask([this, frame, postTime] { callback->OnFrame(postTime, 1, frame); });
    flush();
    return encodedCount() > before;
  }
  void keyFrameRequest() {
    encoder->SendKeyFrame();
    flush();
  }
  size_t encodedCount() {
    flush();
    return encoders.keyFrames.size();
  }
  void flush() {
    rtc::Event done;
    encoderQueue->PostTask([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }

  HeldTaskQueue worker;  // stands for the worker thread's queue
  webrtc::SimulatedClock clock{webrtc::Timestamp::Seconds(1000)};
  NoTrials trials;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> allocators =
      webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
  CountingEncoderFactory encoders;
  DropCounter drops;
  NullSink sink;
  webrtc::VideoStreamEncoderSettings settings;
  webrtc::FrameCadenceAdapterInterface::Callback* callback = nullptr;
  webrtc::TaskQueueBase* encoderQueue = nullptr;
  std::unique_ptr<webrtc::VideoStreamEncoder> encoder;
};

// While skipping, a frame that arrives with a key frame pending is encoded
// even inside the 500 ms window, and the window starts again from it: with
// frames every 33 ms from 0, the key frame requested at 66 ms goes out at
// 66 ms and the next frame at 594 ms (not at 528 ms, 500 ms after the frame
// at 0). Every other frame counts as a congestion-window drop.
TEST(FrameSkip, AFrameWithAKeyFramePendingIsNeverSkippedAndRestartsTheWindow) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  EncoderRig rig;
  rig.rate(2.0);
  std::vector<int> encodedAtMs;
  for (int t = 0; t <= 700; t += 33) {
    if (t == 66) rig.keyFrameRequest();
    if (rig.frame()) encodedAtMs.push_back(t);
    rig.clock.AdvanceTimeMilliseconds(33);
  }
  EXPECT_EQ(encodedAtMs, (std::vector<int>{0, 66, 594}));
  EXPECT_EQ(rig.encoders.keyFrames, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(rig.drops.congestionDrops, 22 - 3);
}

}  // namespace
}  // namespace orvan::test
