// One WebRTC stack built from caller options: its threads, audio device
// module and processing, a real loopback call through its factory, the
// teardown steps; and the pieces around it (call codecs, frame conversion,
// ICE servers and timing).
#include "rtc/rtc_stack.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "internal/video_frame.h"
#include "p2p/base/p2p_constants.h"
#include "rtc/call_codecs.h"
#include "rtc/ice_servers.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/video_frame_conversion.h"
#include "support/log_capture.h"
#include "support/loopback_peers.h"
#include "support/sanitizers.h"

namespace orvan::internal {
namespace {

using test::LogCapture;
using webrtc::PeerConnectionInterface;
using Processing = RtcStackOptions::AudioProcessing;

RtcStackOptions CallOptions(AudioSourceType source = AUDIO_SOURCE_MICROPHONE,
                            Processing processing = Processing::kCall) {
  RtcStackOptions options;
  options.networkThreadName = "t_net";
  options.workerThreadName = "t_work";
  options.signalingThreadName = "t_sig";
  options.logPrefix = "StackTest: ";
  options.audioScene = 2;
  options.audioSource = source;
  options.platformAudioFallback = true;
  options.audioProcessing = processing;
  options.videoEncoders = CreateCallVideoEncoderFactory({"H264"});
  options.videoDecoders = CreateCallVideoDecoderFactory({"H264"});
  options.loopbackNetworkOnly = true;
  return options;
}

TEST(RtcStackTest, BuildsNamedThreadsAndAFactoryThatConnectsALoopbackCallWithOpusAndH264) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  LogCapture log;
  RtcStack stack;
  ASSERT_TRUE(stack.build(CallOptions()));
  EXPECT_EQ(stack.networkThread()->name(), "t_net");
  EXPECT_EQ(stack.workerThread()->name(), "t_work");
  EXPECT_EQ(stack.signalingThread()->name(), "t_sig");
  ASSERT_NE(stack.factory(), nullptr);
  EXPECT_NE(stack.audioDevice(), nullptr);
  EXPECT_EQ(stack.sdkAudioDevice(), stack.audioDevice());  // the SDK module started
  EXPECT_EQ(stack.audioScene(), 2);
  EXPECT_TRUE(log.contains("StackTest: Peer connections use the loopback interface only"));

  webrtc::PeerConnectionFactoryInterface& factory = *stack.factory();
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  auto video = factory.CreateVideoTrack("video0", source.get());
  auto audioSource = factory.CreateAudioSource(cricket::AudioOptions());
  auto audio = factory.CreateAudioTrack("audio0", audioSource.get());
  auto caller = test::MakeLoopbackPeer(factory);
  auto callee = test::MakeLoopbackPeer(factory);
  ASSERT_TRUE(caller && callee && video && audio);
  ASSERT_TRUE(caller->pc->AddTrack(audio, {"s"}).ok());
  ASSERT_TRUE(caller->pc->AddTrack(video, {"s"}).ok());
  const std::string answer = test::Negotiate(*caller, *callee, *stack.signalingThread());
  caller->pc->Close();
  callee->pc->Close();
  ASSERT_FALSE(answer.empty()) << "the loopback call did not connect";
  EXPECT_NE(answer.find("opus/48000"), std::string::npos);
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);

  // The stack goes while the caller still holds tracks made from it: they are
  // dropped first, on the signaling thread.
  caller.reset();
  callee.reset();
  stack.releaseFactory([&] {
    EXPECT_TRUE(stack.signalingThread()->IsCurrent());
    video = nullptr;
    audio = nullptr;
    audioSource = nullptr;
  });
}

TEST(RtcStackTest, TeardownStepsRunInOrderOnTheirThreads) {
  RtcStack stack;
  ASSERT_TRUE(stack.build(CallOptions()));
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  auto track = stack.factory()->CreateVideoTrack("video0", source.get());
  ASSERT_NE(track, nullptr);

  bool droppedFirst = false;
  stack.releaseFactory([&] {
    EXPECT_TRUE(stack.signalingThread()->IsCurrent());
    EXPECT_NE(stack.factory(), nullptr);  // the owner's media goes before the factory
    track = nullptr;
    source = nullptr;
    droppedFirst = true;
  });
  EXPECT_TRUE(droppedFirst);
  EXPECT_EQ(stack.factory(), nullptr);
  EXPECT_EQ(stack.audioProcessing(), nullptr);
  EXPECT_EQ(stack.sdkAudioDevice(), nullptr);
  ASSERT_NE(stack.audioDevice(), nullptr);  // still held until its own step
  EXPECT_EQ(stack.workerThread()->BlockingCall([] { return 3; }), 3);

  stack.releaseAudioDevice();
  EXPECT_EQ(stack.audioDevice(), nullptr);
  ASSERT_NE(stack.networkThread(), nullptr);

  stack.stopThreads();
  EXPECT_EQ(stack.signalingThread(), nullptr);
  EXPECT_EQ(stack.workerThread(), nullptr);
  EXPECT_EQ(stack.networkThread(), nullptr);
}

TEST(RtcStackTest, AStackThatWasNeverBuiltTearsDownQuietly) {
  RtcStack stack;
  bool dropped = false;
  stack.releaseFactory([&] { dropped = true; });  // no signaling thread: runs here
  EXPECT_TRUE(dropped);
  stack.releaseAudioDevice();
  stack.stopThreads();
}

// Which configuration the factory's audio processing keeps once the voice
// engine started, by processing choice and source.
TEST(RtcStackTest, AudioProcessingFollowsTheChoiceAndSurvivesTheVoiceEngineStart) {
  struct Case {
    Processing processing;
    AudioSourceType source;
    bool processed;
    float noiseCapDbfs;
  };
  const Case cases[] = {
      {Processing::kCall, AUDIO_SOURCE_MICROPHONE, true, -70.f},
      {Processing::kCall, AUDIO_SOURCE_LOOPBACK, false, -50.f},
      {Processing::kStreaming, AUDIO_SOURCE_MICROPHONE, false, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.processing) * 10 + static_cast<int>(c.source));
    RtcStack stack;
    ASSERT_TRUE(stack.build(CallOptions(c.source, c.processing)));
    ASSERT_NE(stack.audioProcessing(), nullptr);
    const auto config = stack.audioProcessing()->GetConfig();
    EXPECT_EQ(config.echo_canceller.enabled, c.processed);
    EXPECT_EQ(config.noise_suppression.enabled, c.processed);
    EXPECT_EQ(config.gain_controller2.enabled, c.processed);
    EXPECT_FALSE(config.gain_controller1.enabled);
    EXPECT_EQ(config.pipeline.multi_channel_capture, !c.processed);
    if (c.processing == Processing::kCall) {
      EXPECT_EQ(config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs,
                c.noiseCapDbfs);
    }
    if (c.processed) {
      EXPECT_EQ(config.noise_suppression.level,
                webrtc::AudioProcessing::Config::NoiseSuppression::kModerate);
    }
  }
}

TEST(RtcStackTest, AudioSettingsFollowTheLatestCallerOnceTheSdkModuleRuns) {
  RtcStackOptions options = CallOptions();
  options.recordingDeviceId = "mic-a";
  RtcStack stack;
  ASSERT_TRUE(stack.build(std::move(options)));
  EXPECT_EQ(stack.audioConfig().microphoneDeviceId, "mic-a");
  stack.applyAudioConfig(AUDIO_SOURCE_LOOPBACK, "mic-b");
  EXPECT_EQ(stack.audioConfig().sourceType, AUDIO_SOURCE_LOOPBACK);
  stack.setMicrophoneDeviceId("usb-mic");
  EXPECT_EQ(stack.audioConfig().microphoneDeviceId, "usb-mic");

  RtcStack unbuilt;  // no module: nothing to tell
  unbuilt.setMicrophoneDeviceId("usb-mic");
  EXPECT_EQ(unbuilt.audioConfig().microphoneDeviceId, "");
}

TEST(CallCodecsTest, VideoCodecsHaveBothEncoderAndDecoderInListOrder) {
  const std::vector<std::string> names{"H265", "H264", "VP8"};
  const auto encoders = CreateCallVideoEncoderFactory(names)->GetSupportedFormats();
  const auto decoders = CreateCallVideoDecoderFactory(names)->GetSupportedFormats();
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders.front().name, "H264");
  EXPECT_EQ(encoders.back().name, "VP8");
  for (const auto& format : encoders) {
    EXPECT_NE(format.name, "H265");
    EXPECT_NE(format.name, "VP9");  // not asked for
    EXPECT_TRUE(format.IsCodecInList(decoders)) << format.ToString();
  }
  for (const auto& format : decoders) {
    EXPECT_TRUE(format.IsCodecInList(encoders)) << format.ToString();
  }
}

// A decoder factory offering what the test lists at the moment.
class ListedDecoders : public webrtc::VideoDecoderFactory {
 public:
  explicit ListedDecoders(std::shared_ptr<std::vector<webrtc::SdpVideoFormat>> listed)
      : listed_(std::move(listed)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return *listed_; }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }

 private:
  const std::shared_ptr<std::vector<webrtc::SdpVideoFormat>> listed_;
};

// The same codecs in the same order (libwebrtc's formats also carry scalability
// modes, which do not matter here).
bool SameCodecs(const std::vector<webrtc::SdpVideoFormat>& a, const std::vector<webrtc::SdpVideoFormat>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].IsSameCodec(b[i])) return false;
  }
  return true;
}

TEST(CallCodecsTest, StackSendsOnlyFormatsItsDecodersOfferAtTheTime) {
  const webrtc::SdpVideoFormat vp8("VP8");
  const webrtc::SdpVideoFormat vp9("VP9", {{"profile-id", "0"}});
  auto listed = std::make_shared<std::vector<webrtc::SdpVideoFormat>>(
      std::vector<webrtc::SdpVideoFormat>{vp8, webrtc::SdpVideoFormat("AV1")});
  CallVideoFactories video = SendOnlyReceivableFormats(
      CreateCallVideoEncoderFactory({"VP9", "VP8"}), std::make_unique<ListedDecoders>(listed));

  EXPECT_TRUE(SameCodecs(video.encoders->GetSupportedFormats(), {vp8}));
  EXPECT_EQ(video.decoders->GetSupportedFormats(), *listed);
  // Both lists are read again on every call: a decoder offered later is sent too,
  // in the encoder factory's order.
  listed->push_back(vp9);
  EXPECT_TRUE(SameCodecs(video.encoders->GetSupportedFormats(), {vp9, vp8}));
  EXPECT_NE(video.encoders->CreateVideoEncoder(vp8), nullptr);
  EXPECT_EQ(video.decoders->CreateVideoDecoder(vp8), nullptr);  // the given factory's answer
}

TEST(CallCodecsTest, OpusPacketsHoldTenMillisecondsUnlessTheFarEndNamesAPacketTime) {
  const auto factory = CreateCallAudioEncoderFactory();
  const struct {
    std::map<std::string, std::string> parameters;
    size_t tenMsFramesPerPacket;
  } cases[] = {
      {{{"minptime", "10"}, {"useinbandfec", "1"}}, 1},
      {{{"minptime", "10"}, {"ptime", "20"}}, 2},
      {{{"ptime", "40"}}, 4},
  };
  for (const auto& c : cases) {
    const webrtc::SdpAudioFormat format("opus", 48000, 2, c.parameters);
    const auto encoder = factory->MakeAudioEncoder(111, format, absl::nullopt);
    ASSERT_NE(encoder, nullptr) << c.tenMsFramesPerPacket;
    EXPECT_EQ(encoder->Num10MsFramesInNextPacket(), c.tenMsFramesPerPacket) << c.tenMsFramesPerPacket;
  }
}

TEST(CameraFrameTest, CapturedFramesBecomeI420FramesWithTheirPixels) {
  // 4x2 pixels: luma 10..17, chroma U 100 and V 200 (NV12 interleaves them).
  const uint8_t y[] = {10, 11, 12, 13, 0, 0, 14, 15, 16, 17, 0, 0};  // stride 6
  const uint8_t u[] = {100, 100};
  const uint8_t v[] = {200, 200};
  const uint8_t uv[] = {100, 200, 100, 200};
  const auto i420 = VideoFrameFactory::createI420Frame(4, 2, y, 6, u, 2, v, 2, 0, 90);
  const auto nv12 = VideoFrameFactory::createNV12Frame(4, 2, y, 6, uv, 4, 0, 0);
  for (const auto& frame : {i420, nv12}) {
    ASSERT_NE(frame, nullptr);
    const auto converted = ToWebRtcVideoFrame(*frame);
    ASSERT_TRUE(converted.has_value());
    const auto buffer = converted->video_frame_buffer()->ToI420();
    ASSERT_EQ(buffer->width(), 4);
    ASSERT_EQ(buffer->height(), 2);
    EXPECT_EQ(buffer->DataY()[3], 13);
    EXPECT_EQ(buffer->DataY()[buffer->StrideY() + 3], 17);
    EXPECT_EQ(buffer->DataU()[1], 100);
    EXPECT_EQ(buffer->DataV()[1], 200);
  }
  EXPECT_EQ(ToWebRtcVideoFrame(*i420)->rotation(), webrtc::kVideoRotation_90);
  // RGBA has no I420 form in memory frames: dropped, not misread.
  const uint8_t rgba[4 * 4 * 2] = {};
  const auto packed = VideoFrameFactory::createRGBAFrame(4, 2, rgba, 16, 0, 0, 0);
  ASSERT_NE(packed, nullptr);
  EXPECT_FALSE(ToWebRtcVideoFrame(*packed).has_value());
}

TEST(IceServersTest, ConfiguredEntriesWithAUrlThenOneTurnServerWithEveryUri) {
  const std::vector<ConfiguredIceServer> configured = {
      {"stun:127.0.0.1:3478", "alice", "secret-a"}, {"", "bob", "x"}, {"stun:[::1]:3478", "", ""}};
  const auto servers = BuildIceServers(
      configured, {{"turn:127.0.0.1:3479?transport=udp", "turn:127.0.0.1:3479?transport=tcp"},
                   "u1",
                   "secret-t"});
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(servers[0].username, "alice");
  EXPECT_EQ(servers[0].password, "secret-a");
  EXPECT_EQ(servers[1].urls, std::vector<std::string>{"stun:[::1]:3478"});
  EXPECT_EQ(servers[1].username, "");
  EXPECT_EQ(servers[1].password, "");
  EXPECT_EQ(servers[2].urls.size(), 2u);
  EXPECT_EQ(servers[2].username, "u1");
  EXPECT_EQ(servers[2].password, "secret-t");

  EXPECT_TRUE(BuildIceServers({}, {}).empty());
  EXPECT_EQ(BuildIceServers({}, {{"turn:127.0.0.1:3479"}, "", ""}).size(), 1u);
}

TEST(IceServersTest, TimingIsDividedBySpeedAboveOneOnly) {
  PeerConnectionInterface::RTCConfiguration config;
  const PeerConnectionInterface::RTCConfiguration untouched = config;
  ScaleIceTiming(config, 1.0);
  EXPECT_EQ(config.ice_check_interval_strong_connectivity,
            untouched.ice_check_interval_strong_connectivity);
  EXPECT_EQ(config.ice_connection_receiving_timeout, untouched.ice_connection_receiving_timeout);

  ScaleIceTiming(config, 10.0);
  EXPECT_EQ(config.ice_connection_receiving_timeout, cricket::RECEIVING_TIMEOUT / 10);
  EXPECT_EQ(config.ice_unwritable_timeout, cricket::CONNECTION_WRITE_CONNECT_TIMEOUT / 10);
  EXPECT_EQ(config.ice_inactive_timeout, cricket::CONNECTION_WRITE_TIMEOUT / 10);
  EXPECT_EQ(config.ice_check_interval_strong_connectivity, cricket::STRONG_PING_INTERVAL / 10);
  EXPECT_EQ(config.ice_check_interval_weak_connectivity, cricket::WEAK_PING_INTERVAL / 10);
  EXPECT_EQ(config.stable_writable_connection_ping_interval_ms,
            cricket::STRONG_AND_STABLE_WRITABLE_CONNECTION_PING_INTERVAL / 10);
}

}  // namespace
}  // namespace orvan::internal
