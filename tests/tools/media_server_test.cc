// The media server (tools/orvan-media) as a real process on 127.0.0.1, with
// libwebrtc clients as publishers and players: forwarding without
// re-encoding, scrambled payloads, session slots and renegotiation, refusal
// modes, and hostile input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/audio_format.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "audio_relay.h"
#include "placeholder_audio_encoder.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "platform/codec_support.h"
#include "media_front.h"
#include "media_server_process.h"
#include "media_test_peer.h"
#include "offer_candidates.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "slot_request.h"
#include "streaming/video_decoder_factory.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

using media::SlotRequest;

constexpr auto kMediaWait = std::chrono::seconds(20);
const PatternColour kAlice{150, 60, 200};
const PatternColour kBob{90, 200, 70};
const PatternColour kBobLow{200, 100, 100};
constexpr char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// A tone, and how close to its frequency it must arrive: sound whose
// samples are played at another rate than they were made at is off by the
// ratio of the two (44.1 against 48 kHz: 8%).
constexpr double kToneHz = 700.0;
constexpr double kPitchTolerance = 0.01;
constexpr double kPitchWindowSeconds = 2.0;

// The publisher's pulsed noise (mean power about 5e-4), not the silence the
// server's audio senders encode before their payload is swapped (about 1e-9).
bool HeardSound(const MediaTestPeer::AudioReceived& audio) {
  return audio.seconds > 0.5 && audio.energy / audio.seconds > 1e-5;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
    ASSERT_TRUE(stack_.build(LoopbackH264StackOptions("test")));
  }

  std::unique_ptr<MediaTestPeer> publisher(int port, const std::string& stream, std::vector<PatternColour> tracks,
                                           const std::string& key = "", bool audio = false) {
    auto peer = std::make_unique<MediaTestPeer>(stack_);
    for (auto colour : tracks) peer->addPatternTrack(colour);
    if (audio) peer->addAudioTrack();
    if (!key.empty()) peer->scrambleSending(key);
    peer->setBearerToken(MediaServer::token(stream));
    const RawAnswer answer = peer->negotiate(port, "/whip/live/" + stream);
    EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
    EXPECT_EQ(peer->resource().rfind("/whip/resource/", 0), 0u) << peer->resource();
    return peer;
  }

  std::unique_ptr<MediaTestPeer> player(int port, const std::string& target, int slots, const std::string& key = "") {
    auto peer = std::make_unique<MediaTestPeer>(stack_);
    peer->addReceiveSlots(slots);
    peer->unscrambleReceiving(key);
    const RawAnswer answer = peer->negotiate(port, target);
    EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
    return peer;
  }

  // Waits for `count` more frames with a readable time code in `tally`.
  static bool MoreCodedFrames(const FrameTally& tally, int count) {
    const int start = tally.codedFrames();
    return WaitUntil([&] { return tally.codedFrames() >= start + count; }, kMediaWait);
  }

  // A publisher on `codecStack` (which sends and receives only `codec`)
  // reaches its viewers in that codec, forwarded as it came (scrambled with
  // `key` when given): a player and a session slot show its frames; a viewer
  // that cannot take the codec, and a slot already answered in H.264, are
  // refused with 415. The publisher, stream "alice", is left in `alice`.
  void ExpectForwardedInItsOwnCodec(MediaServer& server, internal::RtcStack& codecStack, const std::string& codec,
                                    const std::string& key, std::unique_ptr<MediaTestPeer>* alice) {
    *alice = std::make_unique<MediaTestPeer>(codecStack);
    (*alice)->addPatternTrack(kAlice);
    if (!key.empty()) (*alice)->scrambleSending(key);
    (*alice)->setBearerToken(MediaServer::token("alice"));
    ASSERT_EQ((*alice)->negotiate(server.port(), "/whip/live/alice").status, 201);
    EXPECT_EQ(server.streams()["streams"][0]["codec"], codec) << server.streams().dump();

    MediaTestPeer viewer(codecStack);
    viewer.addReceiveSlots(1);
    viewer.unscrambleReceiving(key);
    ASSERT_EQ(viewer.negotiate(server.port(), "/whep/live/alice").status, 201);
    ASSERT_TRUE(MoreCodedFrames(viewer.slot(0), 30)) << server.log();
    EXPECT_TRUE(SameColour(viewer.slot(0).lastColour(), kAlice));
    EXPECT_EQ(viewer.slot(0).width(), kPatternWidth);

    // A session whose offer has only this codec is answered in it and takes alice.
    MediaTestPeer session(codecStack);
    session.addReceiveSlots(1);
    session.unscrambleReceiving(key);
    ASSERT_EQ(session.negotiate(server.port(), "/whep/live/session?session=1").status, 201);
    const RawAnswer bind = session.slotRequest(server.port(), "slot=0&stream=alice");
    EXPECT_EQ(bind.status, 200) << bind.head;
    EXPECT_EQ(bind.header("X-Webrtc-Slot-Codecs"), codec);
    ASSERT_TRUE(MoreCodedFrames(session.slot(0), 30)) << server.log();
    EXPECT_TRUE(SameColour(session.slot(0).lastColour(), kAlice));

    // An H.264-only player cannot take the stream; an H.264 slot refuses it.
    MediaTestPeer h264Viewer(stack_);
    h264Viewer.addReceiveSlots(1);
    EXPECT_EQ(h264Viewer.negotiate(server.port(), "/whep/live/alice").status, 415);
    auto h264Session = player(server.port(), "/whep/live/session?session=1", 1);
    const RawAnswer refused = h264Session->slotRequest(server.port(), "slot=0&stream=alice");
    EXPECT_EQ(refused.status, 415) << refused.head;
    EXPECT_NE(refused.header("X-Webrtc-Slot-Reject").find(codec), std::string::npos) << refused.head;
  }

  // A stack of its own whose video is `codecs` only: a peer that cannot
  // take the others.
  static bool BuildStackWithVideo(internal::RtcStack& stack, const std::string& name,
                                  const std::vector<std::string>& codecs) {
    auto options = LoopbackH264StackOptions(name);
    options.videoEncoders = internal::CreateCallVideoEncoderFactory(codecs);
    options.videoDecoders = internal::CreateCallVideoDecoderFactory(codecs);
    return stack.build(std::move(options));
  }

  // One track of `colour` published as `stream` from `stack`.
  static std::unique_ptr<MediaTestPeer> PublisherOn(internal::RtcStack& stack, int port, const std::string& stream,
                                                    PatternColour colour) {
    auto peer = std::make_unique<MediaTestPeer>(stack);
    peer->addPatternTrack(colour);
    peer->setBearerToken(MediaServer::token(stream));
    EXPECT_EQ(peer->negotiate(port, "/whip/live/" + stream).status, 201) << stream;
    return peer;
  }

  // A session playing `stream` on slot 0 sends a re-offer adding slot 1,
  // rewritten by `edit`, which is answered `status`. A refused one leaves the
  // session as it was: slot 0 goes on, slot 1 is not negotiated (its bind
  // waits), and the next offer is answered, slot 1 then carrying the stream.
  // The answer to the rewritten offer.
  RawAnswer ReOfferOfASession(MediaServer& server, const std::string& stream,
                              const std::function<std::string(const std::string&)>& edit, int status) {
    auto session = player(server.port(), "/whep/live/session?session=1", 1);
    const std::string bind = "slot=0&stream=" + stream;
    EXPECT_EQ(session->slotRequest(server.port(), bind).status, 200);
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << server.log();
    session->addReceiveSlots(1);
    const RawAnswer reOffered = session->renegotiate(server.port(), edit);
    EXPECT_EQ(reOffered.status, status) << reOffered.head << reOffered.body;
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << "the session's slot stopped\n" << server.log();
    const std::string bindSecond = "slot=1&stream=" + stream;
    EXPECT_EQ(session->slotRequest(server.port(), bindSecond).status, reOffered.status == 200 ? 200 : 202);

    const RawAnswer next = session->renegotiate(server.port());
    EXPECT_EQ(next.status, 200) << next.head << next.body << server.log();
    EXPECT_EQ(session->slotRequest(server.port(), bindSecond).status, 200);
    EXPECT_TRUE(MoreCodedFrames(session->slot(1), 10)) << server.log();
    EXPECT_TRUE(MoreCodedFrames(session->slot(0), 10)) << server.log();
    return reOffered;
  }

  internal::RtcStack stack_;
};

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

TEST_F(MediaServerTest, SessionSlotsBindRenegotiateAndSwitch) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  auto bob = publisher(server.port(), "bob", {kBob, kBobLow});
  auto session = player(server.port(), "/whep/live/session?session=1", 2);
  ASSERT_EQ(session->resource().rfind("/whep/resource/", 0), 0u);

  RawAnswer bind = session->slotRequest(server.port(), "slot=0&stream=alice&t=1");
  EXPECT_EQ(bind.status, 200) << bind.head;
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Codecs"), "H264");
  bind = session->slotRequest(server.port(), "slot=1&stream=bob");
  EXPECT_EQ(bind.status, 200);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Source"), "live");
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 20)) << server.log();
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 20));
  EXPECT_TRUE(SameColour(session->slot(0).lastColour(), kAlice));
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBob));
  // Audio of slot 0 (alice's), off and on again.
  EXPECT_TRUE(WaitUntil([&] { return HeardSound(session->audioReceived()); }, kMediaWait));
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&audio=0").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t silentFrom = session->audioReceived().packets;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->audioReceived().packets, silentFrom);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&audio=1").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return session->audioReceived().packets > silentFrom + 25; }, kMediaWait));

  // A slot beyond the negotiated ones: 202 pending, PATCH, the same bind again.
  bind = session->slotRequest(server.port(), "slot=3&stream=alice");
  EXPECT_EQ(bind.status, 202);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-State"), "pending-negotiation");
  session->addReceiveSlots(2);
  const RawAnswer patched = session->renegotiate(server.port());
  ASSERT_EQ(patched.status, 200) << patched.head << patched.body;
  EXPECT_EQ(session->slotRequest(server.port(), "slot=3&stream=alice").status, 200);
  ASSERT_EQ(session->slotCount(), 4u);
  ASSERT_TRUE(MoreCodedFrames(session->slot(3), 20)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(3).lastColour(), kAlice));

  // Video off and on again; the partner's video stops when this one starts.
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&active=0").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int stopped = session->slot(0).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(0).frames(), stopped);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&active=1&partner=3").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopped = session->slot(3).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(3).frames(), stopped);

  // Unbind: nothing more arrives. Rebind to bob's low track.
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopped = session->slot(1).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(1).frames(), stopped);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=bob&stream_type=low").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 10));
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBobLow));

  // A stream not published yet binds as absent and feeds the slot once it is.
  bind = session->slotRequest(server.port(), "slot=2&stream=carol");
  EXPECT_EQ(bind.status, 200);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Source"), "absent");
  auto carol = publisher(server.port(), "carol", {kBob});
  ASSERT_TRUE(MoreCodedFrames(session->slot(2), 10)) << server.log();
}

// The most slots a session has: 34 pairs negotiate and the last slot carries
// its stream; with --max-slots 4, slots beyond answer inactive and their
// binds are refused.
TEST_F(MediaServerTest, SessionSlotsAreBoundedByTheLimit) {
  struct Case {
    std::vector<std::string> flags;
    int offered;
    std::string lastBind;
    int lastStatus;
    bool lastReceives;
  };
  const std::vector<Case> cases{
      {{}, media::kMaxSlots, "slot=33&stream=alice", 200, true},
      {{"--max-slots", "4"}, 6, "slot=5&stream=alice", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    auto alice = publisher(server.port(), "alice", {kAlice});
    auto session = player(server.port(), "/whep/live/session?session=1", c.offered);
    const RawAnswer bind = session->slotRequest(server.port(), c.lastBind);
    EXPECT_EQ(bind.status, c.lastStatus) << bind.head << bind.body;
    EXPECT_EQ(session->slotRequest(server.port(), "slot=34&stream=alice").status, 400);
    if (c.lastReceives) {
      EXPECT_TRUE(MoreCodedFrames(session->slot(c.offered - 1), 10)) << server.log();
    } else {
      EXPECT_EQ(session->slotRequest(server.port(), "slot=3&stream=alice").status, 200);
      EXPECT_TRUE(MoreCodedFrames(session->slot(3), 10)) << server.log();
      EXPECT_EQ(session->slot(5).frames(), 0);
    }
  }
}

// One row per refusal mode: what a client that must fall back is answered.
TEST_F(MediaServerTest, RefusalModesAnswerAsConfigured) {
  struct Case {
    std::vector<std::string> flags;
    std::string request;  // "session", "bind0", "bind3", "patch"
    int status;
    std::string stateHeader;
  };
  const std::vector<Case> cases{
      {{}, "session", 201, ""},
      {{"--refuse-sessions"}, "session", 404, ""},
      {{}, "bind0", 200, ""},
      {{"--no-slot-api"}, "bind0", 405, ""},
      {{}, "bind3", 202, "pending-negotiation"},
      {{"--no-renegotiation"}, "bind3", 409, ""},
      {{"--no-renegotiation"}, "patch", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + (c.flags.empty() ? "" : " " + c.flags[0]));
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    MediaTestPeer session(stack_);
    session.addReceiveSlots(2);
    const RawAnswer opened = session.negotiate(server.port(), "/whep/live/session?session=1");
    if (c.request == "session") {
      EXPECT_EQ(opened.status, c.status) << opened.body;
      continue;
    }
    ASSERT_EQ(opened.status, 201);
    RawAnswer answer;
    if (c.request == "bind0") answer = session.slotRequest(server.port(), "slot=0&stream=alice");
    if (c.request == "bind3") answer = session.slotRequest(server.port(), "slot=3&stream=alice");
    if (c.request == "patch") answer = session.renegotiate(server.port());
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    EXPECT_EQ(answer.header("X-Webrtc-Slot-State"), c.stateHeader);
  }
}

// The answer forms: an SDP body, or JSON for the /index/api/ form and with
// --answer-form json.
TEST_F(MediaServerTest, AnswersComeInTheFormAsked) {
  struct Case {
    std::vector<std::string> flags;
    std::string target;
    std::string contentType;
  };
  const std::vector<Case> cases{
      {{}, "/whip/live/s1", "application/sdp"},
      {{}, "/index/api/whip?app=live&stream=s1", "application/json"},
      {{"--answer-form", "json"}, "/whip/live/s1", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    MediaTestPeer peer(stack_);
    peer.addPatternTrack(kAlice);
    peer.setBearerToken(MediaServer::token("s1"));
    const RawAnswer answer = peer.negotiate(server.port(), c.target);
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    EXPECT_FALSE(answer.header("ETag").empty());
    if (c.contentType == "application/json") {
      const auto json = nlohmann::json::parse(answer.body);
      EXPECT_EQ(json["code"], 0);
      EXPECT_EQ(json["sdp"].get<std::string>().rfind("v=0", 0), 0u);
    }
    EXPECT_TRUE(WaitUntil([&] { return peer.connected(); }, kMediaWait));
  }
}

// Hostile or broken requests: each refused with its own status, the server
// still answering afterwards.
TEST_F(MediaServerTest, HostileRequestsAreRefusedClearly) {
  MediaServer server(0, {"--max-body-bytes", "65536"});
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
  };
  const std::string junkSdp = "v=0\r\nthis is not a session description\r\n";
  const std::vector<Case> cases{
      {"oversized offer", "POST", "/whip/live/a", "application/sdp", "v=0\r\n" + std::string(70000, 'x'), 413},
      {"malformed SDP", "POST", "/whip/live/a", "application/sdp", junkSdp, 400},
      {"not SDP at all", "POST", "/whep/live/a", "application/sdp", "hello", 400},
      {"wrong content type", "POST", "/whip/live/a", "image/png", "v=0\r\n", 415},
      {"escaped slash in a name", "POST", "/whip/live/a%2Fb", "application/sdp", "v=0\r\n", 400},
      {"stream name with a query char", "POST", "/index/api/whip?app=live&stream=a%26slot%3D1", "application/sdp",
       "v=0\r\n", 400},
      {"unknown endpoint", "POST", "/whip/a/b/c", "application/sdp", "v=0\r\n", 404},
      {"GET on an endpoint", "GET", "/whip/live/a", "", "", 405},
      {"play of a stream not published", "POST", "/whep/live/nobody", "application/sdp", junkSdp, 404},
      {"DELETE of an unknown resource", "DELETE", "/whip/resource/00112233445566778899aabb", "", "", 404},
      {"slot request on an unknown resource", "POST", "/whep/resource/00112233445566778899aabb?slot=0&stream=a", "",
       "", 404},
      {"slot out of range", "POST", "/whep/resource/00112233445566778899aabb?slot=34&stream=a", "", "", 400},
      {"PATCH with no known type", "PATCH", "/whep/resource/00112233445566778899aabb", "text/html", "x", 415},
  };
  // Publishers show a token: what is refused here is the request itself.
  const std::string bearer = "Authorization: Bearer " + MediaServer::token() + "\r\n";
  for (const auto& c : cases) {
    const RawAnswer answer = HttpCall(server.port(), c.method, c.target, c.contentType, c.body, bearer);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head << answer.body;
  }
  EXPECT_EQ(HttpCall(server.port(), "GET", "/healthz", "", "").status, 200);
}

TEST_F(MediaServerTest, SessionsStreamsAndPublishersAreBounded) {
  MediaServer server(0, {"--max-sessions", "2"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  // One publisher per stream.
  MediaTestPeer second(stack_);
  second.addPatternTrack(kBob);
  second.setBearerToken(MediaServer::token("alice"));
  EXPECT_EQ(second.negotiate(server.port(), "/whip/live/alice").status, 409);
  // Nobody publishes "nobody".
  MediaTestPeer lost(stack_);
  lost.addReceiveSlots(1);
  EXPECT_EQ(lost.negotiate(server.port(), "/whep/live/nobody").status, 404);
  auto viewer = player(server.port(), "/whep/live/alice", 1);
  // The third resource is one too many.
  MediaTestPeer third(stack_);
  third.addReceiveSlots(1);
  const RawAnswer refused = third.negotiate(server.port(), "/whep/live/alice");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many sessions"), std::string::npos);
  // Room again once one ends.
  EXPECT_EQ(viewer->end(server.port()).status, 200);
  MediaTestPeer fourth(stack_);
  fourth.addReceiveSlots(1);
  EXPECT_EQ(fourth.negotiate(server.port(), "/whep/live/alice").status, 201);
}

// An offer POSTed from `sourceIp` whose answer is never applied: a resource
// whose connection never comes up. `token` is shown as a bearer token.
RawAnswer OfferNeverConnected(int port, const std::string& target, const std::string& offer,
                              const std::string& sourceIp = "127.0.0.1", const std::string& token = "") {
  return RawExchange(port,
                     "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n" +
                         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                         "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer,
                     sourceIp, std::chrono::seconds(20));
}

// A publish whose connection is not up yet is taken over only by a publish
// of the same token subject (its own client trying again); anyone else's is
// refused and the first resource stays. A live publisher is never replaced.
TEST_F(MediaServerTest, APendingPublisherIsReplacedOnlyByTheSameSubject) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  MediaTestPeer alice(stack_);
  alice.addPatternTrack(kAlice);
  const std::string offer = alice.offer();
  const RawAnswer first = OfferNeverConnected(server.port(), "/whip/live/cam", offer, "127.0.0.1",
                                              MediaServer::token("cam", "alice"));
  ASSERT_EQ(first.status, 201) << first.head << first.body;

  const RawAnswer stranger = OfferNeverConnected(server.port(), "/whip/live/cam", offer, "127.0.0.1",
                                                 MediaServer::token("cam", "mallory"));
  EXPECT_EQ(stranger.status, 409) << stranger.head << stranger.body;
  EXPECT_EQ(server.streams()["resources"], 1) << server.streams().dump();

  // Alice's own retry takes the stream over, and the first resource is gone.
  MediaTestPeer retry(stack_);
  retry.addPatternTrack(kAlice);
  retry.setBearerToken(MediaServer::token("cam", "alice"));
  ASSERT_EQ(retry.negotiate(server.port(), "/whip/live/cam").status, 201);
  EXPECT_EQ(HttpCall(server.port(), "DELETE", first.header("Location"), "", "").status, 404);
  ASSERT_TRUE(WaitUntil([&] { return retry.connected(); }, kMediaWait)) << server.log();

  // Live: not even the same subject replaces it.
  MediaTestPeer again(stack_);
  again.addPatternTrack(kAlice);
  again.setBearerToken(MediaServer::token("cam", "alice"));
  EXPECT_EQ(again.negotiate(server.port(), "/whip/live/cam").status, 409);
}

// Where watching needs a token, a player let in with a token for alice's
// stream cannot switch its connection over to bob's with it, nor with none:
// the refused bind leaves the slot showing alice. A token for bob, or one for
// every stream, adds bob.
TEST_F(MediaServerTest, APlayersTokenForOneStreamAddsNoOther) {
  MediaServer server(0, {"--play-needs-token"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  auto bob = publisher(server.port(), "bob", {kBob});
  const auto token = [](const std::string& stream) {
    return "token=" + wire::PercentEncode(MediaServer::token(stream, "viewer", /*mayPublish=*/false));
  };
  auto viewer = player(server.port(), "/whep/live/alice?" + token("alice"), 2);
  ASSERT_EQ(viewer->resource().rfind("/whep/resource/", 0), 0u);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(0), 10)) << server.log();

  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob&" + token("alice")).status, 403);
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=1&stream=bob&" + token("alice")).status, 403);
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob").status, 401);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(0), 20));
  EXPECT_TRUE(SameColour(viewer->slot(0).lastColour(), kAlice)) << "a refused bind changed the slot";

  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=1&stream=bob&" + token("bob")).status, 200);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(1), 10)) << server.log();
  EXPECT_TRUE(SameColour(viewer->slot(1).lastColour(), kBob));
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob&" + token("*")).status, 200);
}

// Resources whose connection is not up count against a bound of their own,
// per client address and in total, so clients that never connect cannot
// fill the server for the connect timeout; connected ones do not count.
TEST_F(MediaServerTest, ResourcesThatNeverConnectAreBoundedPerAddressAndInTotal) {
  MediaServer server(0, {"--max-unconnected-per-address", "2", "--max-unconnected", "3"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  ASSERT_TRUE(WaitUntil([&] { return alice->connected(); }, kMediaWait)) << server.log();
  MediaTestPeer idle(stack_);
  idle.addReceiveSlots(1);
  const std::string offer = idle.offer();
  const std::string session = "/whep/live/s?session=1";
  const RawAnswer first = OfferNeverConnected(server.port(), session, offer, "127.0.0.1");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(OfferNeverConnected(server.port(), "/whep/live/alice", offer, "127.0.0.1").status, 201);
  const RawAnswer thirdHere = OfferNeverConnected(server.port(), session, offer, "127.0.0.1");
  EXPECT_EQ(thirdHere.status, 503);
  EXPECT_NE(thirdHere.body.find("from this address"), std::string::npos) << thirdHere.body;
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "127.0.0.2").status, 201);
  const RawAnswer overall = OfferNeverConnected(server.port(), session, offer, "127.0.0.3");
  EXPECT_EQ(overall.status, 503);
  EXPECT_NE(overall.body.find("waiting for their connection"), std::string::npos) << overall.body;
  // One ended: its address has room again.
  EXPECT_EQ(HttpCall(server.port(), "DELETE", first.header("Location"), "", "").status, 200);
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "127.0.0.1").status, 201);
}

// The slot request rules, one row per input.
// An Opus packet lasts its configuration's frame length times its frame
// count (RFC 6716 section 3.1), in 48 kHz ticks; 0 when it does not read.
TEST(MediaAudioRelayTest, OpusPacketsLastWhatTheirTocByteTells) {
  struct Case {
    std::vector<uint8_t> packet;
    uint32_t ticks;
  };
  const Case cases[] = {
      {{16 << 3, 0xAA}, 120},          // CELT 2.5 ms, one frame
      {{17 << 3, 0xAA}, 240},          // CELT 5 ms
      {{8 << 3, 0xAA}, 480},           // SILK 10 ms
      {{31 << 3, 0xAA}, 960},          // CELT 20 ms (browsers)
      {{13 << 3 | 1, 0xAA}, 1920},     // hybrid 20 ms, two frames of one size (code 1)
      {{2 << 3 | 2, 3, 0xAA}, 3840},   // SILK 40 ms, two frames of their own sizes (code 2)
      {{3 << 3 | 3, 2, 0xAA}, 5760},   // SILK 60 ms, two frames counted (code 3): 120 ms, the longest
      {{16 << 3 | 3, 48}, 5760},       // 48 frames of 2.5 ms
      {{16 << 3 | 3, 0xC4}, 480},      // 4 frames of 2.5 ms (the padding and VBR flags set)
      {{3 << 3 | 3, 3}, 0},            // 180 ms: beyond any packet
      {{31 << 3 | 3, 0}, 0},           // no frames
      {{31 << 3 | 3}, 0},              // no frame count
      {{}, 0},                         // empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::OpusPacketTicks(c.packet), c.ticks) << testing::PrintToString(c.packet);
  }
}

// An encoded frame as libwebrtc hands it to a frame transformer.
class TestAudioFrame : public webrtc::TransformableFrameInterface {
 public:
  TestAudioFrame(uint32_t timestamp, std::vector<uint8_t> data) : timestamp_(timestamp), data_(std::move(data)) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 111; }
  uint32_t GetSsrc() const override { return 1; }
  uint32_t GetTimestamp() const override { return timestamp_; }

 private:
  uint32_t timestamp_;
  std::vector<uint8_t> data_;
};

// A viewer slot's audio sender without the network: what libwebrtc does with
// the pieces the slot's source feeds it, one at a time (its placeholder
// encoder makes a packet of each, the slot's transformer fills it), and the
// packets that leave.
class SlotAudioSender : public webrtc::AudioTrackSinkInterface {
 public:
  struct Packet {
    uint32_t timestamp;
    std::vector<uint8_t> payload;
  };

  explicit SlotAudioSender(const rtc::scoped_refptr<media::SlotAudioSource>& source)
      : source_(source),
        encoder_(media::CreatePlaceholderAudioEncoderFactory(nullptr)->MakeAudioEncoder(
            111, webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt)),
        sent_(rtc::make_ref_counted<Sent>()) {
    source_->AddSink(this);
    source_->transformer()->RegisterTransformedFrameCallback(sent_);
  }
  ~SlotAudioSender() override { source_->RemoveSink(this); }

  void OnData(const void* data, int, int, size_t channels, size_t frames) override {
    const auto* samples = static_cast<const int16_t*>(data);
    pieces_.emplace_back(samples, samples + channels * frames);
  }

  // Drops what was fed since the last call, as libwebrtc does until the
  // send stream starts (when the viewer's transport first connects: the slot
  // is fed from negotiation on).
  void drop() { pieces_.clear(); }
  // Encodes and sends what was fed since the last call (libwebrtc does that
  // on its encoder queue, after the source's call).
  void send() {
    for (const auto& piece : pieces_) {
      rtc::Buffer encoded;
      const auto info = encoder_->Encode(inputTimestamp_, piece, &encoded);
      inputTimestamp_ += piece.size();
      source_->transformer()->Transform(std::make_unique<TestAudioFrame>(
          info.encoded_timestamp, std::vector<uint8_t>(encoded.data(), encoded.data() + encoded.size())));
    }
    pieces_.clear();
  }
  const std::vector<Packet>& packets() const { return sent_->packets; }

 private:
  struct Sent : webrtc::TransformedFrameCallback {
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
      const auto data = frame->GetData();
      packets.push_back({frame->GetTimestamp(), std::vector<uint8_t>(data.begin(), data.end())});
    }
    std::vector<Packet> packets;
  };

  rtc::scoped_refptr<media::SlotAudioSource> source_;
  std::unique_ptr<webrtc::AudioEncoder> encoder_;
  rtc::scoped_refptr<Sent> sent_;
  std::vector<std::vector<int16_t>> pieces_;
  uint32_t inputTimestamp_ = kFirstTimestamp;

 public:
  static constexpr uint32_t kFirstTimestamp = 1000;
};

// A viewer's audio packets carry the publisher's payloads, and their
// timestamps step by what each payload lasts: by its TOC byte, or by the
// publisher's timestamps when the payloads do not read as Opus (scrambled).
// Before, a packet moved the timeline on by at least 10 ms: a publisher's
// 2.5 and 5 ms frames reached viewers four and two times too fast.
TEST(MediaAudioRelayTest, ViewersTimestampsStepByWhatEachPayloadLasts) {
  struct Sent {
    uint32_t step;                 // from the packet before, in the publisher's timestamps
    std::vector<uint8_t> payload;  // empty: not forwarded
  };
  struct Case {
    std::string name;
    std::vector<Sent> sent;
    std::vector<uint32_t> steps;  // of the viewer's timestamps, packet to packet
  };
  const std::vector<uint8_t> celt2ms5{16 << 3, 1, 2};
  const std::vector<uint8_t> celt5ms{17 << 3, 3, 4};
  const std::vector<uint8_t> celt20ms{31 << 3, 5, 6};
  const std::vector<uint8_t> silk60ms{3 << 3, 7, 8};
  // celt20ms scrambled with a key starting 0xA1: reads as two 60 ms frames.
  const std::vector<uint8_t> scrambled{31 << 3 ^ 0xA1, 5 ^ 0x3C, 6 ^ 0x77};
  const Case cases[] = {
      {"2.5 ms frames", {{0, celt2ms5}, {120, celt2ms5}, {120, celt2ms5}, {120, celt2ms5}}, {120, 120, 120}},
      {"5 ms frames", {{0, celt5ms}, {240, celt5ms}, {240, celt5ms}}, {240, 240}},
      {"20 ms frames", {{0, celt20ms}, {960, celt20ms}, {960, celt20ms}}, {960, 960}},
      {"60 ms frames", {{0, silk60ms}, {2880, silk60ms}, {2880, silk60ms}}, {2880, 2880}},
      {"20 then 5 ms frames", {{0, celt20ms}, {960, celt20ms}, {960, celt5ms}, {240, celt5ms}}, {960, 960, 240}},
      // The step from a packet that read as noise tells; the first has no step before it.
      {"scrambled 20 ms frames", {{0, scrambled}, {960, scrambled}, {960, scrambled}, {960, scrambled}},
       {5760, 960, 960}},
      // No frame count: 20 ms before a step tells, then the steps.
      {"unreadable 5 ms frames", {{0, {16 << 3 | 3}}, {240, {16 << 3 | 3}}, {240, {16 << 3 | 3}}}, {960, 240}},
      {"an empty packet among 5 ms frames", {{0, celt5ms}, {240, {}}, {0, celt5ms}, {240, celt5ms}}, {240, 240}},
      // A lost packet's time stays in the timeline (after the packet that follows it).
      {"a lost 20 ms frame", {{0, celt20ms}, {960, celt20ms}, {1920, celt20ms}, {960, celt20ms}}, {960, 960, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::AudioRelay relay;
    auto source = rtc::make_ref_counted<media::SlotAudioSource>();
    relay.subscribe(source);
    SlotAudioSender sender(source);
    uint32_t timestamp = 0xFFFFF000u;  // wraps on the way
    std::vector<std::vector<uint8_t>> forwarded;
    for (const Sent& sent : c.sent) {
      timestamp += sent.step;
      relay.onFrame(TestAudioFrame(timestamp, sent.payload));
      if (!sent.payload.empty()) forwarded.push_back(sent.payload);
      sender.send();
    }
    ASSERT_EQ(sender.packets().size(), forwarded.size());
    std::vector<uint32_t> steps;
    for (size_t i = 0; i < forwarded.size(); ++i) {
      EXPECT_EQ(sender.packets()[i].payload, forwarded[i]) << "packet " << i;
      if (i > 0) steps.push_back(sender.packets()[i].timestamp - sender.packets()[i - 1].timestamp);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

// A publisher's audio frames, each lasting what its TOC byte tells (2.5 to
// 60 ms in turn) and each payload its own.
std::vector<std::vector<uint8_t>> VariedOpusFrames(int count) {
  const uint8_t tocs[] = {16 << 3, 17 << 3, 8 << 3, 31 << 3, 3 << 3};
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < count; ++i) frames.push_back({tocs[i % 5], static_cast<uint8_t>(i)});
  return frames;
}

// A publisher's relay feeding one viewer slot, the publisher's frames
// stamped one after another.
struct RelayedSlot {
  RelayedSlot() : sender(source) { relay.subscribe(source); }
  void publish(const std::vector<uint8_t>& frame) {
    relay.onFrame(TestAudioFrame(timestamp, frame));
    timestamp += media::OpusPacketTicks(frame);
  }

  media::AudioRelay relay;
  rtc::scoped_refptr<media::SlotAudioSource> source = rtc::make_ref_counted<media::SlotAudioSource>();
  SlotAudioSender sender;
  uint32_t timestamp = 0;
};

// A viewer's sender that fell behind (more than 25 frames waiting) loses the
// oldest frames whole: every packet that leaves carries a payload with what
// that payload lasts, and the dropped frames' time stays in the timeline.
// Before, the payloads went one packet out of step with the durations (each
// sent with the duration of the frame before) while the backlog lasted.
TEST(MediaAudioRelayTest, FramesDroppedFromABacklogTakeTheirDurationsWithThem) {
  RelayedSlot slot;
  auto& sender = slot.sender;
  const auto frames = VariedOpusFrames(30);
  std::vector<uint32_t> startOf;  // in the viewer's timeline
  uint32_t viewerTime = SlotAudioSender::kFirstTimestamp;
  for (const auto& frame : frames) {
    slot.publish(frame);
    startOf.push_back(viewerTime);
    viewerTime += media::OpusPacketTicks(frame);
  }
  sender.send();
  ASSERT_EQ(sender.packets().size(), 25u);
  for (size_t i = 0; i < sender.packets().size(); ++i) {
    const size_t frame = frames.size() - 25 + i;
    EXPECT_EQ(sender.packets()[i].payload, frames[frame]) << "packet " << i;
    EXPECT_EQ(sender.packets()[i].timestamp, startOf[frame]) << "packet " << i;
  }
  // Once caught up, each frame leaves as it comes.
  slot.publish(frames[0]);
  sender.send();
  ASSERT_EQ(sender.packets().size(), 26u);
  EXPECT_EQ(sender.packets().back().payload, frames[0]);
  EXPECT_EQ(sender.packets().back().timestamp, viewerTime);
}

// Frames fed to a slot before its sender encodes (libwebrtc drops those
// pieces until the viewer's transport first connects) are not sent later:
// each frame after leaves with the packet made for it. Before, every such
// frame stayed queued and delayed the slot's audio by one packet for good
// (a 60 ms stream was seen 240 ms late).
TEST(MediaAudioRelayTest, FramesFedBeforeTheSenderEncodesDoNotDelayTheRest) {
  RelayedSlot slot;
  auto& sender = slot.sender;
  const auto frames = VariedOpusFrames(13);
  for (size_t i = 0; i < frames.size(); ++i) {
    slot.publish(frames[i]);
    if (i < 3) {
      sender.drop();
      continue;
    }
    sender.send();
    ASSERT_EQ(sender.packets().size(), i - 2);
    EXPECT_EQ(sender.packets().back().payload, frames[i]) << "frame " << i;
  }
  for (size_t i = 1; i < sender.packets().size(); ++i) {
    EXPECT_EQ(sender.packets()[i].timestamp - sender.packets()[i - 1].timestamp,
              media::OpusPacketTicks(sender.packets()[i - 1].payload))
        << "packet " << i;
  }
}

// A player whose UDP does not get through, and whose offer therefore carries
// only TCP candidates, is answered with the server's TCP candidates and plays
// over TCP. With --tcp-candidates every answer carries them, even to an offer
// without candidates (the SDK's player sends none).
TEST_F(MediaServerTest, PlayerReachableOnlyOverTcpGetsTheServersTcpCandidates) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  MediaTestPeer viewer(stack_);
  viewer.addReceiveSlots(1);
  viewer.reachOnlyOverTcp();
  const RawAnswer answer = viewer.negotiate(server.port(), "/whep/live/alice");
  ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  EXPECT_NE(answer.body.find(" tcp "), std::string::npos) << answer.body;
  ASSERT_TRUE(MoreCodedFrames(viewer.slot(0), 30)) << server.log();
  EXPECT_TRUE(SameColour(viewer.slot(0).lastColour(), kAlice));

  MediaServer always(0, {"--tcp-candidates"});
  ASSERT_GT(always.port(), 0);
  auto bob = publisher(always.port(), "bob", {kBob});
  MediaTestPeer silent(stack_);
  silent.addReceiveSlots(1);
  std::string offer;
  std::istringstream lines(silent.offer());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) != 0) offer += line + "\n";
  }
  const RawAnswer withTcp = HttpCall(always.port(), "POST", "/whep/live/bob", "application/sdp", offer);
  ASSERT_EQ(withTcp.status, 201) << withTcp.head << withTcp.body;
  EXPECT_NE(withTcp.body.find(" tcp "), std::string::npos) << withTcp.body;
}

// Clients that leave while their requests wait (their time limit ran out
// behind other negotiations) are not negotiated for: no publisher is left
// behind for them, and those not yet begun are skipped.
TEST_F(MediaServerTest, RequestsOfClientsThatLeftAreNotNegotiated) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  MediaTestPeer peer(stack_);
  peer.addPatternTrack(kAlice);
  const std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());
  constexpr int kLeaving = 12;
  for (int i = 0; i < kLeaving; ++i) {
    const int fd = ConnectFrom("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /whip/live/gone" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + MediaServer::token() +
                                "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                std::to_string(offer.size()) + "\r\n\r\n" + offer));
    ::close(fd);
  }
  auto count = [&](const std::string& text) {
    const std::string log = server.log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return count("left before its turn") + count("left during its answer") == kLeaving; }, kMediaWait))
      << server.log();
  EXPECT_GT(count("left before its turn"), 0) << server.log();
  EXPECT_TRUE(server.streams()["streams"].empty()) << server.streams().dump();
  // The server still serves those who wait for their answers.
  auto alice = publisher(server.port(), "alice", {kAlice});
  auto viewer = player(server.port(), "/whep/live/alice", 1);
  EXPECT_TRUE(MoreCodedFrames(viewer->slot(0), 10)) << server.log();
}

// Sessions join, bind, add slots and bind those at the same time, while the
// stream they watch ends and is published again, and later half of them end
// while the rest renegotiate: every bound slot shows the stream, and the
// server counts each binding once.
TEST_F(MediaServerTest, SessionsNegotiatingAtOnceStayConsistent) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<MediaTestPeer>> sessions(kSessions);
  std::vector<std::string> faults(kSessions);
  std::vector<std::thread> joins;
  for (int i = 0; i < kSessions; ++i) {
    joins.emplace_back([&, i] {
      auto session = std::make_unique<MediaTestPeer>(stack_);
      session->addReceiveSlots(2);
      std::string& fault = faults[i];
      const auto expect = [&](const RawAnswer& answer, int status, const char* what) {
        if (answer.status != status) fault += std::string(what) + ": " + std::to_string(answer.status) + "\n";
      };
      expect(session->negotiate(server.port(), "/whep/live/session?session=1"), 201, "join");
      expect(session->slotRequest(server.port(), "slot=0&stream=alice"), 200, "bind 0");
      expect(session->slotRequest(server.port(), "slot=3&stream=alice"), 202, "bind 3 before its m-line");
      session->addReceiveSlots(2);
      expect(session->renegotiate(server.port()), 200, "renegotiation");
      expect(session->slotRequest(server.port(), "slot=3&stream=alice"), 200, "bind 3");
      sessions[i] = std::move(session);
    });
  }
  EXPECT_EQ(alice->end(server.port()).status, 200);
  alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  for (auto& join : joins) join.join();
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(faults[i].empty()) << "session " << i << ":\n" << faults[i] << server.log();
    EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(0), 10)) << i << server.log();
    EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(3), 10)) << i << server.log();
  }
  nlohmann::json streams = server.streams();
  EXPECT_EQ(streams["streams"][0]["viewers"], 2 * kSessions) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["video"][0]["viewers"], 2 * kSessions) << streams.dump();

  std::vector<std::thread> changes;
  std::vector<int> statuses(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    changes.emplace_back([&, i] {
      statuses[i] = i % 2 == 0 ? sessions[i]->end(server.port()).status : sessions[i]->renegotiate(server.port()).status;
    });
  }
  for (auto& change : changes) change.join();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(statuses[i], 200) << i << server.log();
  for (int i = 1; i < kSessions; i += 2) EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(3), 10)) << i << server.log();
  streams = server.streams();
  EXPECT_EQ(streams["streams"][0]["viewers"], kSessions) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["video"][0]["viewers"], kSessions) << streams.dump();
  EXPECT_EQ(streams["sessions"], kSessions / 2) << streams.dump();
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

TEST(MediaOfferCandidatesTest, OnlyOffersWithCandidatesAllTcpNeedTheServersTcpOnes) {
  const struct {
    const char* name;
    std::string offer;
    bool onlyTcp;
  } cases[] = {
      {"no candidates (trickled later, or never sent)", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
      {"UDP and TCP",
       "a=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"
       "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n",
       false},
      {"TCP only",
       "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n"
       "a=candidate:3 1 TCP 1518214911 198.51.100.7 9 typ host tcptype active\r\n",
       true},
      {"UDP in capitals", "a=candidate:1 1 UDP 2122260223 192.0.2.1 50000 typ host\n", false},
      {"a line too short to say is not counted",
       "a=candidate:1 1\r\na=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n", true},
      {"only a malformed line", "a=candidate:1\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::OfferReachesOnlyOverTcp(c.offer), c.onlyTcp) << c.name;
  }
}

TEST(MediaSlotRequestTest, QueriesReadByTheirRules) {
  struct Case {
    media::QueryFields query;
    bool ok;
    SlotRequest::Kind kind;
    int slot;
    std::string stream;
    bool low, paused, audioOff, on;
    int partner;
  };
  using K = SlotRequest::Kind;
  const std::vector<Case> cases{
      {{{"slot", "5"}, {"stream", "alice"}, {"stream_type", "low"}, {"paused", "1"}}, true, K::kBind, 5, "alice",
       true, true, false, true, -1},
      {{{"slot", "0"}, {"stream", "cam1"}, {"x", "1"}}, true, K::kBind, 0, "cam1", false, false, false, true, -1},
      {{{"slot", "2"}, {"stream", "bob"}, {"audio", "0"}}, true, K::kBind, 2, "bob", false, false, true, true, -1},
      {{{"slot", "7"}}, true, K::kBind, 7, "", false, false, false, true, -1},
      {{{"slot", "3"}, {"audio", "0"}}, true, K::kAudio, 3, "", false, false, false, false, -1},
      {{{"slot", "4"}, {"active", "1"}, {"partner", "5"}}, true, K::kVideo, 4, "", false, false, false, true, 5},
      {{{"slot", "4"}, {"active", "0"}}, true, K::kVideo, 4, "", false, false, false, false, -1},
      {{{"slot", "4"}, {"active", "1"}, {"partner", "4"}}, false, K::kVideo, 0, "", false, false, false, true, -1},
      {{{"slot", "34"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "-1"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "x"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"stream", "a"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"active", "2"}}, false, K::kVideo, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"stream", "a/b"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"stream", "a"}, {"stream_type", "tiny"}}, false, K::kBind, 0, "", false, false, false, true, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string problem;
    const auto request = media::ParseSlotRequest(c.query, media::kMaxSlots, &problem);
    ASSERT_EQ(request.has_value(), c.ok) << "row " << i << ": " << problem;
    if (!request) {
      EXPECT_FALSE(problem.empty()) << "row " << i;
      continue;
    }
    EXPECT_EQ(request->kind, c.kind) << "row " << i;
    EXPECT_EQ(request->slot, c.slot) << "row " << i;
    EXPECT_EQ(request->stream, c.stream) << "row " << i;
    EXPECT_EQ(request->lowStream, c.low) << "row " << i;
    EXPECT_EQ(request->paused, c.paused) << "row " << i;
    EXPECT_EQ(request->audioOff, c.audioOff) << "row " << i;
    EXPECT_EQ(request->on, c.on) << "row " << i;
    EXPECT_EQ(request->partner, c.partner) << "row " << i;
  }
}

// Which target each request path names.
TEST(MediaSlotRequestTest, PathsNameTheirTargets) {
  using K = media::MediaTarget::Kind;
  struct Case {
    std::string target;
    K kind;
    std::string stream;
    bool session;
    bool api;
  };
  const std::vector<Case> cases{
      {"/whip/live/cam1", K::kPublish, "cam1", false, false},
      {"/whep/live/cam1", K::kPlay, "cam1", false, false},
      {"/whep/live/cam1/", K::kPlay, "cam1", false, false},
      {"/whep/live/session?session=1", K::kPlay, "session", true, false},
      {"/whep/live/cam1?session=1", K::kPlay, "cam1", true, false},
      {"/index/api/whip?app=live&stream=s", K::kPublish, "s", false, true},
      {"/index/api/whep?app=live&stream=s&session=1", K::kPlay, "s", true, true},
      {"/whep/resource/0a1b", K::kResource, "", false, false},
      {"/whep/resource/../x", K::kNone, "", false, false},
      {"/whip/live", K::kNone, "", false, false},
      {"/streams", K::kStreams, "", false, false},
  };
  for (const auto& c : cases) {
    internal::HttpRequest request;
    request.target = c.target;
    const auto q = c.target.find('?');
    request.path = c.target.substr(0, q);
    request.query = q == std::string::npos ? "" : c.target.substr(q + 1);
    const media::MediaTarget target = media::ReadMediaTarget(request);
    EXPECT_EQ(target.kind, c.kind) << c.target;
    if (c.kind == K::kPublish || c.kind == K::kPlay) {
      EXPECT_EQ(target.stream, c.stream) << c.target;
      EXPECT_EQ(target.session, c.session) << c.target;
      EXPECT_EQ(target.apiForm, c.api) << c.target;
    }
  }
}

// A session whose slot was bound, before it was negotiated, to a stream in a
// codec its next offer does not carry: the slot is answered in a codec the
// offer has and stays empty, the renegotiation and the session's other slots
// go on, and later offers are answered too.
TEST_F(MediaServerTest, PendingBindInACodecTheOfferLacksLeavesTheSlotEmpty) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  internal::RtcStack vp8Stack;
  ASSERT_TRUE(BuildStackWithVideo(vp8Stack, "vp8", {"VP8"}));
  auto alice = PublisherOn(vp8Stack, server.port(), "alice", kAlice);
  auto bob = publisher(server.port(), "bob", {kBob});

  auto session = player(server.port(), "/whep/live/session?session=1", 1);  // H.264 only
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&stream=bob").status, 200);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=alice").status, 202);
  session->addReceiveSlots(1);
  const RawAnswer renegotiated = session->renegotiate(server.port());
  ASSERT_EQ(renegotiated.status, 200) << renegotiated.body << server.log();
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 30)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(0).lastColour(), kBob));
  EXPECT_EQ(session->slot(1).codedFrames(), 0) << "alice's VP8 went out on an H.264 slot";

  const RawAnswer refused = session->slotRequest(server.port(), "slot=1&stream=alice");
  EXPECT_EQ(refused.status, 415) << refused.head;
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=bob").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 20)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBob));
  session->addReceiveSlots(1);
  EXPECT_EQ(session->renegotiate(server.port()).status, 200) << "the session takes further offers";
}

// An offer from a foreign publisher that spells its video codec in lower or
// mixed case: encoding names are case-insensitive, and the stream is listed
// under the server's spelling.
TEST_F(MediaServerTest, OfferedCodecNamesMatchWhateverTheirCase) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  const auto offer = [](const std::string& rtpmap, const std::string& fmtp) {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += std::string(i == 0 ? "" : ":") + "AB";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=msid-semantic: WMS s\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qx7k\r\na=ice-pwd:u5d2Wm0zY1Hc8Jq4Lr6Tp9Vb\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint +
           "\r\na=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 " + rtpmap + "\r\n" + fmtp +
           "a=ssrc:1111 cname:foreign\r\na=ssrc:1111 msid:s v\r\n";
  };
  const std::string h264Fmtp = "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  struct Case {
    std::string stream;
    std::string rtpmap;
    std::string fmtp;
    int status;
    std::string codec;
  };
  const Case cases[] = {
      {"upper", "H264/90000", h264Fmtp, 201, "H264"},
      {"lower", "h264/90000", h264Fmtp, 201, "H264"},
      {"mixed", "Vp8/90000", "", 201, "VP8"},
      {"unknown", "theora/90000", "", 415, ""},
  };
  for (const Case& c : cases) {
    const RawAnswer answer =
        HttpCall(server.port(), "POST", "/whip/live/" + c.stream, "application/sdp", offer(c.rtpmap, c.fmtp),
                 "Authorization: Bearer " + MediaServer::token(c.stream) + "\r\n");
    EXPECT_EQ(answer.status, c.status) << c.rtpmap << ": " << answer.head << answer.body;
    if (c.status != 201) continue;
    std::string listed;
    const nlohmann::json described = server.streams();
    for (const auto& stream : described["streams"]) {
      if (stream.value("stream", "") == c.stream) listed = stream.value("codec", "");
    }
    EXPECT_EQ(listed, c.codec) << c.rtpmap << " " << described.dump();
  }
}

// An offerer may leave the DTLS role to the server (a=setup:actpass, what
// browsers send) or take one itself (RFC 8842): the server answers with the
// other role. A session's re-offer that would turn its running association
// round, or holdconn, is refused with the reason, and the session goes on
// (ReOfferOfASession).
TEST_F(MediaServerTest, OffersTakeEitherDtlsRoleUnlessItTurnsTheSessionsRound) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  struct Case {
    std::string setup;
    int firstOffer;
    int reOffer;
  };
  const Case cases[] = {
      {"actpass", 201, 200},
      {"passive", 201, 200},  // the server answers active, as it plays in the session
      {"active", 201, 400},   // a new association may take it; the session's would turn round
      {"holdconn", 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    const auto withSetup = [&](const std::string& sdp) {
      return absl::StrReplaceAll(sdp, {{"a=setup:actpass", "a=setup:" + c.setup}});
    };
    MediaTestPeer bob(stack_);
    bob.addPatternTrack(kBob);
    const RawAnswer published =
        HttpCall(server.port(), "POST", "/whip/live/bob-" + c.setup, "application/sdp", withSetup(bob.offer()),
                 "Authorization: Bearer " + MediaServer::token() + "\r\n");
    EXPECT_EQ(published.status, c.firstOffer) << published.head << published.body;
    if (published.status == 201) {
      EXPECT_TRUE(bob.applyAnswer(published.body));
    } else {
      EXPECT_NE(published.body.find("a=setup:actpass"), std::string::npos) << published.body;
    }

    const RawAnswer reOffered = ReOfferOfASession(server, "alice", withSetup, c.reOffer);
    if (reOffered.status != 200) {
      EXPECT_NE(reOffered.body.find("a=setup:" + c.setup), std::string::npos) << reOffered.body;
    }
  }
}

// The SDP text with `edit` applied to the m-section of `mid` only.
std::string EditMediaSection(const std::string& sdp, const std::string& mid,
                             const std::function<std::string(const std::string&)>& edit) {
  std::string edited;
  size_t start = 0;
  while (start < sdp.size()) {
    const size_t next = sdp.find("\r\nm=", start);
    const size_t end = next == std::string::npos ? sdp.size() : next + 2;
    const std::string part = sdp.substr(start, end - start);
    edited += part.find("\r\na=mid:" + mid + "\r\n") != std::string::npos ? edit(part) : part;
    start = end;
  }
  return edited;
}

// A session's re-offer that cannot be answered gets an error status and
// leaves the session as it was (ReOfferOfASession); before, an m-section
// without a codec to send, or a BUNDLE group libwebrtc refuses once the offer
// is being applied, failed inside libwebrtc and no later offer of the session
// was answered. A first offer with such a BUNDLE group is refused as well.
TEST_F(MediaServerTest, FailedRenegotiationLeavesTheSessionAsItWas) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  using Edit = std::function<std::string(const std::string&)>;
  const auto replace = [](std::string from, std::string to) -> Edit {
    return [=](const std::string& text) { return absl::StrReplaceAll(text, {{from, to}}); };
  };
  // Port 0 in the m-line: the m-section rejected.
  const Edit reject = [](const std::string& section) {
    const size_t port = section.find(' ') + 1;
    return section.substr(0, port) + "0" + section.substr(section.find(' ', port));
  };
  struct Case {
    std::string name;
    std::string mid;  // the m-section edited (1 the bound slot's video, 3 the added one's); empty: the whole offer
    Edit edit;
    int status;
    std::string reason;       // in the refusal's body
    bool firstOffer = false;  // a session's first offer (mids 0 and 1) is answered the same way
  };
  const Case cases[] = {
      {"the bound slot's codec dropped", "1", replace("H264/90000", "H263/90000"), 400, "H264"},
      {"the added slot in no codec the server sends", "3", replace("H264/90000", "H263/90000"), 400, "H264"},
      {"an unparsable codec line", "3", replace("a=rtpmap:", "a=rtpmap:x"), 400, ""},
      {"a BUNDLE group naming a mid no m-section has", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 7"), 400,
       "mid 7", true},
      {"a mid in two BUNDLE groups", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0\r\na=group:BUNDLE 1 0"), 400,
       "mid 0", true},
      {"a BUNDLE group whose first mid is rejected", "0", reject, 400, "mid 0"},
      {"the first mid of the session's BUNDLE group rejected, the group left out", "",
       [&](const std::string& sdp) {
         return EditMediaSection(absl::StrReplaceAll(sdp, {{"a=group:BUNDLE 0 1 2 3\r\n", ""}}), "0", reject);
       },
       400, "mid 0"},
      {"the session's BUNDLE group split", "", replace("a=group:BUNDLE 0 1 2 3", "a=group:BUNDLE 0 2\r\na=group:BUNDLE 1 3"),
       400, "mid 1"},
      // Taken as it is: the same mid twice in a group is read once.
      {"a mid listed twice in a BUNDLE group", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 1"), 200, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Edit edit = [&](const std::string& sdp) { return c.mid.empty() ? c.edit(sdp) : EditMediaSection(sdp, c.mid, c.edit); };
    if (c.firstOffer) {
      MediaTestPeer first(stack_);
      first.addReceiveSlots(1);
      const std::string original = first.offer();
      const std::string offer = edit(original);
      ASSERT_NE(offer, original);
      const RawAnswer answer = HttpCall(server.port(), "POST", "/whep/live/session?session=1", "application/sdp", offer);
      EXPECT_EQ(answer.status, c.status == 200 ? 201 : c.status) << answer.head << answer.body;
      EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
    }
    const RawAnswer reOffered = ReOfferOfASession(server, "alice", edit, c.status);
    EXPECT_NE(reOffered.body.find(c.reason), std::string::npos) << reOffered.body;
  }
}

}  // namespace
}  // namespace orvan::test
