// The media server forwarding without re-encoding: players and session
// slots get a publisher's frames and sound as sent, in its own codec,
// scrambled payloads unchanged, on whatever stack each viewer is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/audio_format.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "audio_relay.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "media_server_fixture.h"
#include "media_server_process.h"
#include "media_test_peer.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "platform/codec_support.h"
#include "rtc/audio_devices.h"
#include "rtc/rtc_stack.h"
#include "streaming/video_decoder_factory.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

// A tone, and how close to its frequency it must arrive: sound whose
// samples are played at another rate than they were made at is off by the
// ratio of the two (44.1 against 48 kHz: 8%).
constexpr double kToneHz = 700.0;
constexpr double kPitchTolerance = 0.01;
constexpr double kPitchWindowSeconds = 2.0;

TEST_F(MediaServerTest, PlayerReceivesThePublishersFramesAsPainted) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  auto viewer = player(server.port(), "/whep/live/alice", 1);
  ASSERT_EQ(viewer->slotCount(), 1u);
  const FrameTally& frames = viewer->slot(0);
  ASSERT_TRUE(MoreCodedFrames(frames, 30)) << server.log();
  // Frame numbers the publisher painted, read back in order, in its colour.
  const int first = frames.lastCode();
  ASSERT_TRUE(MoreCodedFrames(frames, 10));
  EXPECT_GT(frames.lastCode(), first);
  EXPECT_LE(frames.lastCode(), alice->paintedFrames());
  EXPECT_EQ(frames.width(), 960);
  EXPECT_TRUE(SameColour(frames.lastColour(), kAlice));

  const nlohmann::json streams = server.streams();
  ASSERT_EQ(streams["streams"].size(), 1u) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["stream"], "alice");
  EXPECT_GT(streams["streams"][0]["video"][0]["framesIn"].get<int>(), 30);
  EXPECT_EQ(streams["streams"][0]["viewers"], 1);
  // The publisher's sound, not the silence the server's senders encode.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto audio = viewer->audioReceived();
        return audio.packets > 50 && HeardSound(audio);
      },
      kMediaWait));
  EXPECT_GT(server.streams()["streams"][0]["audioFramesIn"].get<int>(), 50);

  // Trickled candidates are taken; an ICE restart is refused.
  EXPECT_EQ(HttpCall(server.port(), "PATCH", alice->resource(), "application/trickle-ice-sdpfrag",
                     "a=mid:0\r\na=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n")
                .status,
            204);
  EXPECT_EQ(HttpCall(server.port(), "PATCH", alice->resource(), "application/trickle-ice-sdpfrag",
                     "a=ice-ufrag:restart\r\na=ice-pwd:0123456789012345678901\r\n")
                .status,
            422);

  EXPECT_EQ(viewer->end(server.port()).status, 200);
  EXPECT_EQ(alice->end(server.port()).status, 200);
  EXPECT_EQ(alice->end(server.port()).status, 404);
  EXPECT_TRUE(server.streams()["streams"].empty());
}

// A publisher that offers only VP8 reaches its viewers in VP8, forwarded as
// it came: a player and a session slot show its frames; a viewer that cannot
// take VP8, and a slot already answered in H.264, are refused with 415.
TEST_F(MediaServerTest, Vp8PublisherIsForwardedAsVp8) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  internal::RtcStack vp8Stack;
  ASSERT_TRUE(BuildStackWithVideo(vp8Stack, "vp8", {"VP8"}));
  std::unique_ptr<MediaTestPeer> alice;
  ExpectForwardedInItsOwnCodec(server, vp8Stack, "VP8", "", &alice);
  if (HasFatalFailure()) return;

  // Viewers that take both and offer VP8 first (as browsers do). A player of
  // an H.264 stream gets it in H.264 (an answerer sends the first codec of
  // the offer it can: the server puts the stream's first); a session's slots
  // are answered in H.264, and one bound to alice before it is negotiated is
  // answered in VP8 when it is.
  internal::RtcStack bothStack;
  ASSERT_TRUE(BuildStackWithVideo(bothStack, "both", {"VP8", "H264"}));
  auto bob = publisher(server.port(), "bob", {kBob});
  MediaTestPeer bobViewer(bothStack);
  bobViewer.addReceiveSlots(1);
  ASSERT_EQ(bobViewer.negotiate(server.port(), "/whep/live/bob").status, 201);
  ASSERT_TRUE(MoreCodedFrames(bobViewer.slot(0), 20)) << server.log();
  EXPECT_TRUE(SameColour(bobViewer.slot(0).lastColour(), kBob));
  MediaTestPeer mixed(bothStack);
  mixed.addReceiveSlots(1);
  ASSERT_EQ(mixed.negotiate(server.port(), "/whep/live/session?session=1").status, 201);
  EXPECT_EQ(mixed.slotRequest(server.port(), "slot=0&stream=bob").status, 200);
  EXPECT_EQ(mixed.slotRequest(server.port(), "slot=0&stream=alice").status, 415);
  EXPECT_EQ(mixed.slotRequest(server.port(), "slot=1&stream=alice").status, 202);
  mixed.addReceiveSlots(1);
  ASSERT_EQ(mixed.renegotiate(server.port()).status, 200);
  EXPECT_EQ(mixed.slotRequest(server.port(), "slot=1&stream=alice").status, 200);
  ASSERT_TRUE(MoreCodedFrames(mixed.slot(0), 20)) << server.log();
  ASSERT_TRUE(MoreCodedFrames(mixed.slot(1), 20)) << server.log();
  EXPECT_TRUE(SameColour(mixed.slot(0).lastColour(), kBob));
  EXPECT_TRUE(SameColour(mixed.slot(1).lastColour(), kAlice));
}

// Only the formats of one codec of another decoder factory: a receive-only
// offer then carries that codec alone.
class OneCodecDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  OneCodecDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> decoders, std::string codec)
      : decoders_(std::move(decoders)), codec_(std::move(codec)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const auto& format : decoders_->GetSupportedFormats()) {
      if (absl::EqualsIgnoreCase(format.name, codec_)) formats.push_back(format);
    }
    return formats;
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    return decoders_->CreateVideoDecoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders_;
  std::string codec_;
};

// H.265 from the SDK's encoder is forwarded as H.265, its payload scrambled
// by the publisher (the scheme leaves H.265's NAL headers and parameter sets
// readable) and unscrambled by the viewers that hold the key.
TEST_F(MediaServerTest, H265PublisherIsForwardedAsH265) {
  if (!internal::PlatformSupportsH265()) GTEST_SKIP() << "no H.265 encoder and decoder on this machine";
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  internal::RtcStack h265Stack;
  auto options = LoopbackH264StackOptions("h265");
  options.videoEncoders = internal::CreateWebRTCVideoEncoderFactory({"H265"});
  options.videoDecoders =
      std::make_unique<OneCodecDecoderFactory>(internal::CreatePlatformVideoDecoderFactory({"H265"}), "H265");
  ASSERT_TRUE(h265Stack.build(std::move(options)));
  std::unique_ptr<MediaTestPeer> alice;
  ExpectForwardedInItsOwnCodec(server, h265Stack, "H265", kKey, &alice);
}

// Opus in packets of kFrameMs, whatever the far end asks.
template <int kFrameMs>
struct OpusInPacketsOf {
  using Config = webrtc::AudioEncoderOpusConfig;
  static absl::optional<Config> SdpToConfig(const webrtc::SdpAudioFormat& format) {
    auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
    if (config) config->frame_size_ms = kFrameMs;
    return config;
  }
  static void AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs) {
    webrtc::AudioEncoderOpus::AppendSupportedEncoders(specs);
  }
  static webrtc::AudioCodecInfo QueryAudioEncoder(const Config& config) {
    return webrtc::AudioEncoderOpus::QueryAudioEncoder(config);
  }
  static std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(const Config& config, int payloadType,
                                                                absl::optional<webrtc::AudioCodecPairId> pair = absl::nullopt,
                                                                const webrtc::FieldTrialsView* trials = nullptr) {
    return webrtc::AudioEncoderOpus::MakeAudioEncoder(config, payloadType, pair, trials);
  }
};

// Sound keeps the pitch it was published with: a publisher whose microphone
// plays a tone, in packets of 10 ms (the SDK's), 20 ms (browsers') and 60 ms,
// and a player that decodes it at the same frequency (a player's timestamps
// that step by less than its packets last make it play them stretched).
TEST_F(MediaServerTest, ForwardedSoundKeepsItsPitch) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  TempDir dir;
  const std::string tone = dir.write("tone.wav", SineWav(kToneHz, 0.4, 20.0));
  const std::pair<int, rtc::scoped_refptr<webrtc::AudioEncoderFactory>> packetMs[] = {
      {10, nullptr},
      {20, webrtc::CreateAudioEncoderFactory<OpusInPacketsOf<20>>()},
      {60, webrtc::CreateAudioEncoderFactory<OpusInPacketsOf<60>>()},
  };
  for (const auto& [ms, encoders] : packetMs) {
    SCOPED_TRACE(std::to_string(ms) + " ms packets");
    internal::RtcStack toneStack;
    auto options = LoopbackH264StackOptions("tone");
    options.audioEncoders = encoders;
    options.sdkAudioDevices = [tone](int32_t, AudioSourceType, const std::string&) {
      static const auto queues = webrtc::CreateDefaultTaskQueueFactory();
      internal::SdkAudioDevice device;
      device.module = webrtc::TestAudioDeviceModule::Create(
          queues.get(), webrtc::TestAudioDeviceModule::CreateWavFileReader(tone, /*repeat=*/true),
          webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 2));
      return device;
    };
    ASSERT_TRUE(toneStack.build(std::move(options)));
    const std::string stream = "tone" + std::to_string(ms);
    MediaTestPeer alice(toneStack);
    alice.addPatternTrack(kAlice);
    alice.addAudioTrack();
    alice.setBearerToken(MediaServer::token(stream));
    ASSERT_EQ(alice.negotiate(server.port(), "/whip/live/" + stream).status, 201);
    auto viewer = player(server.port(), "/whep/live/" + stream, 1);
    viewer->hearAudio();

    double heardHz = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          int rate = 0;
          const auto samples = viewer->heardAudio(kPitchWindowSeconds, &rate);
          if (rate <= 0 || samples.size() < static_cast<size_t>(kPitchWindowSeconds * rate)) return false;
          heardHz = MedianZeroCrossingFrequency(samples, rate, static_cast<size_t>(rate / 10));
          return std::abs(heardHz - kToneHz) <= kToneHz * kPitchTolerance;
        },
        kMediaWait))
        << "a " << kToneHz << " Hz tone heard at " << heardHz << " Hz\n"
        << server.log();
    // The packets' timestamps step by what they last (a lost one aside).
    const auto timestamps = viewer->heardTimestamps();
    ASSERT_GT(timestamps.size(), 10u);
    std::map<uint32_t, int> steps;
    for (size_t i = 1; i < timestamps.size(); ++i) ++steps[timestamps[i] - timestamps[i - 1]];
    EXPECT_GE(steps[static_cast<uint32_t>(ms * 48)], static_cast<int>(timestamps.size() * 9 / 10))
        << testing::PrintToString(steps);
  }
}

// A player that takes its time to connect (it applies the answer half a
// second late) hears the publisher as soon as one that connected at once: the
// frames forwarded to it before it connected are not sent late. Before, each
// stayed queued (libwebrtc sends nothing until the transport connects) and
// the player heard everything as many packets late, up to 25.
TEST_F(MediaServerTest, PlayerConnectingLateHearsWithoutAddedDelay) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  auto prompt = player(server.port(), "/whep/live/alice", 1);
  prompt->hearAudio();
  MediaTestPeer late(stack_);
  late.addReceiveSlots(1);
  const RawAnswer answer = HttpCall(server.port(), "POST", "/whep/live/alice", "application/sdp", late.offer());
  ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(late.applyAnswer(answer.body));
  late.hearAudio();
  ASSERT_TRUE(WaitUntil([&] { return late.heardPayloads().size() >= 100; }, kMediaWait)) << server.log();
  // How many packets the prompt player had heard after the late one's last.
  // The two get each packet at about the same time, in either order: the
  // late one may be a packet ahead, so wait until the prompt one has it too.
  const auto lateLast = late.heardPayloads().back();
  std::vector<std::vector<uint8_t>> heard;
  auto found = heard.rend();
  ASSERT_TRUE(WaitUntil(
      [&] {
        heard = prompt->heardPayloads();
        found = std::find(heard.rbegin(), heard.rend(), lateLast);
        return found != heard.rend();
      },
      std::chrono::seconds(2)))
      << "the prompt player never heard the late one's last packet";
  EXPECT_LE(found - heard.rbegin(), 3) << "packets behind";
}

// A player whose offer asks for stereo Opus (a=fmtp stereo=1, as browsers
// may) has a slot whose sender encodes two channels: the forwarded frames'
// numbers and durations still reach its packets from the pieces the slot
// feeds in one channel. It hears the publisher's payloads as a mono player
// does, in the same order, each packet's timestamp stepping by what the
// payload before it lasts.
TEST_F(MediaServerTest, StereoSlotGetsEveryFrameInItsTimeline) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  auto mono = player(server.port(), "/whep/live/alice", 1);
  mono->hearAudio();
  MediaTestPeer stereo(stack_);
  stereo.addReceiveSlots(1);
  std::string offer = stereo.offer();
  const auto rtpmap = offer.find(" opus/48000/2");
  ASSERT_NE(rtpmap, std::string::npos) << offer;
  const std::string type = offer.substr(offer.rfind("a=rtpmap:", rtpmap) + 9,
                                        rtpmap - offer.rfind("a=rtpmap:", rtpmap) - 9);
  const auto fmtp = offer.find("a=fmtp:" + type + " ");
  ASSERT_NE(fmtp, std::string::npos) << offer;
  offer.insert(offer.find("\r\n", fmtp), ";stereo=1");
  const RawAnswer answer = HttpCall(server.port(), "POST", "/whep/live/alice", "application/sdp", offer);
  ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  ASSERT_TRUE(stereo.applyAnswer(answer.body));
  stereo.hearAudio();
  ASSERT_TRUE(WaitUntil([&] { return stereo.heardPayloads().size() >= 100; }, kMediaWait)) << server.log();

  // Packets keep coming between the two reads; the tap records each
  // packet's timestamp and payload together, so the later read holds at
  // least as many.
  const auto heard = stereo.heardPayloads();
  auto timestamps = stereo.heardTimestamps();
  ASSERT_GE(timestamps.size(), heard.size());
  timestamps.resize(heard.size());
  int inStep = 0;
  for (size_t i = 1; i < heard.size(); ++i) {
    inStep += timestamps[i] - timestamps[i - 1] == media::OpusPacketTicks(heard[i - 1]) ? 1 : 0;
  }
  // A packet lost on the way aside.
  EXPECT_GE(inStep, static_cast<int>(heard.size() * 9 / 10)) << inStep << " of " << heard.size() - 1;
  // The longest run of the stereo player's last packets that the mono player
  // heard one after another too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto reference = mono->heardPayloads();
        return std::find(reference.begin(), reference.end(), heard.back()) != reference.end();
      },
      kMediaWait));
  const auto reference = mono->heardPayloads();
  size_t longest = 0;
  for (size_t start = heard.size() - 100; start < heard.size(); ++start) {
    for (size_t j = 0; j < reference.size(); ++j) {
      size_t run = 0;
      while (start + run < heard.size() && j + run < reference.size() && heard[start + run] == reference[j + run]) ++run;
      longest = std::max(longest, run);
    }
  }
  EXPECT_GE(longest, 40u) << "packets in the mono player's order";
}

TEST_F(MediaServerTest, ScrambledPayloadReachesPlayersUnchanged) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, kKey, /*audio=*/true);
  auto keyed = player(server.port(), "/whep/live/alice", 1, kKey);
  auto keyless = player(server.port(), "/whep/live/alice", 1);
  ASSERT_TRUE(MoreCodedFrames(keyed->slot(0), 30)) << server.log();
  EXPECT_TRUE(SameColour(keyed->slot(0).lastColour(), kAlice));
  EXPECT_TRUE(WaitUntil([&] { return HeardSound(keyed->audioReceived()); }, kMediaWait));
  // The player without the key gets the same frames and cannot read them:
  // the server forwarded the scrambled bytes, it did not decode them.
  EXPECT_LT(keyless->slot(0).codedFrames(), keyed->slot(0).codedFrames() / 4)
      << "keyless " << keyless->slot(0).codedFrames() << " of " << keyless->slot(0).frames();
}

// Resources are spread over the server's stacks, and a publisher's frames
// and sound reach viewers whatever stack each is on: a player on every
// stack, and a session whose two slots take the stream, get the publisher's
// picture and sound; ended ones free their stack's place for the next.
TEST_F(MediaServerTest, ViewersOnEveryStackGetAPublishersFramesAndSound) {
  MediaServer server(0, {"--stacks", "3"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  std::vector<std::unique_ptr<MediaTestPeer>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(player(server.port(), "/whep/live/alice", 1));
  viewers.push_back(player(server.port(), "/whep/live/session?session=1", 2));
  ASSERT_EQ(viewers.back()->slotRequest(server.port(), "slot=0&stream=alice").status, 200);
  ASSERT_EQ(viewers.back()->slotRequest(server.port(), "slot=1&stream=alice").status, 200);
  EXPECT_EQ(server.streams()["stacks"], nlohmann::json({2, 2, 1})) << server.streams().dump();
  for (size_t i = 0; i < viewers.size(); ++i) {
    for (size_t slot = 0; slot < viewers[i]->slotCount(); ++slot) {
      ASSERT_TRUE(MoreCodedFrames(viewers[i]->slot(slot), 20)) << i << "/" << slot << server.log();
      EXPECT_TRUE(SameColour(viewers[i]->slot(slot).lastColour(), kAlice)) << i << "/" << slot;
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto audio = viewers[i]->audioReceived();
          return audio.packets > 50 && HeardSound(audio);
        },
        kMediaWait))
        << i << server.log();
  }
  EXPECT_EQ(server.streams()["streams"][0]["viewers"], 5) << server.streams().dump();
  EXPECT_EQ(viewers[0]->end(server.port()).status, 200);
  EXPECT_EQ(viewers[1]->end(server.port()).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return server.streams()["stacks"] == nlohmann::json({2, 1, 0}); }, kMediaWait))
      << server.streams().dump();
  auto late = player(server.port(), "/whep/live/alice", 1);
  EXPECT_EQ(server.streams()["stacks"], nlohmann::json({2, 1, 1})) << server.streams().dump();
  EXPECT_TRUE(MoreCodedFrames(late->slot(0), 20)) << server.log();
}

}  // namespace
}  // namespace orvan::test
