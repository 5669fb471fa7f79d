// The video receiver's NACK requester fed by hand on a simulated clock: when
// it first NACKs a hole, when it gives a hole up (100 NACKs, or max(4 RTT,
// 1.5 s) of age) and what the give-up clears, and how it counts the holes
// filled before a NACK. Runs against a libwebrtc with our nack-hold change;
// skips without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/webrtc_mods.h"
#include "support/log_capture.h"

#if __has_include("modules/video_coding/nack_requester.h")
#include "api/field_trials_view.h"
#include "modules/include/module_common_types.h"
#include "modules/video_coding/nack_requester.h"
#include "system_wrappers/include/clock.h"
#include "webrtc_mods/held_task_queue.h"
#include "webrtc_mods/stream_receiver_rig.h"
#define ORVAN_HAVE_NACK_REQUESTER 1
#endif

namespace orvan::test {
namespace {

#ifdef ORVAN_HAVE_NACK_REQUESTER

using webrtc::TimeDelta;
using webrtc::Timestamp;

// The hold's own members exist only in a libwebrtc with our change.
template <typename R>
constexpr bool kHasHold = requires(R& r) {
  r.SetFecProtected(true);
  r.FirstNackDelay();
};
constexpr bool kHasHoldInterface = kHasHold<webrtc::NackRequester>;

// The requester's hold with FEC protection set as given; none without the
// hold's members.
template <typename R>
std::optional<int64_t> HoldMs(R& requester, bool fec) {
  if constexpr (kHasHold<R>) {
    requester.SetFecProtected(fec);
    return requester.FirstNackDelay().ms();
  } else {
    return std::nullopt;
  }
}

std::string MissingMod() {
  if (internal::HasWebRtcMod("nack-hold") && kHasHoldInterface) return "";
  return "the linked libwebrtc lacks our 'nack-hold' change";
}

class Trials : public webrtc::FieldTrialsView {
 public:
  Trials(std::string nackHold, std::string sendNackDelay)
      : nackHold_(std::move(nackHold)), sendNackDelay_(std::move(sendNackDelay)) {}
  std::string Lookup(absl::string_view key) const override {
    if (key == "WebRTC-Orvan-NackHold") return nackHold_;
    if (key == "WebRTC-SendNackDelayMs") return sendNackDelay_;
    return "";
  }

 private:
  std::string nackHold_;
  std::string sendNackDelay_;
};

// What the requester sends: NACKs per sequence number with their times, and
// key-frame requests.
class Feedback : public webrtc::NackSender, public webrtc::KeyFrameRequestSender {
 public:
  explicit Feedback(webrtc::Clock& clock) : clock_(clock) {}
  void SendNack(const std::vector<uint16_t>& sequenceNumbers, bool) override {
    for (uint16_t seq : sequenceNumbers) nackedAtMs[seq].push_back(clock_.TimeInMilliseconds());
  }
  void RequestKeyFrame() override { keyFrameRequestsAtMs.push_back(clock_.TimeInMilliseconds()); }
  size_t nacks() const {
    size_t n = 0;
    for (const auto& [seq, times] : nackedAtMs) n += times.size();
    return n;
  }

  std::map<uint16_t, std::vector<int64_t>> nackedAtMs;
  std::vector<int64_t> keyFrameRequestsAtMs;

 private:
  webrtc::Clock& clock_;
};

// A requester on a simulated clock, its periodic processing run by hand.
struct Rig {
  explicit Rig(std::string nackHold = "", std::string sendNackDelay = "")
      : trials(std::move(nackHold), std::move(sendNackDelay)),
        requester(&queue, &processor, &clock, &feedback, &feedback, trials) {}

  int64_t nowMs() { return clock.TimeInMilliseconds(); }
  // A packet arrives now; the first one starts the stream as a key frame.
  void receive(uint16_t seq, bool recovered = false) { requester.OnReceivedPacket(seq, seq == 0, recovered); }
  // Moves the clock in 1 ms steps, running the periodic processing at each.
  void run(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock.AdvanceTimeMilliseconds(1);
      requester.ProcessNacks();
    }
  }
  // Runs until the first key-frame request, at most `limitMs`.
  void runUntilKeyFrameRequest(int64_t limitMs) {
    for (int64_t i = 0; i < limitMs && feedback.keyFrameRequestsAtMs.empty(); ++i) run(1);
  }

  HeldTaskQueue queue;  // first: current while the others are made and destroyed
  webrtc::SimulatedClock clock{Timestamp::Seconds(1000)};
  Trials trials;
  webrtc::NackPeriodicProcessor processor;
  Feedback feedback{clock};
  webrtc::NackRequester requester;
};

TEST(NackHold, HoldFollowsTheTrialTheSendDelayAndFecProtection) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  {
    struct Case {
      const char* nackHold;
      const char* sendNackDelay;
      bool fec;
      int rttMs;
      int holdMs;
    };
    const Case cases[] = {
        {"", "", false, 100, 20},                                // defaults
        {"reorder_ms:20,fec_ms:50", "", false, 300, 20},         // the shipped trial
        {"reorder_ms:20,fec_ms:50", "", true, 30, 20},           // RTT/2 = 15 under the reorder hold
        {"reorder_ms:20,fec_ms:50", "", true, 60, 30},           // RTT/2
        {"reorder_ms:20,fec_ms:50", "", true, 61, 30},           // RTT/2 truncated
        {"reorder_ms:20,fec_ms:50", "", true, 200, 50},          // FEC hold caps
        {"reorder_ms:500", "", false, 100, 200},                 // clamped
        {"reorder_ms:0,fec_ms:-5", "", true, 200, 0},            // clamped
        {"reorder_ms:10", "15", false, 100, 15},                 // the upstream send delay wins
        {"reorder_ms:abc", "", false, 100, 20},                  // unparsable: the default
    };
    for (const Case& c : cases) {
      Rig rig(c.nackHold, c.sendNackDelay);
      rig.requester.UpdateRtt(c.rttMs);
      EXPECT_EQ(HoldMs(rig.requester, c.fec), c.holdMs)
          << c.nackHold << " / " << c.sendNackDelay << " fec=" << c.fec << " rtt=" << c.rttMs;
    }
  }
}

// A hole waits out the hold before its first NACK, even though a later
// packet met the sequence-number condition at once; then it is NACKed once
// per RTT, and given up max(4 RTT, 1.5 s) after it was seen: the requester
// clears its list, asks for a key frame and says so.
TEST(NackHold, AHoleIsGivenUpAtTheLargerOfFourRttsAndOneAndAHalfSeconds) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    int rttMs;  // 0: never updated (100 ms)
    int64_t giveUpMs;
  };
  for (const Case c : {Case{0, 1500}, Case{300, 1500}, Case{375, 1500}, Case{376, 1504}, Case{500, 2000}}) {
    LogCapture log;
    Rig rig;
    if (c.rttMs > 0) rig.requester.UpdateRtt(c.rttMs);
    const int rtt = c.rttMs > 0 ? c.rttMs : 100;
    rig.receive(0);
    rig.receive(2);  // hole: 1
    const int64_t seenMs = rig.nowMs();
    for (uint16_t seq = 3; seq < 40; ++seq) rig.receive(seq);  // far past its send-at number
    EXPECT_TRUE(rig.feedback.nackedAtMs.empty()) << "NACKed inside the hold";
    rig.runUntilKeyFrameRequest(c.giveUpMs + 100);

    ASSERT_EQ(rig.feedback.keyFrameRequestsAtMs.size(), 1u) << "rtt " << rtt;
    EXPECT_EQ(rig.feedback.keyFrameRequestsAtMs[0] - seenMs, c.giveUpMs) << "rtt " << rtt;
    const std::vector<int64_t>& nacks = rig.feedback.nackedAtMs[1];
    ASSERT_FALSE(nacks.empty());
    EXPECT_EQ(nacks[0] - seenMs, 20) << "the first NACK comes when the hold ends";
    for (size_t i = 1; i < nacks.size(); ++i) EXPECT_EQ(nacks[i] - nacks[i - 1], rtt);
    const int64_t expectedNacks = (c.giveUpMs - 1 - 20) / rtt + 1;
    EXPECT_EQ(static_cast<int64_t>(nacks.size()), expectedNacks) << "rtt " << rtt;
    const std::string line = "Sequence number 1 not recovered after " + std::to_string(expectedNacks) +
                             " nacks / " + std::to_string(c.giveUpMs) +
                             " ms, clearing NACK list (size 1) and requesting keyframe.";
    EXPECT_EQ(log.matching(line).size(), 1u) << "rtt " << rtt << ": " << log.text();

    // The list is empty: nothing more is NACKed, no second request.
    const size_t sent = rig.feedback.nacks();
    rig.run(3000);
    EXPECT_EQ(rig.feedback.nacks(), sent);
    EXPECT_EQ(rig.feedback.keyFrameRequestsAtMs.size(), 1u);
  }
}

// At a short RTT the retry count ends it first: upstream's limit of 10
// retries is gone, the hole is NACKed 100 times and given up on the next
// batch that reaches it.
TEST(NackHold, AHoleIsGivenUpAfterOneHundredNacks) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  LogCapture log;
  Rig rig;
  rig.requester.UpdateRtt(5);
  rig.receive(0);
  rig.receive(2);
  const int64_t seenMs = rig.nowMs();
  rig.runUntilKeyFrameRequest(1500);

  ASSERT_EQ(rig.feedback.keyFrameRequestsAtMs.size(), 1u);
  EXPECT_EQ(rig.feedback.nackedAtMs[1].size(), 100u);
  // First NACK at 20 ms, the 100th 99 RTTs later, the give-up 1 ms after.
  EXPECT_EQ(rig.feedback.nackedAtMs[1].back() - seenMs, 20 + 99 * 5);
  EXPECT_EQ(rig.feedback.keyFrameRequestsAtMs[0] - seenMs, 20 + 99 * 5 + 1);
  EXPECT_EQ(log.matching("Sequence number 1 not recovered after 100 nacks / 516 ms, clearing NACK list (size 1) "
                         "and requesting keyframe.")
                .size(),
            1u)
      << log.text();
}

// The give-up drops the whole list, young holes included, and the requester
// carries on: a hole made afterwards is NACKed as usual. A batch built on a
// packet's arrival (sequence-number filter) gives up as the periodic one does.
TEST(NackHold, AGiveUpClearsYoungHolesTooAndTheRequesterCarriesOn) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  LogCapture log;
  Rig rig;
  rig.receive(0);
  rig.receive(2);  // hole 1 at t0
  rig.run(1000);
  rig.receive(4);  // hole 3 at t0 + 1000
  rig.receive(7);  // holes 5, 6 at t0 + 1000
  rig.run(499);
  ASSERT_TRUE(rig.feedback.keyFrameRequestsAtMs.empty());
  const size_t before = rig.feedback.nackedAtMs[3].size();
  EXPECT_GT(before, 0u);
  // No periodic run: the next packet's batch reaches hole 1 at 1500 ms.
  rig.clock.AdvanceTimeMilliseconds(1);
  rig.receive(8);
  ASSERT_EQ(rig.feedback.keyFrameRequestsAtMs.size(), 1u);
  EXPECT_EQ(log.matching("Sequence number 1 not recovered after ").size(), 1u);
  EXPECT_EQ(log.matching("clearing NACK list (size 4) and requesting keyframe.").size(), 1u) << log.text();

  rig.run(1000);
  for (uint16_t seq : {1, 3, 5, 6}) {
    const std::vector<int64_t>& times = rig.feedback.nackedAtMs[seq];
    for (int64_t t : times) EXPECT_LT(t, rig.feedback.keyFrameRequestsAtMs[0]) << "hole " << seq << " NACKed after the give-up";
  }
  rig.receive(10);  // hole 9
  rig.run(20);
  EXPECT_EQ(rig.feedback.nackedAtMs[9].size(), 1u);
  EXPECT_EQ(rig.feedback.keyFrameRequestsAtMs.size(), 1u);
}

// Holes filled before their first NACK count by how they were filled (a
// recovered packet: FEC or a restored retransmission; otherwise reordering);
// one filled after a NACK counts only as NACKed. The line comes at once after
// the first change, then at most every 10 s and only after a change.
TEST(NackHold, HolesFilledBeforeTheirFirstNackAreCountedByHowTheyWereFilled) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  LogCapture log;
  Rig rig;
  rig.receive(0);
  rig.receive(2);
  rig.receive(1, /*recovered=*/true);  // FEC, inside the hold
  rig.run(1);
  EXPECT_EQ(log.matching("NACK hold 20 ms (fec_protected=0, rtt=100 ms): filled_by_fec=1 filled_by_reorder=0 nacked=0")
                .size(),
            1u)
      << log.text();

  rig.receive(4);
  rig.run(5);
  rig.receive(3);  // reordered
  rig.receive(6);
  rig.run(30);     // hole 5 NACKed
  rig.receive(5, /*recovered=*/true);  // restored after its NACK: not a fill
  rig.run(10000);
  const std::vector<std::string> lines = log.matching("NACK hold ");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_NE(lines[1].find("filled_by_fec=1 filled_by_reorder=1 nacked=1"), std::string::npos) << lines[1];
  rig.run(20000);  // no change, no line
  EXPECT_EQ(log.matching("NACK hold ").size(), 2u);
}

// Counts the generic NACKs in the RTCP a stream receiver sends.
class NackCounter : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* data, size_t size) override {
    // A compound packet: a NACK is a transport feedback (205) of format 1.
    for (size_t at = 0; at + 4 <= size;) {
      if (data[at + 1] == 205 && (data[at] & 0x1f) == 1) ++nacks;
      at += (static_cast<size_t>(data[at + 2] << 8 | data[at + 3]) + 1) * 4;
    }
    return true;
  }
  int nacks = 0;
};

// How long a stream receiver with NACK on (RTT unknown: 100 ms) lets a hole
// wait for its first NACK while one packet (a middle fragment of a long
// H.264 slice) arrives every millisecond; none if not within 200 ms.
std::optional<int64_t> FirstNackDelayMs(StreamReceiverRig& rig, const NackCounter& nacks) {
  constexpr uint8_t kH264 = 96;
  rig.receiver->AddReceiveCodec(kH264, webrtc::kVideoCodecH264, {}, false);
  std::vector<uint8_t> fragment(100, 0x5A);
  fragment[0] = 0x5C;  // FU-A
  fragment[1] = 0x01;  // non-IDR slice, neither start nor end
  rig.receive(kH264, 0, 9000, false, fragment);
  rig.clock.AdvanceTimeMilliseconds(1);
  rig.receive(kH264, 2, 9000, false, fragment);  // hole: 1
  const int64_t seenMs = rig.clock.TimeInMilliseconds();
  for (uint16_t seq = 3; seq < 203 && nacks.nacks == 0; ++seq) {
    rig.clock.AdvanceTimeMilliseconds(1);
    rig.receive(kH264, seq, 9000, false, fragment);
  }
  if (nacks.nacks == 0) return std::nullopt;
  return rig.clock.TimeInMilliseconds() - seenMs;
}

// The stream counts as FEC-protected while FlexFEC protects it (in its
// configuration or by an attached sink) or a RED payload type is configured
// (ULPFEC): its first NACK then waits min(RTT / 2, 50 ms) = 50 ms instead of
// 20 ms. Detaching the FlexFEC sink leaves a stream with RED protected, and
// removing RED leaves one with FlexFEC protected.
TEST(NackHold, TheStreamStaysFecProtectedWhileEitherFlexfecOrRedIsConfigured) {
  if (const std::string why = MissingMod(); !why.empty()) GTEST_SKIP() << why;
  enum Step { kRed, kNoRed, kAttachFlexfec, kDetachFlexfec };
  struct Case {
    bool configuredFlexfec;
    std::vector<Step> steps;
    int64_t holdMs;
  };
  const Case cases[] = {
      {false, {}, 20},
      {false, {kRed}, 50},
      {true, {}, 50},
      {false, {kAttachFlexfec}, 50},
      {false, {kRed, kAttachFlexfec, kDetachFlexfec}, 50},
      {true, {kRed, kDetachFlexfec}, 50},
      {false, {kAttachFlexfec, kDetachFlexfec}, 20},
      {false, {kRed, kAttachFlexfec, kNoRed}, 50},
      {false, {kRed, kAttachFlexfec, kNoRed, kDetachFlexfec}, 20},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    NackCounter nacks;
    StreamReceiverRig rig(&nacks, [&](StreamReceiverRig::Config& config) {
      config.rtp.nack.rtp_history_ms = 1000;
      config.rtp.protected_by_flexfec = c.configuredFlexfec;
    });
    for (Step step : c.steps) {
      if (step == kRed) rig.receiver->SetProtectionPayloadTypes(120, 121);
      if (step == kNoRed) rig.receiver->SetProtectionPayloadTypes(-1, -1);
      if (step == kAttachFlexfec) rig.receiver->SetFlexfecProtection(true);
      if (step == kDetachFlexfec) rig.receiver->SetFlexfecProtection(false);
    }
    EXPECT_EQ(FirstNackDelayMs(rig, nacks), c.holdMs) << "case " << i;
  }
}

#else

TEST(NackHold, NeedsTheRequesterHeader) { GTEST_SKIP() << "no NACK requester header in this libwebrtc"; }

#endif

}  // namespace
}  // namespace orvan::test
