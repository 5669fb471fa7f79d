// The engine's video against a peer of another make, built as a web browser
// is: libwebrtc's own codec factories (H.264 in Baseline, Constrained Baseline
// and Main, VP8, VP9), its H.264 formats in an order of its own. Whichever
// side offers, the engine sends video only on a payload type of the answer,
// and the far side decodes it. A far side may drop media on any other payload
// type (RFC 3264, section 7); this one would not, so the payload types are
// read from both sides' statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/engine_test_doubles.h"
#include "engine/synthetic_camera.h"
#include "internal/sdk_runtime.h"
#include "platform/codec_support.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/rtc_stack.h"
#include "support/loopback_peers.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
// Decoded on the far side before the payload types are compared.
constexpr uint32_t kFramesDecoded = 10;

// What one side's video RTP stream carries: the payload type of its codec
// (-1 while there is none) and, received, the frames decoded.
struct VideoRtp {
  int payloadType = -1;
  uint32_t framesDecoded = 0;
};

template <typename StreamStats>
VideoRtp VideoStreamOf(webrtc::PeerConnectionInterface& pc) {
  VideoRtp rtp;
  const auto report = StatsReport(pc);
  if (!report) return rtp;
  for (const StreamStats* stream : report->template GetStatsOfType<StreamStats>()) {
    if (!stream->kind.is_defined() || *stream->kind != "video") continue;
    if constexpr (std::is_same_v<StreamStats, webrtc::RTCInboundRTPStreamStats>) {
      if (stream->frames_decoded.is_defined()) rtp.framesDecoded = *stream->frames_decoded;
    }
    if (!stream->codec_id.is_defined()) continue;
    const auto* codec = report->template GetAs<webrtc::RTCCodecStats>(*stream->codec_id);
    if (codec != nullptr && codec->payload_type.is_defined()) {
      rtp.payloadType = static_cast<int>(*codec->payload_type);
    }
  }
  return rtp;
}

// The payload types of the description's video section.
std::set<int> VideoPayloadTypes(const std::string& sdp) {
  std::set<int> types;
  const size_t line = sdp.find("m=video ");
  if (line == std::string::npos) return types;
  std::istringstream fields(sdp.substr(line, sdp.find("\r\n", line) - line));
  std::string field;
  for (int index = 0; fields >> field; ++index) {
    if (index >= 3) types.insert(std::stoi(field));  // after "m=video", the port and the protocol
  }
  return types;
}

std::string Listed(const std::set<int>& types) {
  std::string text;
  for (int type : types) text += (text.empty() ? "" : " ") + std::to_string(type);
  return text;
}

// An offer whose video section lists H.265 first, on a payload type of its
// own: what a peer with an H.265 codec would offer.
std::string WithH265First(const std::string& offer) {
  const std::set<int> used = VideoPayloadTypes(offer);
  int free = 96;
  while (used.count(free) != 0) ++free;
  std::string sdp = offer;
  const size_t line = sdp.find("m=video ");
  const size_t protocolEnd = sdp.find("SAVPF ", line) + 6;
  sdp.insert(protocolEnd, std::to_string(free) + " ");
  sdp.insert(sdp.find("a=rtpmap:", line), "a=rtpmap:" + std::to_string(free) + " H265/90000\r\n");
  return sdp;
}

// The far side's codec order: H.264 formats as "profile-level-id/packetization-mode",
// then retransmission.
std::vector<webrtc::RtpCodecCapability> FarCodecOrder(webrtc::PeerConnectionFactoryInterface& factory,
                                                      const std::vector<std::string>& h264) {
  const auto capabilities = factory.GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
  std::vector<webrtc::RtpCodecCapability> order;
  for (const std::string& wanted : h264) {
    for (const auto& codec : capabilities) {
      const auto param = [&](const char* key) {
        const auto it = codec.parameters.find(key);
        return it == codec.parameters.end() ? std::string() : it->second;
      };
      if (codec.name == "H264" &&
          param("profile-level-id") + "/" + param("packetization-mode") == wanted) {
        order.push_back(codec);
      }
    }
  }
  for (const auto& codec : capabilities) {
    if (codec.name == "rtx") order.push_back(codec);
  }
  return order;
}

class ForeignPeerCodecsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    bool built = false;
    RunOnControlThread(*engine_, [&] { built = engine_->initializeWebRTC(); });
    ASSERT_TRUE(built);
    ctx_ = engine_->webrtcContext();
    UseLoopbackOnly(*ctx_->stack.factory());

    internal::RtcStackOptions options;
    options.networkThreadName = "far_net";
    options.workerThreadName = "far_work";
    options.signalingThreadName = "far_sig";
    options.audioScene = 2;
    options.videoEncoders = webrtc::CreateBuiltinVideoEncoderFactory();
    options.videoDecoders = webrtc::CreateBuiltinVideoDecoderFactory();
    options.loopbackNetworkOnly = true;
    ASSERT_TRUE(far_.build(std::move(options)));
    farSource_ = rtc::make_ref_counted<OrvanVideoTrackSource>();
    farTrack_ = far_.factory()->CreateVideoTrack("far-video", farSource_.get());

    camera_.setFrameCallback([source = ctx_->cameraSource](const std::shared_ptr<IVideoFrame>& frame) {
      source->deliverFrame(frame);
    });
  }

  void TearDown() override {
    camera_.stopCapture();
    camera_.setFrameCallback({});
    hangUp();
    farTrack_ = nullptr;
    farSource_ = nullptr;
    engine_.reset();
    internal::SdkRuntime::instance().setRemoteSoftwareDecoder(std::nullopt);
  }

  void hangUp() {
    for (auto* peer : {&enginePeer_, &farPeer_}) {
      if (*peer) (*peer)->pc->Close();
      peer->reset();
    }
  }

  // The engine's camera track and the far side's track, the far side's H.264
  // formats in `farH264` order; returns the answer once connected.
  std::string call(bool engineOffers, const std::vector<std::string>& farH264,
                   const std::function<std::string(const std::string&)>& rewriteOffer = {}) {
    hangUp();
    enginePeer_ = MakeLoopbackPeer(*ctx_->stack.factory(), ctx_->rtcConfig);
    farPeer_ = MakeLoopbackPeer(*far_.factory(), UnifiedPlanConfig());
    if (!enginePeer_ || !farPeer_) return "";
    EXPECT_TRUE(enginePeer_->pc->AddTrack(ctx_->videoTrack, {"camera"}).ok());
    EXPECT_TRUE(farPeer_->pc->AddTrack(farTrack_, {"far"}).ok());
    auto order = FarCodecOrder(*far_.factory(), farH264);
    EXPECT_EQ(order.size(), farH264.size() + 1) << "a format the far side lacks";
    EXPECT_TRUE(farPeer_->pc->GetTransceivers().front()->SetCodecPreferences(order).ok());
    camera_.startCapture();
    webrtc::Thread& engineSignaling = *ctx_->stack.signalingThread();
    webrtc::Thread& farSignaling = *far_.signalingThread();
    return engineOffers
               ? Negotiate(*enginePeer_, engineSignaling, *farPeer_, farSignaling, rewriteOffer)
               : Negotiate(*farPeer_, farSignaling, *enginePeer_, engineSignaling, rewriteOffer);
  }

  // Once the far side has decoded some frames: the engine sends on a payload
  // type of `answer`, and the far side decodes what arrives on it.
  void expectSentOnAnsweredType(const std::string& answer) {
    const std::set<int> answered = VideoPayloadTypes(answer);
    ASSERT_FALSE(answered.empty()) << answer;
    VideoRtp received;
    const bool decoded = WaitUntil(
        [&] {
          received = VideoStreamOf<webrtc::RTCInboundRTPStreamStats>(*farPeer_->pc);
          return received.framesDecoded >= kFramesDecoded;
        },
        kWait);
    const VideoRtp sent = VideoStreamOf<webrtc::RTCOutboundRTPStreamStats>(*enginePeer_->pc);
    EXPECT_TRUE(decoded) << "far side decoded " << received.framesDecoded << " frames";
    EXPECT_EQ(answered.count(sent.payloadType), 1u)
        << "sent on " << sent.payloadType << ", answered " << Listed(answered) << "\n"
        << answer;
    EXPECT_EQ(received.payloadType, sent.payloadType);
  }

  std::unique_ptr<InteractiveEngineImpl> engine_;
  internal::EngineWebRtcContext* ctx_ = nullptr;
  internal::RtcStack far_;
  rtc::scoped_refptr<OrvanVideoTrackSource> farSource_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> farTrack_;
  std::unique_ptr<LoopbackPeer> enginePeer_;
  std::unique_ptr<LoopbackPeer> farPeer_;
  SyntheticCamera camera_{{320, 180, 30}};
};

TEST_F(ForeignPeerCodecsTest, EngineSendsOnlyOnAnsweredPayloadTypesWhicheverSideOffers) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  struct Case {
    const char* name;
    bool engineOffers;
    std::vector<std::string> farH264;
  };
  const Case cases[] = {
      // A browser's offer: Baseline first, then Main, Constrained Baseline last.
      {"far offers Baseline, Main, Constrained Baseline", false,
       {"42001f/1", "4d001f/1", "42e01f/1"}},
      {"far offers Main in single-NAL mode first", false, {"4d001f/0", "42e01f/1"}},
      {"engine offers, far answers Constrained Baseline only", true, {"42e01f/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = call(c.engineOffers, c.farH264);
    ASSERT_FALSE(answer.empty()) << "the call did not connect";
    expectSentOnAnsweredType(answer);
  }
}

// H.265 is encoded here but, while the remote configuration forces software
// decoding, not decoded: offered first by the far side, it is neither
// answered nor sent.
TEST_F(ForeignPeerCodecsTest, CodecTheEngineCannotReceiveIsNotSentEither) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(internal::PlatformSupportsH265());
  internal::SdkRuntime::instance().setRemoteSoftwareDecoder(true);
  const std::string answer = call(false, {"42e01f/1"}, WithH265First);
  ASSERT_FALSE(answer.empty()) << "the call did not connect";
  EXPECT_EQ(answer.find("H265"), std::string::npos) << answer;
  expectSentOnAnsweredType(answer);
}

}  // namespace
}  // namespace orvan::test
