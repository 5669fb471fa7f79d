// Our changes inside libwebrtc, seen from a real call between two engine
// processes over a shaped link in a network namespace of the test's own: each
// change shows its effect in its diagnostics lines and statistics, and the
// same call without our field trials (same build, same run) is the reference.
// A libwebrtc without a change (Debian's package, an older patch series)
// skips its test and says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/webrtc_mods.h"
#include "support/impaired_call.h"
#include "support/network_namespace.h"
#include "support/sanitizers.h"
#include "support/shaped_link.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

// The [bwe] section of the engines' configuration: diagnostics on.
constexpr char kDiagnosticsConfig[] = R"({"bwe": {"diagnostics": "on"}})";
// The same with the changes that ship off switched on.
// Bursts open at the SDK's default 100 ms of the target (at least 20 full
// packets): see the burst-train test.
constexpr char kSkipConfig[] = R"({"bwe": {"diagnostics": "on", "video_burst": "on", "burst_skip": "on"}})";
constexpr char kSustainedConfig[] = R"({"bwe": {"diagnostics": "on", "sustained_rate": "on"}})";

// Values of `key` ("estimate=" ...) in every line, as numbers.
std::vector<long> ValuesAfter(const std::vector<std::string>& lines, const std::string& key) {
  std::vector<long> values;
  const std::regex pattern(key + "(-?[0-9]+)");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, pattern)) values.push_back(std::stol(m[1].str()));
  }
  return values;
}

class WebRtcModsCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 720p calls: under ThreadSanitizer the engines decode too few frames
    // for what these tests measure, besides the races it cannot see.
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    std::string why;
    if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no private network namespace here: " << why;
    if (!ShapeLoopback(2000, &why)) GTEST_SKIP() << "no tc rate shaping here: " << why;
    // Made inside the namespace: its /tmp is a private one.
    dir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    ASSERT_TRUE(server_->started()) << server_->startError();
  }
  void TearDown() override {
    std::string ignored;
    ClearLoopbackShaping(&ignored);
  }

  // Why a test of `mod` cannot run here; empty when the linked libwebrtc has it.
  static std::string MissingMod(const std::string& mod) {
    if (internal::HasWebRtcMod(mod)) return "";
    return "the linked libwebrtc lacks our '" + mod +
           "' change (Debian's package, or a release build of an older patch series: "
           "scripts/webrtc-release.sh builds the current one)";
  }

  // One call with our trials on or off; fails the test when it did not run.
  // `bobWithout`: trials left out of bob's text only.
  // `config`: the engines' internal configuration.
  ImpairedCallResult call(bool orvanMods, std::vector<CallPhase> phases,
                          std::vector<std::string> watch,
                          std::vector<std::string> bobWithout = {},
                          const char* config = kDiagnosticsConfig, CallCamera camera = {}) {
    ImpairedCallOptions options;
    options.orvanMods = orvanMods;
    options.bobWithoutTrials = std::move(bobWithout);
    options.internalConfigPath = dir_->write("orvan_sdk_internal.json", config);
    options.watch = std::move(watch);
    options.phases = std::move(phases);
    options.channel = "mods-" + std::to_string(++calls_);
    options.engineHostPath = ORVAN_ENGINE_HOST;
    options.camera = camera;
    ImpairedCallResult result = RunImpairedCall(*server_, options);
    EXPECT_EQ(result.error, "") << result.logs;
    return result;
  }

  std::unique_ptr<SignalServerProcess> server_;
  std::unique_ptr<TempDir> dir_;
  int calls_ = 0;
};

// The send side's estimate lines: written with the trial, at most one state
// line per 500 ms, each with every field; none without the trial.
TEST_F(WebRtcModsCallTest, BweDiagnosticsFollowTheBottleneckAndAreSilentWithoutTheTrial) {
  if (const std::string why = MissingMod("bwe-diagnostics"); !why.empty()) GTEST_SKIP() << why;
  std::vector<CallPhase> phases = StandardProfile(12s);
  phases = {phases[0], phases[3]};  // clean, then half the capacity
  const std::vector<std::string> watch = {"bwe-", "owd-queue "};
  const ImpairedCallResult on = call(true, phases, watch);
  const ImpairedCallResult off = call(false, phases, watch);

  EXPECT_GE(LinesWith(on.aliceLog, "bwe-probe mode=gcc").size(), 1u) << on.logs;
  const std::vector<std::string> state = LinesWith(on.aliceLog, "bwe-state estimate=");
  ASSERT_GE(state.size(), 10u) << "one line per 500 ms at most, so about 48 in 24 s";
  // Counted over the lines' own span, not the phases' 24 s: the controller
  // runs from the connection's set-up to the hosts' end, which a loaded
  // machine stretches by seconds. A line is due by the time of the event
  // that caused it, which reaches the log up to a second later.
  const std::vector<int64_t> stateMs = TimesOfLinesWith(on.aliceLog, on.aliceLogMs, "bwe-state estimate=");
  ASSERT_EQ(stateMs.size(), state.size());
  const double spanSeconds = static_cast<double>(stateMs.back() - stateMs.front()) / 1000;
  EXPECT_LE(static_cast<double>(state.size()), 2 * (spanSeconds + 1) + 1)
      << "more than one state line per 500 ms: " << state.size() << " in " << spanSeconds << " s";
  for (const std::string& line : state) {
    for (const char* field : {"kbps delay_based=", "kbps media=", "kbps padding=", "kbps capacity=",
                              "kbps sustained=", "kbps loss="}) {
      EXPECT_NE(line.find(field), std::string::npos) << field << " missing in " << line;
    }
  }
  // The estimate starts at the engine's start rate and moves with the link:
  // a sane range, and not one value throughout.
  const std::vector<long> estimates = ValuesAfter(state, "bwe-state estimate=");
  EXPECT_GT(*std::min_element(estimates.begin(), estimates.end()), 0);
  EXPECT_LT(*std::max_element(estimates.begin(), estimates.end()), 100000);
  EXPECT_NE(*std::min_element(estimates.begin(), estimates.end()),
            *std::max_element(estimates.begin(), estimates.end()));
  EXPECT_FALSE(LinesWith(on.aliceLog, "owd-queue media_max=").empty());
  EXPECT_FALSE(LinesWith(on.aliceLog, "bwe-jump ").empty());

  EXPECT_TRUE(LinesWith(off.aliceLog, "bwe-").empty()) << LinesWith(off.aliceLog, "bwe-")[0];
  EXPECT_TRUE(LinesWith(off.aliceLog, "owd-queue ").empty());
  // Both calls carried video through the bottleneck.
  for (const ImpairedCallResult* r : {&on, &off}) {
    ASSERT_FALSE(r->samples.empty());
    EXPECT_GT(r->samples.back().framesDecoded, 100u);
  }
}

// Under random and burst loss the receiver holds its first NACKs (20 ms, or
// up to 50 ms for an FEC-protected stream) and counts how holes were filled.
// Without the trial entry the same defaults apply (a missing trial gives the
// defaults), so the call without our trials holds the same way.
TEST_F(WebRtcModsCallTest, NackHoldCountsHolesUnderLossWithTheTrialOrItsDefaults) {
  if (const std::string why = MissingMod("nack-hold"); !why.empty()) GTEST_SKIP() << why;
  std::vector<CallPhase> phases = StandardProfile(12s);
  phases = {phases[1], phases[2]};  // random loss, then burst loss
  const std::vector<std::string> watch = {"NACK hold ", "not recovered after "};
  const ImpairedCallResult on = call(true, phases, watch);
  const ImpairedCallResult off = call(false, phases, watch);

  for (const ImpairedCallResult* r : {&on, &off}) {
    const std::vector<std::string> lines = LinesWith(r->bobLog, "NACK hold ");
    ASSERT_FALSE(lines.empty()) << r->logs;
    for (long hold : ValuesAfter(lines, "NACK hold ")) {
      EXPECT_GE(hold, 20);
      EXPECT_LE(hold, 50);
    }
    const std::vector<long> nacked = ValuesAfter(lines, "nacked=");
    EXPECT_GT(nacked.back(), 0) << lines.back();
    EXPECT_GT(r->datagramsLost, 0u);
    // At most one line per 10 s (the call outlasts its 24 s of phases under
    // load, so the gaps are checked rather than the count); a little under 10 s
    // allows for when each line was stamped.
    const std::vector<int64_t> holdMs = TimesOfLinesWith(r->bobLog, r->bobLogMs, "NACK hold ");
    for (size_t i = 1; i < holdMs.size(); ++i) {
      EXPECT_GE(holdMs[i] - holdMs[i - 1], 9000) << lines[i - 1] << "\n" << lines[i];
    }
  }
  for (const ImpairedCallResult* r : {&on, &off}) {
    ASSERT_FALSE(r->samples.empty());
    EXPECT_GT(r->samples.back().framesDecoded, 100u) << "no video got through the loss";
  }
}

// Both engines list x-orvan-rtxfec on their FlexFEC codec: bob's FlexFEC
// stream is rebuilt to take restored retransmissions and under burst loss
// feeds them in, and a retransmission now and then completes an FEC group
// that then rebuilds another lost packet. That takes a burst that hits two
// packets of one group and spares its FEC packet: a handful in 24 s of 4 %
// burst loss, and now and then none on a loaded machine; 36 s of 5 % give
// about twenty. A 200 ms RTT: below about 100 ms the sender protects with
// NACK alone and sends no FEC. A peer without the
// trial (bob here) keeps the parameter out of the negotiation: neither side
// turns it on, and video flows as before.
TEST_F(WebRtcModsCallTest, RetransmissionsFeedFlexfecWhenNegotiatedAndAPeerWithoutItIsUnaffected) {
  if (const std::string why = MissingMod("rtx-fec"); !why.empty()) GTEST_SKIP() << why;
  CallPhase burst = StandardProfile(12s)[2];
  burst.impairment.delayMs = 100;
  burst.impairment.burstLossPercent = 5;
  const std::vector<CallPhase> phases = {burst, burst, burst};
  const std::vector<std::string> watch = {"x-orvan-rtxfec", "FlexfecReceiveStreamImpl: ",
                                          "FlexFEC with retransmissions", "NACK hold "};
  const ImpairedCallResult both = call(true, phases, watch);
  const ImpairedCallResult mixed = call(true, {burst, burst}, watch, {"WebRTC-Orvan-RtxFec"});

  for (const std::vector<std::string>* log : {&both.aliceLog, &both.bobLog}) {
    EXPECT_EQ(LinesWith(*log, "x-orvan-rtxfec (feed RTX into FlexFEC) negotiated").size(), 1u)
        << both.logs;
  }
  const std::vector<std::string> streams = LinesWith(both.bobLog, "FlexfecReceiveStreamImpl: ");
  ASSERT_FALSE(streams.empty()) << "bob never made a FlexFEC stream: " << both.logs;
  EXPECT_NE(streams.back().find("], accept_retransmissions: true}"), std::string::npos)
      << streams.back();
  const std::vector<std::string> fed = LinesWith(both.bobLog, "FlexFEC with retransmissions: fed=");
  ASSERT_FALSE(fed.empty()) << "no retransmission reached FlexFEC under loss: " << both.logs;
  EXPECT_GT(ValuesAfter(fed, "fed=").back(), 0);
  EXPECT_GT(ValuesAfter(fed, "recovered_total=").back(), 0) << "FlexFEC rebuilt nothing: " << fed.back();
  EXPECT_GT(ValuesAfter(fed, "recovered_by_retransmission=").back(), 0)
      << "no retransmission completed an FEC group: " << fed.back();
  // At most one line per 10 s, by the gaps: the call outlasts its phases
  // under load.
  const std::vector<int64_t> fedMs = TimesOfLinesWith(both.bobLog, both.bobLogMs, "FlexFEC with retransmissions: fed=");
  for (size_t i = 1; i < fedMs.size(); ++i) {
    EXPECT_GE(fedMs[i] - fedMs[i - 1], 9000) << fed[i - 1] << "\n" << fed[i];
  }
  // The NACK hold sees the stream as FEC-protected.
  EXPECT_FALSE(LinesWith(LinesWith(both.bobLog, "NACK hold "), "fec_protected=1").empty());

  for (const std::vector<std::string>* log : {&mixed.aliceLog, &mixed.bobLog}) {
    EXPECT_TRUE(LinesWith(*log, "x-orvan-rtxfec (feed RTX into FlexFEC) negotiated").empty());
    EXPECT_TRUE(LinesWith(*log, "FlexFEC with retransmissions").empty());
  }
  const std::vector<std::string> plain = LinesWith(mixed.bobLog, "FlexfecReceiveStreamImpl: ");
  ASSERT_FALSE(plain.empty()) << mixed.logs;
  for (const std::string& line : plain) {
    EXPECT_NE(line.find("], accept_retransmissions: false}"), std::string::npos) << line;
  }
  for (const ImpairedCallResult* r : {&both, &mixed}) {
    ASSERT_FALSE(r->samples.empty());
    EXPECT_GT(r->samples.back().framesDecoded, 100u) << "no video got through the loss";
    EXPECT_GT(r->datagramsLost, 0u);
  }
}

// With WEBRTC_AUDIO_DIAG in the environment the receiver writes its audio
// arrival statistics every 2 s or more; without it, none. The set-up timers
// write their lines in both calls: no switch but the log severity.
TEST_F(WebRtcModsCallTest, ReceiveStatisticsFollowTheirSwitchAndSetupTimingIsAlwaysWritten) {
  if (const std::string why = MissingMod("receive-diagnostics"); !why.empty()) GTEST_SKIP() << why;
  std::vector<CallPhase> phases = StandardProfile(8s);
  phases = {phases[1]};  // random loss: sequence gaps to count
  const std::vector<std::string> watch = {"[audio-diag] ", "[SetupTiming] "};
  ::setenv("WEBRTC_AUDIO_DIAG", "", 1);
  const ImpairedCallResult on = call(true, phases, watch);
  ::unsetenv("WEBRTC_AUDIO_DIAG");
  const ImpairedCallResult off = call(true, phases, watch);

  const std::vector<std::string> arrival = LinesWith(on.bobLog, "[audio-diag] rtpArrival pkts=");
  ASSERT_FALSE(arrival.empty()) << on.logs;
  // At most one line per 2 s over the lines' own span: audio flows from the
  // connection's set-up to the hang-up, which a loaded machine stretches past
  // the phase's 8 s. A line reaches the log up to a second after its window.
  const std::vector<int64_t> arrivalMs = TimesOfLinesWith(on.bobLog, on.bobLogMs, "[audio-diag] rtpArrival pkts=");
  ASSERT_EQ(arrivalMs.size(), arrival.size());
  const double spanSeconds = static_cast<double>(arrivalMs.back() - arrivalMs.front()) / 1000;
  EXPECT_LE(static_cast<double>(arrival.size()), (spanSeconds + 1) / 2 + 1)
      << "more than one line per 2 s: " << arrival.size() << " in " << spanSeconds << " s";
  for (long wall : ValuesAfter(arrival, "wall=")) EXPECT_GE(wall, 2000);
  for (long packets : ValuesAfter(arrival, "pkts=")) EXPECT_GT(packets, 0);
  EXPECT_TRUE(LinesWith(off.bobLog, "[audio-diag] ").empty());

  if (!internal::HasWebRtcMod("setup-timing")) return;
  for (const ImpairedCallResult* r : {&on, &off}) {
    const std::vector<std::string> created =
        LinesWith(r->aliceLog, "[SetupTiming] CreatePeerConnection ");
    // Three steps, then the total, in that order (one peer connection here).
    ASSERT_GE(created.size(), 4u) << r->logs;
    EXPECT_NE(created[0].find("step dependencies="), std::string::npos) << created[0];
    EXPECT_NE(created[1].find("step create call (worker)="), std::string::npos) << created[1];
    EXPECT_NE(created[2].find("step PeerConnection::Create="), std::string::npos) << created[2];
    EXPECT_NE(created[3].find(" total="), std::string::npos) << created[3];
    // The timers nest with the calls: the inner ones' lines come inside the
    // step of the outer one that runs them.
    const std::vector<std::string> nested = {
        "CreatePeerConnection step create call (worker)=",
        "PeerConnection network thread init step port allocator=",
        "PeerConnection network thread init total=",
        "PeerConnection ctor step network thread init (blocking)=",
        "PeerConnection ctor step payload type suggester + SdpOfferAnswerHandler=",
        "PeerConnection ctor total=",
        "CreatePeerConnection step PeerConnection::Create=",
    };
    const std::vector<std::string> timing = LinesWith(r->aliceLog, "[SetupTiming] ");
    size_t at = 0;
    for (const std::string& text : nested) {
      while (at < timing.size() && timing[at].find("[SetupTiming] " + text) == std::string::npos) ++at;
      EXPECT_LT(at, timing.size()) << "missing or out of order: " << text;
    }
    // Channel steps, each written once the work it names is done.
    for (const char* step : {"step recv params=", "step local streams=", "step send/recv state="}) {
      EXPECT_FALSE(LinesWith(LinesWith(r->bobLog, "[SetupTiming] VideoChannel::SetLocalContent_w ["), step)
                       .empty())
          << step;
    }
    EXPECT_FALSE(LinesWith(LinesWith(r->bobLog, "[SetupTiming] VoiceChannel::SetRemoteContent_w ["),
                           "step send params=")
                     .empty());
    EXPECT_FALSE(LinesWith(r->bobLog, "[SetupTiming] ApplyRemoteDescription total=").empty());
    EXPECT_FALSE(LinesWith(r->bobLog, "[SetupTiming] Channel::SetLocalContent [").empty())
        << "channel lines carry the MID in brackets";
  }
}

// Video leaves the pacer in bursts; feedback regroups each burst into a train
// whose receive rate shows the bottleneck. Trains received far slower than
// sent bring the burst-rate cap down from its 400 Mbit/s default, their
// packets stay out of delay detection, and a queue too long to drain in
// 150 ms makes the encoder skip frames. The reference call (burst pacing off)
// forms no train and never skips.
TEST_F(WebRtcModsCallTest, BurstTrainsFindTheBottleneckAndALongQueueSkipsFrames) {
  if (const std::string why = MissingMod("video-burst"); !why.empty()) GTEST_SKIP() << why;
  // Clean, then a quarter of the capacity. A train needs 20 received packets
  // (24 KB), and a frame is about the encoder's rate over the frame rate: at
  // 30 fps the camera's frames stay near 6 KB at 2 Mbit/s, and only the first
  // key frame could open the first burst (a machine that scales the picture
  // down at start-up keeps it under 20 KB). At 15 fps they were 15-27 KB, but
  // a busy machine's start (the skip gate on at the start-up probe's queue,
  // the picture scaled down) left the rate near 1.6 Mbit/s and every frame
  // under 20 KB. At 8 fps they are 25-30 KB at 1.6-2 Mbit/s, so the first
  // train does not hang on the key frame. The estimate follows a halved link within a
  // second, often before a queue stands 150 ms; at a quarter of it
  // (500 kbit/s) what tbf holds (400 ms of the link) and the video still sent
  // at 2 Mbit/s take far longer than 150 ms to drain.
  std::vector<CallPhase> phases = StandardProfile(8s);
  phases = {phases[0], phases[3]};
  phases[0].length = 10s;
  phases[1].rateKbit = 500;
  CallCamera camera;
  camera.fps = 8;
  // The estimate, the encoder's scaling and the pacer's frame statistics are
  // watched too: a call that measures no train shows with them whether any
  // frame was large enough to be measured (20 packets), and at what target.
  const std::vector<std::string> watch = {"video-burst", "burst-train ", "orvan-skip-frame",
                                          "bwe-state estimate=", "Scaling down resolution",
                                          "[PACER_STATS] "};
  // A burst opens at target x 100 ms of video waiting in the pacer, never
  // less than 20 full packets (what a train needs to be measured): the key
  // frames of a call and a standing queue do, small delta frames do not. At
  // the libwebrtc default of 300 ms only a call's first frames, which reach
  // the pacer together at a low start-up target, would. Until a first train
  // is measured 20 packets open one whatever the target, so the first key
  // frame measures the link even after the start-up probe raised the target
  // above its size. Burst pacing and its frame-skip gate ship off; this call
  // switches them on.
  const ImpairedCallResult on = call(true, phases, watch, {}, kSkipConfig, camera);
  const ImpairedCallResult off = call(false, phases, watch, {}, kDiagnosticsConfig, camera);

  const std::vector<std::string> config = LinesWith(on.aliceLog, "video-burst config max=");
  ASSERT_EQ(config.size(), 1u) << on.logs;
  EXPECT_NE(config[0].find("max=400000kbps big_frame=100ms min_packets=20 skip=1 skip_queue=150ms"),
            std::string::npos)
      << config[0];

  const auto aliceLines = [&on] {
    std::string lines;
    for (const std::string& line : on.aliceLog) lines += line + "\n";
    return lines;
  };
  const std::vector<std::string> trains = LinesWith(on.aliceLog, "burst-train id=");
  if (trains.empty()) FAIL() << "no burst was measured; alice's watched lines:\n" << aliceLines() << on.logs;
  // Link-limited trains were received near the bottleneck's rate (2 or
  // 0.5 Mbit/s, plus what tbf's small bucket lets through at once), far below
  // the rate they were sent at, and the cap came down to 1.2 times the median
  // of the recent ones. A single limited train may show less than the link:
  // what the bucket passes at once, spread on the wire by the hosts' timing
  // (the delay stage sends each datagram from a loaded network thread), can
  // arrive below 0.9 of its send rate and far above the bottleneck. The rule
  // counts such a train too; the median keeps it from setting the cap.
  const std::vector<std::string> limited = LinesWith(trains, " limited=1 ");
  ASSERT_FALSE(limited.empty()) << trains.front();
  std::vector<long> limitedRates = ValuesAfter(limited, "kbps recv=");
  for (long recv : limitedRates) EXPECT_GT(recv, 100);
  std::sort(limitedRates.begin(), limitedRates.end());
  EXPECT_LT(limitedRates[limitedRates.size() / 2], 8000) << limited.front();
  for (const std::string& line : limited) {
    const long newCap = ValuesAfter({line}, "->").at(0);
    EXPECT_LT(newCap, 400000) << line;
  }
  // Burst packets never reach the delay detectors.
  const std::vector<long> excluded = ValuesAfter(trains, "excluded=");
  EXPECT_GT(excluded.back(), 0) << trains.back();
  // The pacer was told of the lower cap.
  EXPECT_FALSE(LinesWith(on.aliceLog, "video-burst 400000kbps -> ").empty()) << on.logs;

  // When the link falls, the queue toward bob outgrows 150 ms and stays
  // there for 250 ms: the skip signal turns on and the encoder passes at
  // most one frame per 500 ms.
  const std::vector<std::string> skipOn = LinesWith(on.aliceLog, "video-burst skip on ");
  ASSERT_FALSE(skipOn.empty()) << "the frame-skip signal never rose; alice's watched lines:\n" << aliceLines();
  EXPECT_FALSE(LinesWith(on.aliceLog, "orvan-skip-frame on skipped=").empty())
      << "the encoder never heard the skip signal";
  const std::vector<std::string> skipped = LinesWith(on.aliceLog, "orvan-skip-frame skipped=");
  ASSERT_FALSE(skipped.empty());
  // The line rounds to the nearest millisecond: 499.6 ms reads 500.
  for (long sinceEncode : ValuesAfter(skipped, "since_encode=")) EXPECT_LE(sinceEncode, 500);

  // Reference: the pacer never opens a burst, so nothing is measured or skipped.
  EXPECT_EQ(LinesWith(off.aliceLog, "video-burst config max=0kbps").size(), 1u) << off.logs;
  EXPECT_TRUE(LinesWith(off.aliceLog, "burst-train ").empty()) << LinesWith(off.aliceLog, "burst-train ")[0];
  EXPECT_TRUE(LinesWith(off.aliceLog, "video-burst skip ").empty());
  EXPECT_TRUE(LinesWith(off.aliceLog, "orvan-skip-frame skipped=").empty());
  for (const ImpairedCallResult* r : {&on, &off}) {
    ASSERT_FALSE(r->samples.empty());
    EXPECT_GT(r->samples.back().framesDecoded, 60u)
        << "no video got through " << (r == &on ? "with" : "without") << " burst pacing";
  }
}

// The sustained-rate layer holds a link capacity at what the receiver
// sustains, with decreases spaced and measured; before the first capacity it
// pads the link up to the target while the encoders get 1/1.25 of it, and
// paces strictly once a capacity exists. Without the trials none of it runs.
TEST_F(WebRtcModsCallTest, SustainedRateHoldsACapacityAndThePaddingProbeFillsTheLink) {
  if (const std::string why = MissingMod("sustained-rate"); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = MissingMod("padding-probe"); !why.empty()) GTEST_SKIP() << why;
  std::vector<CallPhase> phases = StandardProfile(12s);
  phases = {phases[0], phases[3]};  // clean, then half the capacity
  const std::vector<std::string> watch = {"sustained-", "padding-probe", "strict-pacing",
                                          "bwe-state "};
  // The layer and its probe ship off; this call switches them on.
  const ImpairedCallResult on = call(true, phases, watch, {}, kSustainedConfig);
  const ImpairedCallResult off = call(false, phases, watch);

  // Once per rate controller: the send side's, and the receive side's REMB one.
  EXPECT_FALSE(LinesWith(on.aliceLog, "sustained-rate enabled window=2000ms tolerance=0.1 ").empty())
      << on.logs;
  EXPECT_FALSE(LinesWith(on.aliceLog, "sustained-enough max_allocated=").empty());
  EXPECT_EQ(LinesWith(on.aliceLog, "padding-probe enabled headroom=0.25 startup=1").size(), 1u);

  // Start-up: the padding probe runs until the first capacity, giving the
  // encoders target/1.25.
  const std::vector<std::string> probeOn = LinesWith(on.aliceLog, "padding-probe on startup ");
  ASSERT_FALSE(probeOn.empty()) << on.logs;
  const long estimate = ValuesAfter(probeOn, "estimate=").at(0);
  const long media = ValuesAfter(probeOn, "kbps media=").at(0);
  EXPECT_NEAR(media, estimate / 1.25, 1.0) << probeOn[0];

  // Decreases are measured against what bob sustained and set the capacity,
  // which then shows in the estimate state lines.
  const std::vector<std::string> decreases = LinesWith(on.aliceLog, "sustained-decrease from=");
  ASSERT_FALSE(decreases.empty()) << "the halved link never caused a decrease";
  for (const std::string& line : decreases) {
    EXPECT_LT(ValuesAfter({line}, "kbps to=").at(0), ValuesAfter({line}, "from=").at(0)) << line;
  }
  const std::vector<long> sustained = ValuesAfter(decreases, "kbps sustained=");
  EXPECT_TRUE(std::any_of(sustained.begin(), sustained.end(), [](long v) { return v > 0; }))
      << "no decrease was measured: " << decreases.front();
  EXPECT_FALSE(LinesWith(on.aliceLog, "padding-probe off").empty())
      << "the start-up probe never ended";
  EXPECT_FALSE(LinesWith(on.aliceLog, "strict-pacing on factor=").empty());
  const std::vector<long> capacities =
      ValuesAfter(LinesWith(on.aliceLog, "bwe-state estimate="), "kbps capacity=");
  ASSERT_FALSE(capacities.empty());
  EXPECT_GT(*std::max_element(capacities.begin(), capacities.end()), 0);
  // Only the bottleneck's rates: nothing sustained above the 2 Mbit/s link.
  for (long v : ValuesAfter(LinesWith(on.aliceLog, "bwe-state estimate="), "kbps sustained=")) {
    EXPECT_LT(v, 3000);
  }

  for (const char* text : {"sustained-", "padding-probe", "strict-pacing"}) {
    EXPECT_TRUE(LinesWith(off.aliceLog, text).empty()) << text << " written without its trial";
  }
  // The reference's state lines show no capacity or sustained rate.
  for (long v : ValuesAfter(LinesWith(off.aliceLog, "bwe-state estimate="), "kbps capacity=")) {
    EXPECT_EQ(v, -1);
  }
}

// The pacer and video-sender lines: the queue maxima once a second and the
// encoder's share of the network rate with the diagnostics trial; the pacer's
// frame statistics in both calls (they are limited only by the severity).
TEST_F(WebRtcModsCallTest, PacerLinesFollowTheDiagnosticsTrialAndFrameStatisticsAlwaysRun) {
  if (const std::string why = MissingMod("pacer-diagnostics"); !why.empty()) GTEST_SKIP() << why;
  std::vector<CallPhase> phases = StandardProfile(8s);
  phases = {phases[0]};
  const std::vector<std::string> watch = {"pacer-queue ", "video-rate ", "[PACER_STATS] "};
  const ImpairedCallResult on = call(true, phases, watch);
  const ImpairedCallResult off = call(false, phases, watch);

  const std::vector<std::string> queue = LinesWith(on.aliceLog, "pacer-queue max_wait=");
  ASSERT_FALSE(queue.empty()) << on.logs;
  EXPECT_LE(queue.size(), 8u + 30u) << "at most one line per second of the call";
  for (const std::string& line : queue) {
    EXPECT_NE(line.find("ms max_bytes="), std::string::npos) << line;
    EXPECT_NE(line.find(" expected="), std::string::npos) << line;
  }
  const std::vector<std::string> rates = LinesWith(on.aliceLog, "video-rate network=");
  ASSERT_FALSE(rates.empty());
  for (const std::string& line : rates) {
    // The encoder's share never exceeds what the network allows.
    EXPECT_LE(ValuesAfter({line}, "kbps encoder=").at(0), ValuesAfter({line}, "network=").at(0) + 1)
        << line;
  }
  EXPECT_TRUE(LinesWith(off.aliceLog, "pacer-queue ").empty());
  EXPECT_TRUE(LinesWith(off.aliceLog, "video-rate ").empty());
  for (const ImpairedCallResult* r : {&on, &off}) {
    const std::vector<std::string> stats = LinesWith(r->aliceLog, "[PACER_STATS] frames=");
    ASSERT_FALSE(stats.empty()) << r->logs;
    // A window counts the frames that completed in it (a backlog drains in
    // one), with the largest frame and the pacing rate it left at.
    for (long frames : ValuesAfter(stats, "frames=")) EXPECT_GT(frames, 0);
    for (long bytes : ValuesAfter(stats, "max_frame_bytes=")) EXPECT_GT(bytes, 0);
    for (long rate : ValuesAfter(stats, "pacing_rate=")) EXPECT_GT(rate, 0);
  }
}

}  // namespace
}  // namespace orvan::test
