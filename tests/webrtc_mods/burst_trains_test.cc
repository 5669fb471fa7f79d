// The congestion controller's burst trains, fed transport feedback by hand:
// how a measured train moves the burst-rate cap the pacer receives. Runs
// against a libwebrtc with our video-burst change; skips without it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/webrtc_mods.h"

#if __has_include("api/transport/video_burst.h")
#include "api/field_trials_view.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/video_burst.h"
#include "modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#define ORVAN_HAVE_VIDEO_BURST 1
#endif

namespace orvan::test {
namespace {

#ifdef ORVAN_HAVE_VIDEO_BURST

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

constexpr int64_t kPacketBytes = 1200;

class Trials : public webrtc::FieldTrialsView {
 public:
  explicit Trials(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::string Lookup(absl::string_view key) const override {
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// One burst as the receiver reported it: packets sent and received at even
// intervals, the first `received` of them arrived.
struct Train {
  int packets;
  int received;
  int64_t sendIntervalUs;
  int64_t receiveIntervalUs;
};

struct Case {
  const char* name;
  const char* trial;  // WebRTC-Orvan-VideoBurst
  std::vector<Train> trains;
  int64_t capKbps;  // burst rate the pacer is given afterwards
};

class BurstTrainFeed {
 public:
  explicit BurstTrainFeed(const char* trial)
      : trials_(std::map<std::string, std::string>{{"WebRTC-Orvan-VideoBurst", trial}}),
        controller_(Config(), webrtc::GoogCcConfig()) {}

  // Reports `train` as burst `id`, then a later packet outside any burst so
  // the train counts as finished (20 ms of send time after its last packet).
  void feed(const Train& train, int id) {
    webrtc::TransportPacketsFeedback report;
    const Timestamp sendStart = now_;
    const Timestamp receiveStart = now_ + TimeDelta::Millis(20);
    for (int i = 0; i < train.packets; ++i) {
      webrtc::PacketResult p;
      p.sent_packet.send_time = sendStart + TimeDelta::Micros(i * train.sendIntervalUs);
      p.sent_packet.size = DataSize::Bytes(kPacketBytes);
      p.sent_packet.sequence_number = ++sequence_;
      webrtc::SetBurstId(p.sent_packet.pacing_info, id);
      p.receive_time = i < train.received
                           ? receiveStart + TimeDelta::Micros(i * train.receiveIntervalUs)
                           : Timestamp::PlusInfinity();
      report.packet_feedbacks.push_back(p);
    }
    const Timestamp lastSend = sendStart + TimeDelta::Micros((train.packets - 1) * train.sendIntervalUs);
    webrtc::PacketResult closer;
    closer.sent_packet.send_time = lastSend + TimeDelta::Millis(25);
    closer.sent_packet.size = DataSize::Bytes(100);
    closer.sent_packet.sequence_number = ++sequence_;
    closer.receive_time = closer.sent_packet.send_time + TimeDelta::Millis(20);
    report.packet_feedbacks.push_back(closer);
    report.feedback_time = closer.receive_time + TimeDelta::Millis(20);
    report.data_in_flight = DataSize::Zero();
    controller_.OnTransportPacketsFeedback(report);
    now_ = report.feedback_time + TimeDelta::Millis(100);
  }

  webrtc::VideoBurstPacing pacing() const { return controller_.GetVideoBurstPacing(); }

  // The congestion-window reduce ratio of a target-rate update, -1 without one.
  static double ReduceRatio(const webrtc::NetworkControlUpdate& update) {
    return update.target_rate ? update.target_rate->cwnd_reduce_ratio : -1;
  }

  // A packet sent now with `inFlight` unacknowledged, then a process tick.
  double sentWithInFlight(DataSize inFlight) {
    webrtc::SentPacket sent;
    sent.send_time = now_;
    sent.size = DataSize::Bytes(kPacketBytes);
    sent.sequence_number = ++sequence_;
    sent.data_in_flight = inFlight;
    controller_.OnSentPacket(sent);
    webrtc::ProcessInterval tick;
    tick.at_time = now_;
    now_ += TimeDelta::Millis(25);
    return ReduceRatio(controller_.OnProcessInterval(tick));
  }

  void advance(TimeDelta by) { now_ += by; }

  // A process tick now: the controller weighs what the last feedback left.
  double tick() {
    webrtc::ProcessInterval interval;
    interval.at_time = now_;
    now_ += TimeDelta::Millis(5);
    return ReduceRatio(controller_.OnProcessInterval(interval));
  }

  // A feedback report that leaves `inFlight`, then a process tick.
  double queueAfterFeedback(DataSize inFlight) {
    feedbackUpdate(inFlight);
    return tick();
  }

  // A probe cluster of ten packets sent and received at `kbps`, as the
  // start-up probe's; the update its feedback produced.
  webrtc::NetworkControlUpdate probe(int64_t kbps, int clusterId) {
    webrtc::TransportPacketsFeedback report;
    const int64_t intervalUs = kPacketBytes * 8 * 1000 / kbps;
    for (int i = 0; i < 10; ++i) {
      webrtc::PacketResult p;
      p.sent_packet.send_time = now_ + TimeDelta::Micros(i * intervalUs);
      p.sent_packet.size = DataSize::Bytes(kPacketBytes);
      p.sent_packet.sequence_number = ++sequence_;
      p.sent_packet.pacing_info = webrtc::PacedPacketInfo(clusterId, 5, 5 * kPacketBytes);
      p.sent_packet.pacing_info.send_bitrate_bps = static_cast<int>(kbps * 1000);
      p.receive_time = p.sent_packet.send_time + TimeDelta::Millis(20);
      report.packet_feedbacks.push_back(p);
    }
    report.feedback_time = report.packet_feedbacks.back().receive_time + TimeDelta::Millis(20);
    report.data_in_flight = DataSize::Zero();
    now_ = report.feedback_time + TimeDelta::Millis(5);
    return controller_.OnTransportPacketsFeedback(report);
  }

  // The target the controller last handed out.
  DataRate target() const { return controller_.GetNetworkState(now_).target_rate->target_rate; }

  void routeChange() {
    webrtc::NetworkRouteChange change;
    change.at_time = now_;
    change.constraints.at_time = now_;
    change.constraints.starting_rate = DataRate::KilobitsPerSec(1000);
    controller_.OnNetworkRouteChange(change);
  }

  // A feedback report that leaves `inFlight` unacknowledged.
  double feedbackWithInFlight(DataSize inFlight) { return ReduceRatio(feedbackUpdate(inFlight)); }

  webrtc::NetworkControlUpdate feedbackUpdate(DataSize inFlight) {
    webrtc::TransportPacketsFeedback report;
    webrtc::PacketResult p;
    p.sent_packet.send_time = now_;
    p.sent_packet.size = DataSize::Bytes(kPacketBytes);
    p.sent_packet.sequence_number = ++sequence_;
    p.receive_time = now_ + TimeDelta::Millis(20);
    report.packet_feedbacks.push_back(p);
    report.feedback_time = p.receive_time + TimeDelta::Millis(20);
    report.data_in_flight = inFlight;
    now_ = report.feedback_time + TimeDelta::Millis(5);
    return controller_.OnTransportPacketsFeedback(report);
  }

 private:
  webrtc::NetworkControllerConfig Config() {
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = now_;
    config.constraints.starting_rate = DataRate::KilobitsPerSec(1000);
    config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
    config.constraints.max_data_rate = DataRate::KilobitsPerSec(100000);
    config.key_value_config = &trials_;
    config.event_log = &eventLog_;
    return config;
  }

  Timestamp now_ = Timestamp::Seconds(1000);
  int64_t sequence_ = 0;
  Trials trials_;
  webrtc::RtcEventLogNull eventLog_;
  webrtc::GoogCcNetworkController controller_;
};

// 1200-byte packets every 1000 us leave at 9.6 Mbit/s; arriving every
// 1200 us they were received at 8 Mbit/s (below 0.9 of the send rate: the
// link limited them), every 1050 us at 9.14 Mbit/s (not limited).
const Case kCases[] = {
    {"a limited train caps the burst rate at 1.2 x its receive rate", "skip",
     {{40, 40, 1000, 1200}}, 9600},
    {"an unlimited train lets the cap grow to twice the larger of cap and receive rate", "skip",
     {{40, 40, 1000, 1200}, {40, 40, 1000, 1050}}, 19200},
    {"19 received packets are under min_packets: no measurement, cap unchanged", "skip",
     {{40, 19, 1000, 1200}}, 400000},
    {"min_packets lowered: the same train is measured", "min_packets:10",
     {{40, 19, 1000, 1200}}, 9600},
    {"two limited samples (4 and 6 Mbit/s): the upper middle value, times 1.2", "",
     {{40, 40, 1000, 2400}, {40, 40, 1000, 1600}}, 7200},
    {"the cap never exceeds `rate`", "rate:5000",
     {{40, 40, 1000, 1200}}, 5000},
    {"rate 0 switches bursts off: no measurement, nothing for the pacer", "rate:0",
     {{40, 40, 1000, 1200}}, 0},
    {"a train received all at one instant is not measured", "",
     {{40, 40, 1000, 0}}, 400000},
};

TEST(BurstTrains, MeasuredTrainsSetTheBurstRateCap) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BurstTrainFeed feed(c.trial);
    int id = 0;
    for (const Train& train : c.trains) feed.feed(train, id++);
    EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), c.capKbps);
  }
}

// The skip signal weighs the data the last feedback left in flight, less the
// bandwidth-delay product, at the link's rate. What was sent after that
// feedback is not queue: the receiver reports it only at its next feedback
// (50-250 ms later), so counting it raised the signal over an empty queue.
TEST(BurstTrains, OnlyDataTheFeedbackLeftInFlightCountsAsQueue) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  // No hold before the rise: this test weighs the queue alone.
  BurstTrainFeed feed("skip,skip_rise:0");
  feed.feed({40, 40, 1000, 1200}, 0);  // the link carries 8 Mbit/s
  // The feed's propagation RTT is 40 ms: 40 KB are in flight with no queue.
  // 240 KB leave 200 KB standing, 200 ms at 8 Mbit/s: beyond 150 ms.
  const DataSize deep = DataSize::Bytes(240000);
  EXPECT_LT(feed.sentWithInFlight(deep), 2.0) << "data awaiting feedback raised the signal";
  EXPECT_DOUBLE_EQ(feed.feedbackWithInFlight(deep), 2.0) << "a queue the feedback shows";
  // Once on, it holds down to 75 ms (110 ms here: no update, or 2.0 again)...
  const double held = feed.feedbackWithInFlight(DataSize::Bytes(150000));
  EXPECT_TRUE(held == -1 || held == 2.0) << held;
  // ... and 60 ms turn it off, which alone produces an update.
  const double off = feed.feedbackWithInFlight(DataSize::Bytes(100000));
  EXPECT_GE(off, 0.0);
  EXPECT_LT(off, 2.0);
}

// Every rise of the skip signal costs the receiver a frame gap, so it rises
// only once the queue has stayed long for skip_rise, and not again within
// skip_rearm of its fall.
TEST(BurstTrains, SkipSignalRisesOnAStandingQueueAndNotAgainSoonAfterItFell) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  BurstTrainFeed feed("skip,skip_rise:200ms,skip_rearm:2s");
  feed.feed({40, 40, 1000, 1200}, 0);  // 8 Mbit/s, 40 ms propagation RTT
  const DataSize deep = DataSize::Bytes(240000);   // 200 ms of queue
  const DataSize empty = DataSize::Bytes(40000);   // the bandwidth-delay product
  // A process tick applies the starting rate: feedback then updates the target.
  feed.sentWithInFlight(empty);
  // Feedback every 45 ms. A long queue that clears within 200 ms never
  // raises the signal.
  for (int i = 0; i < 3; ++i) EXPECT_LT(feed.feedbackWithInFlight(deep), 2.0) << i;
  EXPECT_LT(feed.feedbackWithInFlight(empty), 2.0);
  // One that stays: up at the first feedback 200 ms after it began.
  int reports = 0;
  double ratio = -1;
  while (ratio != 2.0 && reports < 20) {
    ratio = feed.feedbackWithInFlight(deep);
    ++reports;
  }
  EXPECT_EQ(ratio, 2.0);
  EXPECT_EQ(reports, 6) << "200 ms of feedback every 45 ms";
  const double fell = feed.feedbackWithInFlight(empty);
  EXPECT_GE(fell, 0.0);
  EXPECT_LT(fell, 2.0);
  // Within 2 s of the fall a standing queue does not raise it again...
  for (int i = 0; i < 30; ++i) EXPECT_NE(feed.feedbackWithInFlight(deep), 2.0) << i;  // 1.35 s
  // ... after that it does, at once: the queue has stood long enough.
  feed.advance(TimeDelta::Millis(700));
  EXPECT_EQ(feed.feedbackWithInFlight(deep), 2.0);
}

// Only a link-limited train measures the link. Without one the cap is `rate`
// (no train yet) or twice what an unlimited train was received at, and a
// queue read against it looks short however long it is: the skip signal
// takes queued data to drain at 1.2 x the target then.
TEST(BurstTrains, WithoutALimitedTrainTheQueueDrainsAtTheTarget) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  struct GateCase {
    const char* name;
    std::vector<Train> trains;
    int64_t capKbps;
  };
  // 1200 bytes every 1000 us sent, every 1050 us received: 9.14 of
  // 9.6 Mbit/s, not limited; every 1200 us: limited at 8 Mbit/s.
  const GateCase cases[] = {
      {"no train measured yet", {}, 400000},
      {"an unlimited train", {{40, 40, 1000, 1050}}, 400000},
      {"a limited train, then an unlimited one", {{40, 40, 1000, 1200}, {40, 40, 1000, 1050}}, 19200},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    BurstTrainFeed feed("skip,skip_rise:0");
    feed.sentWithInFlight(DataSize::Zero());  // applies the starting rate
    int id = 0;
    for (const Train& train : c.trains) feed.feed(train, id++);
    ASSERT_EQ(feed.pacing().video_burst_rate.kbps(), c.capKbps);
    ASSERT_LT(feed.target().kbps(), 2000);
    // 12 KB in flight is about the feed's 40 ms round trip at the target:
    // no queue. 120 KB stand for half a second or more.
    EXPECT_LT(feed.feedbackWithInFlight(DataSize::Bytes(12000)), 2.0);
    EXPECT_DOUBLE_EQ(feed.feedbackWithInFlight(DataSize::Bytes(120000)), 2.0)
        << "a standing queue read against the cap";
  }
}

// A link-limited receive rate counts toward the cap for cap_keep. Once the
// last one has expired the cap follows the target with a limited train's
// headroom (1.2), so after the link shrank while no train was measured,
// bursts no longer overrun it and queued data drains at about the estimate.
TEST(BurstTrains, LimitedRatesExpireAndTheCapThenFollowsTheTarget) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  BurstTrainFeed feed("cap_keep:3s");
  feed.sentWithInFlight(DataSize::Zero());  // applies the starting rate
  feed.feed({40, 40, 1000, 1200}, 0);  // limited at 8 Mbit/s: cap 9.6 Mbit/s
  ASSERT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
  feed.advance(TimeDelta::Millis(2500));
  feed.feedbackWithInFlight(DataSize::Zero());
  EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 9600) << "a sample 2.6 s old still counts";
  feed.advance(TimeDelta::Millis(600));
  const webrtc::NetworkControlUpdate update = feed.feedbackUpdate(DataSize::Zero());
  const int64_t fallback = feed.pacing().video_burst_rate.kbps();
  // The target starts at 1000 kbps and grows little meanwhile; the cap took
  // the target before this feedback moved it.
  EXPECT_GE(fallback, 1150);
  EXPECT_LE(fallback, 1900);
  if (update.target_rate) {
    EXPECT_NEAR(fallback, update.target_rate->target_rate.kbps() * 1.2, fallback * 0.1);
  }
  // A fresh limited train sets the cap from its own rate again: 1200 bytes
  // every 2400 us is 4 Mbit/s, capped at 4.8.
  feed.feed({40, 40, 1000, 2400}, 1);
  EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 4800);
}

TEST(BurstTrains, BurstIdsRideInPacingInformationWithoutDisturbingProbes) {
  struct IdCase {
    const char* name;
    int sendBitrateBps;  // what the prober or nothing put there
    int setId;           // -1: leave it
    int expectedId;
  };
  const IdCase cases[] = {
      {"a default packet is in no burst", -1, -1, -1},
      {"a probe packet is in no burst", 800000, -1, -1},
      {"burst 0", -1, 0, 0},
      {"a large id", -1, 123456, 123456},
      {"a probe packet stamped with a burst", 800000, 7, 7},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::PacedPacketInfo info;
    info.send_bitrate_bps = c.sendBitrateBps;
    if (c.setId >= 0) webrtc::SetBurstId(info, c.setId);
    EXPECT_EQ(webrtc::BurstId(info), c.expectedId);
    EXPECT_EQ(info.probe_cluster_id, webrtc::PacedPacketInfo::kNotAProbe) << "probe fields untouched";
  }
}

// Once a train has been measured the minimum burst is the loss-based target
// times big_frame (1000 kbps for 300 ms is 37500 bytes), but never less than
// min_packets full packets of 1200 bytes: a smaller burst could not be
// measured as a train.
TEST(BurstTrains, MinimumBurstIsTheTargetTimesBigFrame) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  const std::pair<const char*, int64_t> cases[] = {{"", 37500},
                                                   {"big_frame:100ms", 24000},
                                                   {"big_frame:100ms,min_packets:10", 12500},
                                                   {"big_frame:10ms,min_packets:5", 6000},
                                                   {"rate:0", 0}};
  for (const auto& [trial, bytes] : cases) {
    SCOPED_TRACE(trial);
    BurstTrainFeed feed(trial);
    feed.feed({40, 40, 1000, 1200}, 0);
    ASSERT_EQ(feed.target().kbps(), 1000) << "the table assumes the starting target";
    EXPECT_EQ(feed.pacing().video_burst_min_bytes.bytes(), bytes);
  }
}

// Until a first train is measured the cap stays at `rate` and the pacer
// drains video at it: only a burst can end that. The start-up probe may
// raise the target (to 4 Mbit/s here, 50 KB at 100 ms) before a call's first
// key frame (24-40 KB) reaches the pacer, so until then any payload that
// cannot fit in fewer than min_packets packets of 1200 bytes opens one (the
// pacer counts payload without headers: 20 packets of a 24 KB frame carry
// less than 24000 bytes of it). A new route is unmeasured again.
TEST(BurstTrains, BeforeTheFirstMeasuredTrainAnyMeasurableBurstOpens) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  const std::pair<const char*, int64_t> cases[] = {{"big_frame:100ms", 19 * 1200 + 1},
                                                   {"", 19 * 1200 + 1},
                                                   {"big_frame:100ms,min_packets:30", 29 * 1200 + 1},
                                                   {"big_frame:100ms,min_packets:0", 1}};
  for (const auto& [trial, floorBytes] : cases) {
    SCOPED_TRACE(trial);
    BurstTrainFeed feed(trial);
    feed.sentWithInFlight(DataSize::Zero());  // applies the starting rate
    EXPECT_EQ(feed.pacing().video_burst_min_bytes.bytes(), floorBytes) << "at the start";
    const webrtc::NetworkControlUpdate probed = feed.probe(4000, 1);
    ASSERT_TRUE(probed.target_rate) << "the probe result moved nothing";
    ASSERT_GE(probed.target_rate->target_rate.kbps(), 3000) << "the probe raised the target";
    EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 400000);
    EXPECT_EQ(feed.pacing().video_burst_min_bytes.bytes(), floorBytes) << "after the probe";

    // A limited train (8 Mbit/s) is measured: target x big_frame again.
    feed.feed({40, 40, 1000, 1200}, 0);
    ASSERT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
    const int64_t bigFrameMs = std::string(trial).find("big_frame:100ms") == 0 ? 100 : 300;
    const int64_t expected = feed.target().bps() * bigFrameMs / 8000;
    EXPECT_NEAR(feed.pacing().video_burst_min_bytes.bytes(), expected, expected / 100);
    EXPECT_GT(feed.pacing().video_burst_min_bytes.bytes(), 36000) << "the raised target counts";

    feed.routeChange();
    EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 400000);
    EXPECT_EQ(feed.pacing().video_burst_min_bytes.bytes(), floorBytes) << "after a route change";
  }
}

// The SDK's [bwe] burst_rules "plain" with burst_skip "on": the rules the
// default form mends, each parameter at the value that undoes its mend.
constexpr char kPlainRules[] =
    "skip:true,big_frame:300ms,skip_rise:0ms,skip_rearm:0ms,cap_keep:inf,floor:false,drain_target:false,"
    "sent_in_flight:true";

// The plain rules' skip signal: on as soon as the estimated queue delay
// passes 150 ms, off only at 75 ms or below, with every sent packet's
// in-flight value counted.
TEST(BurstTrainsPlainRules, SkipSignalFollowsTheQueueAt150And75Ms) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  auto isOn = [](double ratio) { return ratio == 2.0; };
  {
    BurstTrainFeed feed(kPlainRules);
    feed.feed({40, 40, 1000, 1200}, 0);  // limited at exactly 8 Mbit/s (1 byte/us)
    // 40 ms propagation RTT at 8 Mbit/s: 40000 bytes in flight are no queue.
    EXPECT_FALSE(isOn(feed.queueAfterFeedback(DataSize::Bytes(190000)))) << "150 ms exactly";
    EXPECT_TRUE(isOn(feed.queueAfterFeedback(DataSize::Bytes(190001)))) << "just past 150 ms";
    const double held = feed.queueAfterFeedback(DataSize::Bytes(115001));
    EXPECT_TRUE(held == -1 || held == 2.0) << "just past 75 ms holds it: " << held;
    const double off = feed.queueAfterFeedback(DataSize::Bytes(115000));
    EXPECT_GE(off, 0.0) << "75 ms turns it off, which alone produces an update";
    EXPECT_LT(off, 2.0);
    // No re-arm wait: up again at once.
    EXPECT_TRUE(isOn(feed.queueAfterFeedback(DataSize::Bytes(190001))));
  }
  {
    BurstTrainFeed feed(kPlainRules);
    feed.feed({40, 40, 1000, 1200}, 0);
    EXPECT_TRUE(isOn(feed.sentWithInFlight(DataSize::Bytes(240000)))) << "a sent packet's in-flight value";
  }
}

// The plain rules' cap moves only when a train is measured: limited rates
// never expire, and the cap never follows the target.
TEST(BurstTrainsPlainRules, CapMovesOnlyWhenATrainIsMeasured) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  BurstTrainFeed feed(kPlainRules);
  feed.sentWithInFlight(DataSize::Zero());  // applies the starting rate
  feed.feed({40, 40, 1000, 1200}, 0);       // limited at 8 Mbit/s: cap 9.6 Mbit/s
  ASSERT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
  for (int i = 0; i < 4; ++i) {
    feed.advance(TimeDelta::Seconds(5));
    feed.feedbackWithInFlight(DataSize::Zero());
    EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 9600) << "after " << (i + 1) * 5 << " s";
  }
  // The limited sample is still there: with a second one of 4 Mbit/s the
  // median of the two (the upper one, 8) stays, times 1.2.
  feed.feed({40, 40, 1000, 2400}, 1);
  EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
}

// The plain rules open a burst at target x big_frame (300 ms) from the
// start, with no floor of a measurable train, and read a queue against
// max(cap, target) while no limited train measured the link.
TEST(BurstTrainsPlainRules, BurstsOpenAtTheTargetTimes300MsAndQueuesDrainAtTheCap) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  BurstTrainFeed feed(kPlainRules);
  feed.sentWithInFlight(DataSize::Zero());  // applies the starting rate
  ASSERT_EQ(feed.target().kbps(), 1000);
  EXPECT_EQ(feed.pacing().video_burst_min_bytes.bytes(), 37500) << "1000 kbit/s for 300 ms, before any train";
  {
    BurstTrainFeed small("skip:true,big_frame:100ms,min_packets:20,floor:false");
    small.sentWithInFlight(DataSize::Zero());
    EXPECT_EQ(small.pacing().video_burst_min_bytes.bytes(), 12500) << "below 20 full packets";
  }
  // No limited train: the cap (400 Mbit/s) drains 120 KB at once.
  EXPECT_LT(feed.feedbackWithInFlight(DataSize::Bytes(120000)), 2.0);
}

// The default form holds the mends: a queue raises the skip signal only once
// it stood 250 ms, and a limited rate older than 5 s no longer holds the cap.
TEST(BurstTrains, DefaultFormHoldsTheSignalAndExpiresTheCap) {
  if (!internal::HasWebRtcMod("video-burst")) {
    GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change";
  }
  {
    BurstTrainFeed feed("skip");
    feed.feed({40, 40, 1000, 1200}, 0);
    feed.sentWithInFlight(DataSize::Bytes(40000));
    EXPECT_LT(feed.sentWithInFlight(DataSize::Bytes(240000)), 2.0) << "a sent packet's in-flight value";
    int reports = 0;
    double ratio = -1;
    while (ratio != 2.0 && reports < 20) {
      ratio = feed.feedbackWithInFlight(DataSize::Bytes(240000));
      ++reports;
    }
    EXPECT_EQ(reports, 7) << "250 ms of feedback every 45 ms";
  }
  {
    BurstTrainFeed feed("");
    feed.sentWithInFlight(DataSize::Zero());
    feed.feed({40, 40, 1000, 1200}, 0);
    ASSERT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
    feed.advance(TimeDelta::Millis(4800));
    feed.feedbackWithInFlight(DataSize::Zero());
    EXPECT_EQ(feed.pacing().video_burst_rate.kbps(), 9600);
    feed.advance(TimeDelta::Millis(300));
    feed.feedbackWithInFlight(DataSize::Zero());
    EXPECT_LT(feed.pacing().video_burst_rate.kbps(), 2000) << "the cap follows 1.2 x the target";
  }
}

#else

TEST(BurstTrains, MeasuredTrainsSetTheBurstRateCap) {
  GTEST_SKIP() << "the linked libwebrtc lacks our 'video-burst' change (its headers have no "
                  "api/transport/video_burst.h)";
}

#endif

}  // namespace
}  // namespace orvan::test
