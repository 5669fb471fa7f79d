// Condensing libwebrtc statistics reports into the received and sent records
// of one peer: rates between reports, the kept codec and candidate texts,
// the selected pair and the sums over streams.
#include "engine/peers/peer_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/stats/rtcstats_objects.h"

namespace orvan {
namespace {

// One report, built the way libwebrtc lays it out.
class ReportBuilder {
 public:
  ReportBuilder() : report_(webrtc::RTCStatsReport::Create(kNowUs)) {}

  ReportBuilder& codec(const std::string& id, const std::string& mime) {
    auto codec = std::make_unique<webrtc::RTCCodecStats>(id, kNowUs);
    codec->mime_type = mime;
    report_->AddStats(std::move(codec));
    return *this;
  }
  ReportBuilder& inboundVideo(const std::string& id, uint64_t bytes, uint32_t frames, uint32_t w,
                              const std::string& codecId) {
    auto in = std::make_unique<webrtc::RTCInboundRTPStreamStats>(id, kNowUs);
    in->kind = "video";
    in->bytes_received = bytes;
    in->frames_decoded = frames;
    in->frame_width = w;
    in->frame_height = w / 2;
    in->packets_received = 100;
    in->packets_lost = 4;
    in->jitter = 0.010;
    if (!codecId.empty()) in->codec_id = codecId;
    report_->AddStats(std::move(in));
    return *this;
  }
  ReportBuilder& outboundVideo(uint64_t bytes, const std::string& encoder,
                               const std::string& codecId) {
    auto out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OT01V", kNowUs);
    out->kind = "video";
    out->bytes_sent = bytes;
    out->packets_sent = 300;
    out->target_bitrate = 512'999;
    if (!encoder.empty()) out->encoder_implementation = encoder;
    if (!codecId.empty()) out->codec_id = codecId;
    report_->AddStats(std::move(out));
    return *this;
  }
  ReportBuilder& remoteInbound(double rttSeconds, int32_t lost) {
    auto in = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("RI01V", kNowUs);
    in->round_trip_time = rttSeconds;
    in->fraction_lost = 0.25;
    in->packets_lost = lost;
    report_->AddStats(std::move(in));
    return *this;
  }
  ReportBuilder& selectedPair(double rttSeconds) {
    auto local = std::make_unique<webrtc::RTCLocalIceCandidateStats>("L1", kNowUs);
    local->candidate_type = "host";
    auto remote = std::make_unique<webrtc::RTCRemoteIceCandidateStats>("R1", kNowUs);
    remote->address = "127.0.0.1";
    remote->port = 50000;
    remote->protocol = "udp";
    remote->candidate_type = "srflx";
    auto pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("P1", kNowUs);
    pair->nominated = true;
    pair->current_round_trip_time = rttSeconds;
    pair->local_candidate_id = "L1";
    pair->remote_candidate_id = "R1";
    report_->AddStats(std::move(local));
    report_->AddStats(std::move(remote));
    report_->AddStats(std::move(pair));
    return *this;
  }
  const webrtc::RTCStatsReport& get() const { return *report_; }

 private:
  static constexpr int64_t kNowUs = 5'000'000;
  rtc::scoped_refptr<webrtc::RTCStatsReport> report_;
};

TEST(PeerStatsTest, RatesCodecsAndCandidatesAcrossReports) {
  PeerStatsCondenser condenser("bob");
  const auto first = condenser.condense(ReportBuilder()
                                            .codec("C1", "video/H264")
                                            .inboundVideo("IT01V", 10'000, 30, 640, "C1")
                                            .outboundVideo(20'000, "OpenH264", "C1")
                                            .selectedPair(0.004)
                                            .get(),
                                        1000, nullptr);
  // The first report has no interval: no rates.
  EXPECT_EQ(first.remote.videoBitrateKbps, 0);
  EXPECT_EQ(first.local.videoBitrateKbps, 0);
  EXPECT_EQ(first.remote.renderFps, -1);
  EXPECT_EQ(first.remote.userId, "bob");
  EXPECT_EQ(first.remote.videoCodec, "H264");
  EXPECT_EQ(first.local.codecImplementation, "OpenH264");
  EXPECT_EQ(first.local.targetBitrateKbps, 512);
  EXPECT_EQ(first.remote.width, 640);
  EXPECT_EQ(first.remote.height, 320);
  EXPECT_EQ(first.remote.framesDecoded, 30u);
  EXPECT_EQ(first.remote.packetsLost, 4);
  EXPECT_EQ(first.remote.packets, 100);
  EXPECT_DOUBLE_EQ(first.remote.jitterMs, 10.0);
  // No remote-inbound report yet: the local RTT is the pair's.
  EXPECT_DOUBLE_EQ(first.local.rttMs, 4.0);
  EXPECT_DOUBLE_EQ(first.remote.rttMs, 4.0);
  EXPECT_EQ(first.local.remoteReportTimeMs, -1);
  EXPECT_EQ(first.local.packetsLost, -1);
  EXPECT_EQ(first.local.packets, 300);
  for (const StreamStats* side : {&first.local, &first.remote}) {
    EXPECT_EQ(side->mediaRemoteIP, "127.0.0.1");
    EXPECT_EQ(side->mediaRemotePort, 50000);
    EXPECT_EQ(side->mediaTransport, "udp");
    EXPECT_EQ(side->localCandidateType, "host");
    EXPECT_EQ(side->remoteCandidateType, "srflx");
  }

  // 500 ms later, two inbound video streams (camera and screen), no codec
  // objects and no candidate pair: bytes summed, the last stream's size,
  // texts kept from before.
  const auto second = condenser.condense(ReportBuilder()
                                             .inboundVideo("IT01V", 20'000, 40, 640, "")
                                             .inboundVideo("IT02V", 15'000, 7, 1280, "")
                                             .outboundVideo(50'000, "", "")
                                             .remoteInbound(0.030, -2)
                                             .get(),
                                         1500, nullptr);
  EXPECT_EQ(second.remote.videoBitrateKbps, (35'000 - 10'000) * 8 / 500);
  EXPECT_EQ(second.local.videoBitrateKbps, (50'000 - 20'000) * 8 / 500);
  EXPECT_EQ(second.remote.width, 1280);
  EXPECT_EQ(second.remote.framesDecoded, 7u);
  EXPECT_EQ(second.remote.packets, 200);
  EXPECT_EQ(second.remote.videoCodec, "H264");
  EXPECT_EQ(second.local.codecImplementation, "OpenH264");
  EXPECT_EQ(second.local.mediaRemotePort, 50000);
  EXPECT_EQ(second.remote.remoteCandidateType, "srflx");
  // The remote side's report wins over the pair; lost counts clamp at 0.
  EXPECT_DOUBLE_EQ(second.local.rttMs, 30.0);
  EXPECT_DOUBLE_EQ(second.local.packetLossRate, 0.25);
  EXPECT_EQ(second.local.packetsLost, 0);
  EXPECT_DOUBLE_EQ(second.local.remoteReportTimeMs, 5000.0);
  EXPECT_EQ(second.remote.rttMs, 0) << "no pair in this report";

  // A counter that went back gives no rate and becomes the baseline.
  const auto third = condenser.condense(
      ReportBuilder().inboundVideo("IT01V", 1'000, 1, 640, "").get(), 2500, nullptr);
  EXPECT_EQ(third.remote.videoBitrateKbps, 0);
  const auto fourth = condenser.condense(
      ReportBuilder().inboundVideo("IT01V", 126'000, 2, 640, "").get(), 3500, nullptr);
  EXPECT_EQ(fourth.remote.videoBitrateKbps, 1000);
}

TEST(PeerStatsTest, AnIdleScreenStreamDoesNotHideTheCamera) {
  auto report = webrtc::RTCStatsReport::Create(0);
  auto camera = std::make_unique<webrtc::RTCInboundRTPStreamStats>("IT01V", 0);
  camera->kind = "video";
  camera->bytes_received = 5'000;
  camera->frames_decoded = 42;
  camera->decoder_implementation = "FFmpeg";
  report->AddStats(std::move(camera));
  // Negotiated but never sent: later in the report, counters at zero.
  auto screen = std::make_unique<webrtc::RTCInboundRTPStreamStats>("IT02V", 0);
  screen->kind = "video";
  screen->bytes_received = 0;
  screen->frames_decoded = 0;
  screen->decoder_implementation = "unknown";
  report->AddStats(std::move(screen));
  auto sending = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OT01V", 0);
  sending->kind = "video";
  sending->bytes_sent = 9'000;
  sending->target_bitrate = 300'000;
  report->AddStats(std::move(sending));
  auto idle = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OT02V", 0);
  idle->kind = "video";
  idle->bytes_sent = 0;
  idle->target_bitrate = 0;
  report->AddStats(std::move(idle));

  PeerStatsCondenser condenser("bob");
  const auto records = condenser.condense(*report, 1000, nullptr);
  EXPECT_EQ(records.remote.framesDecoded, 42u);
  EXPECT_EQ(records.remote.codecImplementation, "FFmpeg");
  EXPECT_EQ(records.remote.videoBytesReceived, 5'000u);
  EXPECT_EQ(records.local.targetBitrateKbps, 300);
  EXPECT_EQ(records.local.videoBytesSent, 9'000u);
}

TEST(PeerStatsTest, CodecSubtypeNeedsACodecObject) {
  auto report = webrtc::RTCStatsReport::Create(0);
  auto codec = std::make_unique<webrtc::RTCCodecStats>("C1", 0);
  codec->mime_type = "audio/opus";
  report->AddStats(std::move(codec));
  auto bare = std::make_unique<webrtc::RTCCodecStats>("C2", 0);
  bare->mime_type = "PCMU";
  report->AddStats(std::move(bare));
  report->AddStats(std::make_unique<webrtc::RTCLocalIceCandidateStats>("L1", 0));

  EXPECT_EQ(internal::codecMimeSubtype(*report, "C1"), "opus");
  EXPECT_EQ(internal::codecMimeSubtype(*report, "C2"), "PCMU");
  EXPECT_EQ(internal::codecMimeSubtype(*report, "L1"), "") << "not a codec";
  EXPECT_EQ(internal::codecMimeSubtype(*report, "C9"), "") << "no such object";
  EXPECT_EQ(internal::codecMimeSubtype(*report, std::nullopt), "");
}

}  // namespace
}  // namespace orvan
