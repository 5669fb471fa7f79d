// Two real peer connections over 127.0.0.1 whose factories are the SDK's
// video encoder factory and its decoder factory: the far side's sink gets the
// sender's picture, decoded by the platform decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "decoder/decoder_test_streams.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/video_frame.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "rtc_base/time_utils.h"
#include "streaming/video_decoder_factory.h"
#include "support/loopback_peers.h"
#include "support/sanitizers.h"

namespace orvan::test {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
// Frames the far side must show before the call counts as carrying video.
constexpr int kFramesToShow = 15;
// Luma PSNR of a frame that shows the sent picture (the encoder starts at a
// low bitrate).
constexpr double kMinPsnr = 28.0;

// Pushes the same test picture every 33 ms from its own thread.
class PictureSource : public webrtc::AdaptedVideoTrackSource {
 public:
  explicit PictureSource(const SourcePicture& picture) : picture_(picture) {}
  ~PictureSource() override { stop(); }

  void start() {
    running_ = true;
    feeder_ = std::thread([this] {
      while (running_) {
        auto buffer = webrtc::I420Buffer::Copy(picture_.width, picture_.height, picture_.y.data(), picture_.width,
                                               picture_.u.data(), (picture_.width + 1) / 2, picture_.v.data(),
                                               (picture_.width + 1) / 2);
        OnFrame(webrtc::VideoFrame::Builder()
                    .set_video_frame_buffer(buffer)
                    .set_timestamp_us(rtc::TimeMicros())
                    .set_rotation(webrtc::kVideoRotation_0)
                    .build());
        std::this_thread::sleep_for(kFrameInterval);
      }
    });
  }
  void stop() {
    running_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  const SourcePicture picture_;
  std::atomic<bool> running_{false};
  std::thread feeder_;
};

// Counts frames that came from the platform decoder and show the picture.
class PictureSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit PictureSink(const SourcePicture& picture) : picture_(picture) {}

  void OnFrame(const webrtc::VideoFrame& frame) override {
    ++frames;
    auto* native = dynamic_cast<internal::OrvanNativeFrameBuffer*>(frame.video_frame_buffer().get());
    if (native == nullptr || !native->frame()) return;
    ++platformFrames;
    if (frame.width() == picture_.width && frame.height() == picture_.height &&
        LumaPsnr(picture_, *native->frame()) >= kMinPsnr) {
      ++shown;
    }
  }

  std::atomic<int> frames{0};
  std::atomic<int> platformFrames{0};
  std::atomic<int> shown{0};

 private:
  const SourcePicture& picture_;
};

// The encoder libwebrtc reports for the caller's video.
class EncoderNameProbe : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::string name;
    for (const auto* outbound : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (outbound->encoder_implementation.is_defined()) name = *outbound->encoder_implementation;
    }
    result.set_value(name);
  }
  std::promise<std::string> result;
};

std::string EncoderName(webrtc::PeerConnectionInterface& pc) {
  auto probe = rtc::make_ref_counted<EncoderNameProbe>();
  auto name = probe->result.get_future();
  pc.GetStats(probe.get());
  return name.wait_for(kPeerWait) == std::future_status::ready ? name.get() : "";
}

class DecoderCallTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    network_ = webrtc::Thread::CreateWithSocketServer();
    worker_ = webrtc::Thread::Create();
    signaling_ = webrtc::Thread::Create();
    network_->SetName("call_net", nullptr);
    worker_->SetName("call_work", nullptr);
    signaling_->SetName("call_sig", nullptr);
    ASSERT_TRUE(network_->Start() && worker_->Start() && signaling_->Start());
    const std::vector<std::string> codecs = {GetParam()};
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(), nullptr, webrtc::CreateBuiltinAudioEncoderFactory(),
        webrtc::CreateBuiltinAudioDecoderFactory(), internal::CreateWebRTCVideoEncoderFactory(codecs),
        internal::CreatePlatformVideoDecoderFactory(codecs), nullptr, nullptr);
    ASSERT_NE(factory_, nullptr);
    UseLoopbackOnly(*factory_);
  }
  void TearDown() override {
    factory_ = nullptr;
    signaling_.reset();
    worker_.reset();
    network_.reset();
  }

  std::unique_ptr<webrtc::Thread> network_;
  std::unique_ptr<webrtc::Thread> worker_;
  std::unique_ptr<webrtc::Thread> signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

TEST_P(DecoderCallTest, SdkEncoderAndDecoderCarryVideoEndToEnd) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const std::string codec = GetParam();
  const SourcePicture picture = MakePicture(kWidth, kHeight, 3);
  auto source = rtc::make_ref_counted<PictureSource>(picture);
  auto track = factory_->CreateVideoTrack("video0", source.get());
  auto caller = MakeLoopbackPeer(*factory_);
  auto callee = MakeLoopbackPeer(*factory_);
  ASSERT_TRUE(caller && callee && track);
  auto added = caller->pc->AddTrack(track, {"stream-local"});
  ASSERT_TRUE(added.ok());
  auto parameters = added.value()->GetParameters();
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  added.value()->SetParameters(parameters);

  const std::string answer = Negotiate(*caller, *callee, *signaling_);
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.find(codec + "/90000"), std::string::npos) << answer;

  PictureSink sink(picture);
  auto receiver = callee->pc->GetTransceivers().front()->receiver();
  auto remote = static_cast<webrtc::VideoTrackInterface*>(receiver->track().get());
  remote->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source->start();
  EXPECT_TRUE(WaitUntil([&] { return sink.shown >= kFramesToShow; }, kPeerWait))
      << "frames " << sink.frames << ", from the platform decoder " << sink.platformFrames << ", showing the picture "
      << sink.shown;
  const std::string encoder = EncoderName(*caller->pc);
  EXPECT_FALSE(encoder.empty());
  EXPECT_EQ(encoder.find("OpenH264"), std::string::npos) << "the SDK's encoder, not its fallback: " << encoder;
  source->stop();
  remote->RemoveSink(&sink);
  caller->pc->Close();
  callee->pc->Close();
  // Every frame the sink got came from the platform decoder.
  EXPECT_EQ(sink.platformFrames.load(), sink.frames.load());
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderCallTest, ::testing::Values("H264", "H265"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace orvan::test
