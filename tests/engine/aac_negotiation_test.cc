// Which audio codec two stacks send with: AAC (MPEG4-GENERIC, AAC-hbr) when
// both list it first, Opus when the far side has no AAC (as a web browser or
// libwebrtc's own factories), whichever side offers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "encoder/aac_audio_codec_factories.h"
#include "internal/webrtc_mods.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "support/loopback_peers.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;
using internal::AacPlacement;

enum class AudioCodecs { kWithoutAac, kAacAfterOpus, kAacFirst };

// Whether `sdp` gives the payload type of `codec` (rtpmap name, any case)
// the "nack" feedback; nullopt when the codec is not in it.
std::optional<bool> HasNackFeedback(const std::string& sdp, const std::string& codec) {
  std::smatch m;
  const std::regex rtpmap("a=rtpmap:([0-9]+) " + codec + "/", std::regex::icase);
  if (!std::regex_search(sdp, m, rtpmap)) return std::nullopt;
  return sdp.find("a=rtcp-fb:" + m[1].str() + " nack\r\n") != std::string::npos;
}

// One side: a stack with the asked audio codecs and an audio track.
class Side {
 public:
  Side(const std::string& name, AudioCodecs codecs) {
    internal::RtcStackOptions options;
    options.networkThreadName = name + "_net";
    options.workerThreadName = name + "_work";
    options.signalingThreadName = name + "_sig";
    options.audioScene = 2;
    options.videoEncoders = internal::CreateCallVideoEncoderFactory({"H264"});
    options.videoDecoders = internal::CreateCallVideoDecoderFactory({"H264"});
    options.loopbackNetworkOnly = true;
    if (codecs != AudioCodecs::kWithoutAac) {
      const auto placement = codecs == AudioCodecs::kAacFirst ? AacPlacement::kFirst : AacPlacement::kAfterOpus;
      options.audioEncoders = internal::WithAacEncoder(internal::CreateCallAudioEncoderFactory(), placement);
      options.audioDecoders = internal::WithAacDecoder(internal::CreateCallAudioDecoderFactory(), placement);
    }
    built_ = stack_.build(std::move(options));
    if (!built_) return;
    UseLoopbackOnly(*stack_.factory());
    source_ = stack_.factory()->CreateAudioSource(cricket::AudioOptions());
    track_ = stack_.factory()->CreateAudioTrack(name + "-audio", source_.get());
    peer_ = MakeLoopbackPeer(*stack_.factory());
    built_ = peer_ && track_ && peer_->pc->AddTrack(track_, {name}).ok();
  }

  ~Side() {
    if (peer_) peer_->pc->Close();
    peer_.reset();
    stack_.releaseFactory([&] {
      track_ = nullptr;
      source_ = nullptr;
    });
  }

  bool built() const { return built_; }
  LoopbackPeer& peer() { return *peer_; }
  webrtc::Thread& signaling() { return *stack_.signalingThread(); }

  // The mime types of the audio codec sent and received, once both streams
  // carry bytes; empty until then.
  std::pair<std::string, std::string> codecs() {
    const auto report = StatsReport(*peer_->pc);
    if (!report) return {};
    const auto mime = [&](const auto* stream) -> std::string {
      if (!stream->codec_id.is_defined()) return "";
      const auto* codec = report->template GetAs<webrtc::RTCCodecStats>(*stream->codec_id);
      return codec != nullptr && codec->mime_type.is_defined() ? *codec->mime_type : "";
    };
    std::string sent, received;
    for (const auto* stream : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (stream->bytes_sent.is_defined() && *stream->bytes_sent > 0) sent = mime(stream);
    }
    for (const auto* stream : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (stream->bytes_received.is_defined() && *stream->bytes_received > 0) received = mime(stream);
    }
    if (sent.empty() || received.empty()) return {};
    return {sent, received};
  }

 private:
  internal::RtcStack stack_;
  bool built_ = false;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> source_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track_;
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST(AacNegotiationTest, AacOnlyWhenBothSidesPreferItOpusWithAPeerWithoutAac) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  struct Case {
    const char* what;
    AudioCodecs offerer;
    AudioCodecs answerer;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"both prefer AAC", AudioCodecs::kAacFirst, AudioCodecs::kAacFirst, "audio/MPEG4-GENERIC"},
      {"AAC preferred, answerer without AAC", AudioCodecs::kAacFirst, AudioCodecs::kWithoutAac, "audio/opus"},
      {"offerer without AAC, answerer prefers it", AudioCodecs::kWithoutAac, AudioCodecs::kAacFirst, "audio/opus"},
      {"AAC offered after Opus on both sides", AudioCodecs::kAacAfterOpus, AudioCodecs::kAacAfterOpus, "audio/opus"},
  };
  for (const Case& c : cases) {
    Side offerer("off", c.offerer);
    Side answerer("ans", c.answerer);
    ASSERT_TRUE(offerer.built() && answerer.built()) << c.what;
    const std::string answer = Negotiate(offerer.peer(), offerer.signaling(), answerer.peer(), answerer.signaling());
    ASSERT_FALSE(answer.empty()) << c.what << ": the call did not connect";
    const bool aac = std::string(c.codec) == "audio/MPEG4-GENERIC";
    EXPECT_EQ(answer.find("MPEG4-GENERIC/48000/2") != std::string::npos, c.offerer != AudioCodecs::kWithoutAac && c.answerer != AudioCodecs::kWithoutAac)
        << c.what << "\n" << answer;
    if (aac) {
      EXPECT_NE(answer.find("mode=AAC-hbr"), std::string::npos) << answer;
      EXPECT_NE(answer.find("sizelength=13"), std::string::npos) << answer;
    }
    // Lost audio packets are asked for again, AAC's as Opus's.
    if (internal::HasWebRtcMod("audio-nack")) {
      EXPECT_EQ(HasNackFeedback(answer, "opus"), std::optional<bool>(true)) << c.what << "\n" << answer;
      if (aac) {
        EXPECT_EQ(HasNackFeedback(answer, "MPEG4-GENERIC"), std::optional<bool>(true)) << answer;
      }
    }
    std::pair<std::string, std::string> offered, answered;
    const bool flowing = WaitUntil(
        [&] {
          offered = offerer.codecs();
          answered = answerer.codecs();
          return !offered.first.empty() && !answered.first.empty();
        },
        30s);
    EXPECT_TRUE(flowing) << c.what;
    EXPECT_EQ(offered, std::make_pair(std::string(c.codec), std::string(c.codec))) << c.what;
    EXPECT_EQ(answered, std::make_pair(std::string(c.codec), std::string(c.codec))) << c.what;
  }
}

}  // namespace
}  // namespace orvan::test
