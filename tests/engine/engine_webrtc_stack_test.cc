// The engine's shared WebRTC stack: built once, used for real loopback peer
// connections, torn down by release, one per engine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/peer_connection_interface.h"
#include "engine/engine_test_doubles.h"
#include "engine/core/engine_webrtc_context.h"
#include "platform/codec_support.h"
#include "rtc/audio_devices.h"
#include "rtc/voice_detector_check.h"
#include "support/loopback_peers.h"

namespace orvan::test {
namespace {

using Context = internal::EngineWebRtcContext;
using webrtc::PeerConnectionInterface;

constexpr auto kWait = std::chrono::seconds(20);
constexpr char kTurnSecret[] = "turn-secret-5f2a";
constexpr char kConfiguredSecret[] = "stun-secret-91c4";

// Runs `work` on the engine's control queue and waits for its result.
template <typename Work>
auto OnCtrl(InteractiveEngineImpl& engine, Work work) -> decltype(work()) {
  auto promise = std::make_shared<std::promise<decltype(work())>>();
  auto future = promise->get_future();
  engine.postControl([promise, work] { promise->set_value(work()); });
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

// Two peers of `ctx` exchange audio0 and video0 over 127.0.0.1 / ::1; returns
// the answer, empty when the call did not connect.
std::string ConnectLoopbackCall(Context& ctx) {
  webrtc::PeerConnectionFactoryInterface& factory = *ctx.stack.factory();
  UseLoopbackOnly(factory);
  auto caller = MakeLoopbackPeer(factory, ctx.rtcConfig);
  auto callee = MakeLoopbackPeer(factory, ctx.rtcConfig);
  if (!caller || !callee) return "";
  if (!caller->pc->AddTrack(ctx.audioTrack, {"s"}).ok()) return "";
  if (!caller->pc->AddTrack(ctx.videoTrack, {"s"}).ok()) return "";
  const std::string answer = Negotiate(*caller, *callee, *ctx.stack.signalingThread());
  caller->pc->Close();
  callee->pc->Close();
  return answer;
}

class WebRtcStackTest : public EngineTest {
 protected:
  std::unique_ptr<InteractiveEngineImpl> initializedEngine(EngineConfig config = {}) {
    auto engine = makeEngine();
    initialize(*engine, std::move(config));
    return engine;
  }
  static bool buildStack(InteractiveEngineImpl& engine) {
    return OnCtrl(engine, [&engine] { return engine.initializeWebRTC(); });
  }
};

TEST_F(WebRtcStackTest, IsBuiltOnceWithNamedThreadsTracksAndCallConfiguration) {
  auto engine = initializedEngine();
  EXPECT_EQ(engine->webrtcContext(), nullptr);
  ASSERT_TRUE(buildStack(*engine));

  Context* ctx = engine->webrtcContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->initialized);
  EXPECT_EQ(ctx->stack.networkThread()->name(), "ie_net");
  EXPECT_EQ(ctx->stack.workerThread()->name(), "ie_work");
  EXPECT_EQ(ctx->stack.signalingThread()->name(), "ie_sig");
  EXPECT_NE(ctx->stack.audioDevice(), nullptr);
  EXPECT_EQ(ctx->videoTrack->id(), "video0");
  EXPECT_TRUE(ctx->videoTrack->enabled());
  EXPECT_EQ(ctx->screenTrack->id(), "screen0");
  EXPECT_EQ(ctx->screenTrack->content_hint(),
            webrtc::VideoTrackInterface::ContentHint::kDetailed);
  EXPECT_EQ(ctx->audioTrack->id(), "audio0");
  EXPECT_FALSE(ctx->audioTrack->enabled());  // the microphone starts off
  EXPECT_EQ(ctx->cameraSource->maxEncodeResolution(), std::make_pair(640, 360));
  EXPECT_FALSE(ctx->cameraSource->remote());

  const auto& rtc = ctx->rtcConfig;
  EXPECT_EQ(rtc.bundle_policy, PeerConnectionInterface::kBundlePolicyMaxBundle);
  EXPECT_EQ(rtc.rtcp_mux_policy, PeerConnectionInterface::kRtcpMuxPolicyRequire);
  EXPECT_EQ(rtc.continual_gathering_policy, PeerConnectionInterface::GATHER_CONTINUALLY);
  EXPECT_FALSE(rtc.prerenderer_smoothing());
  EXPECT_EQ(rtc.sdp_semantics, webrtc::SdpSemantics::kUnifiedPlan);

  LogCapture log;
  webrtc::Thread* const worker = ctx->stack.workerThread();
  ASSERT_TRUE(buildStack(*engine));
  EXPECT_EQ(engine->webrtcContext(), ctx);
  EXPECT_EQ(ctx->stack.workerThread(), worker);
  EXPECT_TRUE(log.contains("WebRTC already initialized"));
  EXPECT_FALSE(log.contains("Initializing WebRTC"));
}

TEST_F(WebRtcStackTest, AudioTrackStartsAsThePeerSessionSendsAudio) {
  for (const bool publish : {false, true}) {
    auto engine = initializedEngine();
    engine->setMicrophoneEnabled(true);
    engine->sessions().defaultSession()->setPublishAudio(publish);
    ASSERT_TRUE(buildStack(*engine));
    EXPECT_EQ(engine->webrtcContext()->audioTrack->enabled(), publish);
  }
}

TEST_F(WebRtcStackTest, FactoryConnectsALoopbackCallWithOpusAndH264) {
  auto engine = initializedEngine();
  ASSERT_TRUE(buildStack(*engine));
  const std::string answer = ConnectLoopbackCall(*engine->webrtcContext());
  ASSERT_FALSE(answer.empty()) << "the loopback call did not connect";
  EXPECT_NE(answer.find("opus/48000"), std::string::npos);
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);
  // Software H.265 is offered but never preferred over H.264.
  if (!internal::PlatformHasHardwareH265Encoder() && answer.find("H265") != std::string::npos) {
    EXPECT_LT(answer.find("H264/90000"), answer.find("H265"));
  }
}

TEST_F(WebRtcStackTest, IceServersJoinConfiguredEntriesAndSignalingTurnWithoutLoggingSecrets) {
  EngineConfig config;
  config.iceServers = {{"stun:127.0.0.1:3478", "alice", kConfiguredSecret}, {"", "bob", "x"}};
  auto engine = initializedEngine(config);
  OnCtrl(*engine, [&] {
    engine->turnStore().parseTurnCredentials(nlohmann::json::parse(
        std::string(R"({"turn":{"uris":["turn:127.0.0.1:3479?transport=udp",)") +
        R"("turn:127.0.0.1:3479?transport=tcp"],"username":"u1","credential":")" + kTurnSecret +
        R"("}})"));
    return true;
  });

  LogCapture log;
  ASSERT_TRUE(buildStack(*engine));
  const auto& servers = engine->webrtcContext()->rtcConfig.servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(servers[0].username, "alice");
  EXPECT_EQ(servers[0].password, kConfiguredSecret);
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:127.0.0.1:3479?transport=udp",
                                                       "turn:127.0.0.1:3479?transport=tcp"}));
  EXPECT_EQ(servers[1].username, "u1");
  EXPECT_EQ(servers[1].password, kTurnSecret);
  EXPECT_TRUE(log.contains("ICE servers configured: 2 (client=2, signaling_turn=1)"));

  // A peer connection made with these servers gathers through them.
  ASSERT_FALSE(ConnectLoopbackCall(*engine->webrtcContext()).empty());
  EXPECT_FALSE(log.contains(kTurnSecret));
  EXPECT_FALSE(log.contains(kConfiguredSecret));
}

TEST_F(WebRtcStackTest, NoIceServersAtAllIsWarned) {
  auto engine = initializedEngine();
  LogCapture log;
  ASSERT_TRUE(buildStack(*engine));
  EXPECT_TRUE(engine->webrtcContext()->rtcConfig.servers.empty());
  EXPECT_TRUE(log.contains("ICE servers configured: 0 (client=0, signaling_turn=0)"));
  EXPECT_TRUE(log.contains("No ICE servers configured; cross-NAT ICE may fail without STUN/TURN"));
}

TEST_F(WebRtcStackTest, ReleaseTearsTheStackDownAndInitializeRebuildsIt) {
  auto engine = initializedEngine();
  ASSERT_TRUE(buildStack(*engine));
  LogCapture log;
  engine->release();
  EXPECT_EQ(engine->webrtcContext(), nullptr);
  EXPECT_TRUE(log.contains("WebRTC context released"));

  initialize(*engine);
  ASSERT_TRUE(buildStack(*engine));
  ASSERT_NE(engine->webrtcContext(), nullptr);
  EXPECT_FALSE(ConnectLoopbackCall(*engine->webrtcContext()).empty());
}

TEST_F(WebRtcStackTest, DestroyingAnEngineWithAStackReleasesIt) {
  auto engine = initializedEngine();
  ASSERT_TRUE(buildStack(*engine));
  LogCapture log;
  engine.reset();
  EXPECT_TRUE(log.contains("WebRTC context released"));
}

TEST_F(WebRtcStackTest, TwoEnginesHaveTheirOwnStacks) {
  auto first = initializedEngine();
  auto second = initializedEngine();
  ASSERT_TRUE(buildStack(*first));
  ASSERT_TRUE(buildStack(*second));
  Context* a = first->webrtcContext();
  Context* b = second->webrtcContext();
  EXPECT_NE(a->stack.factory(), b->stack.factory());
  EXPECT_NE(a->stack.signalingThread(), b->stack.signalingThread());
  EXPECT_NE(a->audioTrack.get(), b->audioTrack.get());

  first->release();
  EXPECT_EQ(first->webrtcContext(), nullptr);
  EXPECT_FALSE(ConnectLoopbackCall(*second->webrtcContext()).empty());
}

// What the call's audio gets processed with, by source and by whether the
// audio device module processed it already.
TEST_F(WebRtcStackTest, AudioProcessingFollowsSourceAndModule) {
  struct Case {
    const char* sources;  // [audio].sources of the internal configuration, as JSON
    bool aecDoneInAdm;
    bool processed;
    const char* line;
  };
  const Case cases[] = {
      {R"("microphone")", false, true, "Audio processing enabled (microphone: AEC3(call tuning)"},
      {R"("microphone")", true, false,
       "Audio processing disabled (AEC3/NS/AGC already done in the SDK ADM)"},
      {R"("desktop")", false, false, "Audio processing disabled (source is not microphone)"},
      {R"(["mic","desktop"])", false, false,
       "Audio processing disabled (source is not microphone)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sources) + (c.aecDoneInAdm ? " +adm" : ""));
    writeInternalConfig(std::string(R"({"audio":{"sources":)") + c.sources + "}}");
    auto engine = initializedEngine();
    LogCapture log;
    const auto apm = engine->buildAudioProcessing(c.aecDoneInAdm);
    ASSERT_NE(apm, nullptr);
    const auto config = apm->GetConfig();
    EXPECT_EQ(config.echo_canceller.enabled, c.processed);
    EXPECT_EQ(config.noise_suppression.enabled, c.processed);
    EXPECT_EQ(config.gain_controller2.enabled, c.processed);
    EXPECT_EQ(config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs,
              c.processed ? -70.f : -50.f);
    EXPECT_EQ(config.pipeline.multi_channel_capture, !c.processed);
    EXPECT_TRUE(log.contains(c.line));
  }
}

TEST_F(WebRtcStackTest, MicrophoneProcessingSurvivesTheVoiceEngineStart) {
  auto engine = initializedEngine();
  ASSERT_TRUE(buildStack(*engine));
  const auto config = engine->webrtcContext()->stack.audioProcessing()->GetConfig();
  EXPECT_TRUE(config.echo_canceller.enabled);
  EXPECT_TRUE(config.noise_suppression.enabled);
  EXPECT_EQ(config.noise_suppression.level,
            webrtc::AudioProcessing::Config::NoiseSuppression::kModerate);
  EXPECT_FALSE(config.gain_controller1.enabled);
  // The adaptive gain only where AGC2's voice detector works (see
  // rtc/voice_detector_check.h); the gain controller and its limiter always.
  EXPECT_TRUE(config.gain_controller2.enabled);
  EXPECT_EQ(config.gain_controller2.adaptive_digital.enabled,
            orvan::internal::GainControlDetectsVoice());
  EXPECT_EQ(config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -70.f);
}

TEST_F(WebRtcStackTest, NonMicrophoneSourceSwitchesTrackProcessingOff) {
  writeInternalConfig(R"({"audio":{"sources":"desktop"}})");
  auto engine = initializedEngine();
  ASSERT_TRUE(buildStack(*engine));
  const cricket::AudioOptions options = engine->webrtcContext()->audioSource->options();
  EXPECT_EQ(options.echo_cancellation, absl::optional<bool>(false));
  EXPECT_EQ(options.auto_gain_control, absl::optional<bool>(false));
  EXPECT_EQ(options.noise_suppression, absl::optional<bool>(false));
  EXPECT_EQ(options.highpass_filter, absl::optional<bool>(false));
}

}  // namespace
}  // namespace orvan::test

namespace orvan::test {
namespace {

// What the engine asked of the SDK audio device module: the scene and source
// it was made for, and each source handed to it later.
class AudioModuleRecord {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingAudioControls : public internal::ISdkAudioControls {
 public:
  explicit RecordingAudioControls(std::shared_ptr<AudioModuleRecord> record)
      : record_(std::move(record)) {}
  void applyAudioConfig(AudioSourceType type, const std::string&) override {
    record_->add("source " + std::to_string(type));
  }
  void setMicrophoneDeviceId(const std::string&) override {}
  void setMicrophoneEnabled(bool) override {}
  void setDesktopAudioEnabled(bool) override {}
  void setMicrophoneMuted(bool) override {}
  bool hasPlayout() const override { return false; }

 private:
  std::shared_ptr<AudioModuleRecord> record_;
};

// The source type chooses the module the stack is built with (the call
// scene 2 for the microphone, the desktop-share scene 5 for system audio,
// alone or mixed); while the stack lives a change within its scene reaches
// the module at once, one across scenes waits for the next stack. Values
// without a source are refused.
TEST_F(WebRtcStackTest, AudioSourceTypeChoosesTheModuleAndSwitchesWithinItsScene) {
  auto record = std::make_shared<AudioModuleRecord>();
  internal::EngineServices services = this->services();
  services.createSdkAudioDevice = [record](int32_t scene, AudioSourceType type,
                                           const std::string& microphone) {
    record->add("scene " + std::to_string(scene) + " source " + std::to_string(type));
    internal::SdkAudioDevice device = internal::CreateSdkAudioDevice(scene, type, microphone);
    device.controls = std::make_shared<RecordingAudioControls>(record);
    return device;
  };
  auto engine = std::make_unique<InteractiveEngineImpl>(std::move(services));
  initialize(*engine);
  const auto settle = [&] { RunOnControlThread(*engine, [] {}); };
  const auto releaseStack = [&] { RunOnControlThread(*engine, [&] { engine->releaseWebRTC(); }); };

  for (const int refused : {3, 4, 5, -1, 7}) {
    EXPECT_EQ(engine->setAudioSourceType(static_cast<AudioSourceType>(refused)),
              ERR_INVALID_ARGUMENT)
        << refused;
  }
  EXPECT_EQ(engine->audioSourceType(), AUDIO_SOURCE_MICROPHONE);

  ASSERT_TRUE(buildStack(*engine));
  EXPECT_EQ(record->take(), (std::vector<std::string>{"scene 2 source 0", "source 0"}));
  LogCapture log;
  EXPECT_EQ(engine->setAudioSourceType(AUDIO_SOURCE_LOOPBACK), ERR_OK);
  settle();
  EXPECT_TRUE(log.contains("Audio source type -> LOOPBACK"));
  EXPECT_TRUE(log.contains("setAudioSourceType called after initialize()"));
  EXPECT_TRUE(record->take().empty()) << "the call's microphone module was switched";
  EXPECT_EQ(engine->audioSourceType(), AUDIO_SOURCE_MICROPHONE) << "local audio left its capture";

  releaseStack();
  EXPECT_EQ(engine->audioSourceType(), AUDIO_SOURCE_LOOPBACK);
  ASSERT_TRUE(buildStack(*engine));
  EXPECT_EQ(record->take(), (std::vector<std::string>{"scene 5 source 1", "source 1"}));
  EXPECT_TRUE(log.contains("Using loopback-capable ADM, audio source = LOOPBACK"));

  EXPECT_EQ(engine->setAudioSourceType(AUDIO_SOURCE_MIXED), ERR_OK);
  settle();
  EXPECT_EQ(record->take(), std::vector<std::string>{"source 2"});
  EXPECT_EQ(engine->audioSourceType(), AUDIO_SOURCE_MIXED);
  EXPECT_EQ(engine->setAudioSourceType(AUDIO_SOURCE_MIXED), ERR_OK);  // unchanged: nothing
  settle();
  EXPECT_TRUE(record->take().empty());
  releaseStack();
}

}  // namespace
}  // namespace orvan::test
