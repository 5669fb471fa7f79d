// The rules of the pieces: grading, the record queue's priorities, the
// remote policy's acceptance, reporting windows and media states, the
// executor's order, Retry-After.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_media_snapshot.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_quality.h"
#include "qoe/qoe_record_queue.h"
#include "qoe/qoe_window.h"

namespace orvan::qoe {
namespace {

QoeFields Bag(std::initializer_list<std::pair<const char*, QoeValue>> items) {
  QoeFields f;
  for (const auto& [k, v] : items) f.put(k, v);
  return f;
}

TEST(QoeQualityTest, WindowsAreGradedByTheWorstMetric) {
  struct Case {
    const char* name;
    QoeSessionType type;
    QoeFields fields;
    int64_t windowMs;
    const char* window;  // quality, or the exclusion reason
    const char* reason;
  };
  const QoeQualityEngine defaults(QoeQualityPolicy(), QoeSessionType::kRtcCall);
  const Case kCases[] = {
      {"rtt at poor", QoeSessionType::kRtcCall, Bag({{"rttMs", 300.0}}), 10000, "POOR", "RTT"},
      {"rtt under poor", QoeSessionType::kRtcCall, Bag({{"rttMs", 299.9}}), 10000, "FAIR", "RTT"},
      {"rtt good", QoeSessionType::kRtcCall, Bag({{"rttMs", int64_t{149}}}), 10000, "GOOD", "OK"},
      {"freeze share 1 %", QoeSessionType::kRtmpPull, Bag({{"videoFreezeMs", int64_t{100}}}), 10000, "FAIR",
       "VIDEO_FREEZE"},
      {"loss outranks rtt", QoeSessionType::kRtcCall, Bag({{"rttMs", 400.0}, {"downlinkLoss", 6.0}}), 10000, "POOR",
       "DOWNLINK_LOSS"},
      {"stalled", QoeSessionType::kRtcCall, Bag({{"rttMs", 10.0}, {"mediaUnavailableMs", int64_t{5000}}}), 5000,
       "MEDIA_STALLED", "MEDIA_STALLED"},
      {"nearly stalled", QoeSessionType::kRtcCall, Bag({{"rttMs", 10.0}, {"mediaUnavailableMs", int64_t{4999}}}),
       5000, "GOOD", "OK"},
      {"nothing expected", QoeSessionType::kRtcCall, Bag({{"rttMs", 900.0}, {"mediaExpected", false}}), 5000,
       "NO_MEDIA_EXPECTED", "NO_MEDIA_EXPECTED"},
      {"empty window", QoeSessionType::kRtcCall, Bag({{"rttMs", 900.0}}), 0, "NO_MEDIA_EXPECTED",
       "NO_MEDIA_EXPECTED"},
      {"push with only downlink loss", QoeSessionType::kRtcPush, Bag({{"downlinkLoss", 50.0}}), 5000,
       "INSUFFICIENT_METRICS", "INSUFFICIENT_METRICS"},
      {"negative metric is absent", QoeSessionType::kRtcCall, Bag({{"rttMs", -5.0}}), 5000, "INSUFFICIENT_METRICS",
       "INSUFFICIENT_METRICS"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const QoeQualityDecision d = QoeQualityEngine(QoeQualityPolicy(), c.type).evaluate(c.fields, c.windowMs);
    EXPECT_EQ(d.window.reason, c.reason);
    if (d.window.quality) {
      EXPECT_STREQ(toWireName(*d.window.quality), c.window);
    } else {
      EXPECT_EQ(std::string(c.window), d.window.reason);
    }
  }
  EXPECT_EQ(defaults.version(), "qoe-default-v2.availability-v1");
  QoeQualityPolicy flat;
  flat.firstFramePoorMs = flat.firstFrameFairMs;
  flat.version = "flat";
  EXPECT_EQ(QoeQualityEngine(flat, QoeSessionType::kRtcCall).version(), "qoe-default-v2.availability-v1")
      << "a policy that is not monotonic is replaced whole";
  EXPECT_EQ(defaults.evaluateStartupCostMs(9000.0, true).reason, "PLAY_START_FAILURE");
  EXPECT_EQ(*defaults.evaluateStartupCostMs(2500.0, false).quality, QoeWindowQuality::kFair);
}

QoeRecord Record(QoeRecordType type, const char* eventType = nullptr) {
  QoeRecord r;
  r.type = type;
  if (eventType) r.eventType = eventType;
  return r;
}

TEST(QoeRecordQueueTest, FullQueueSacrificesReportsThenEventsThenRefusesOrDropsTheOldest) {
  struct Case {
    const char* name;
    std::vector<QoeRecord> held;
    QoeRecord incoming;
    bool accepted;
    QoeRecordType front;  // the front record afterwards
    size_t size;
  };
  const QoeRecord start = Record(QoeRecordType::kSessionStart);
  const QoeRecord report = Record(QoeRecordType::kPeriodReport);
  const QoeRecord event = Record(QoeRecordType::kEvent, "JOIN_START");
  const QoeRecord error = Record(QoeRecordType::kEvent, "ERROR");
  const QoeRecord end = Record(QoeRecordType::kSessionEnd);
  const Case kCases[] = {
      {"reports go first", {event, report, report}, end, true, QoeRecordType::kEvent, 3},
      {"then ordinary events", {start, event, error}, end, true, QoeRecordType::kSessionStart, 3},
      {"low priority refused", {start, error, start}, report, false, QoeRecordType::kSessionStart, 3},
      {"high priority drops the front", {error, start, start}, end, true, QoeRecordType::kSessionStart, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int dropped = 0;
    QoeRecordQueue queue(static_cast<int32_t>(c.held.size()), 600000,
                         [&](QoeDropReason reason, int32_t n) {
                           EXPECT_EQ(reason, QoeDropReason::kQueueCapacity);
                           dropped += n;
                         });
    for (const QoeRecord& r : c.held) ASSERT_TRUE(queue.enqueue(r, 0));
    EXPECT_EQ(queue.enqueue(c.incoming, 0), c.accepted);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(queue.snapshot().front().record.type, c.front);
    EXPECT_EQ(static_cast<size_t>(queue.size()), c.size);
  }
}

TEST(QoeRecordQueueTest, TakesDropExpiredAndRequeueKeepsOrderWithinTheBound) {
  std::vector<std::pair<QoeDropReason, int32_t>> drops;
  QoeRecordQueue queue(10, 1000, [&](QoeDropReason r, int32_t n) { drops.emplace_back(r, n); });
  for (int i = 0; i < 3; ++i) queue.enqueue(Record(QoeRecordType::kEvent, "OLD"), 0);
  for (int i = 0; i < 6; ++i) queue.enqueue(Record(QoeRecordType::kEvent, "NEW"), 1500);
  std::vector<QoeQueuedRecord> batch = queue.takeBatch(4, 1500 + 500);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(*batch[0].record.eventType, "NEW");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], std::make_pair(QoeDropReason::kRecordExpired, 3));
  for (int i = 0; i < 8; ++i) queue.enqueue(Record(QoeRecordType::kEvent, "LATER"), 2000);
  queue.requeueFront(batch);
  EXPECT_EQ(queue.size(), 10);
  EXPECT_EQ(*queue.snapshot().front().record.eventType, "NEW");
  EXPECT_EQ(drops.back(), std::make_pair(QoeDropReason::kQueueCapacity, 4));
  EXPECT_EQ(QoeRecordQueue(0, 1, nullptr).expiresAtElapsedMs({}), 0);
}

TEST(QoePolicyTest, RemoteObjectsAreAcceptedDegradedOrRejectedWhole) {
  const nlohmann::json base = {{"qualityPolicy", {{"version", "v1"}, {"thresholds", nlohmann::json::object()}}}};
  struct Case {
    const char* name;
    nlohmann::json patch;  // merged into base
    bool accepted;
    bool degraded;
  };
  const Case kCases[] = {
      {"minimal", nlohmann::json::object(), true, false},
      {"batch size 0", {{"qoe_batch_size", 0}}, false, false},
      {"batch size 20.0", {{"qoe_batch_size", 20.0}}, true, false},
      {"batch size 20.5", {{"qoe_batch_size", 20.5}}, false, false},
      {"period disagreement", {{"qoe_sample_interval_ms", 30000}, {"qualityPolicy", {{"reporting", {{"livePeriodMs", 20000}}}}}}, false, false},
      {"retry delay above window", {{"qoe_retry_max_delay_ms", 30000}, {"qoe_batch_max_age_ms", 30000}}, true, false},
      {"rtt fair out of range", {{"qualityPolicy", {{"thresholds", {{"rttFairMs", 4}}}}}}, true, true},
      {"rtt not monotonic", {{"qualityPolicy", {{"thresholds", {{"rttFairMs", 900}}}}}}, false, false},
      {"first frame flat", {{"qualityPolicy", {{"thresholds", {{"firstFrameFairMs", 3000}}}}}}, false, false},
      {"mode in lower case", {{"qoe_sample_mode", "summary_only"}}, true, false},
      {"unknown mode", {{"qoe_sample_mode", "SOME"}}, false, false},
      {"version with a blank", {{"qualityPolicy", {{"version", "v 1"}}}}, false, false},
      {"expired", {{"qualityPolicy", {{"expiresAt", 999}}}}, false, false},
  };
  const QoePolicySnapshot fallback = QoePolicySnapshot::defaults(OrvanQoEConfig());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json json = base;
    json.merge_patch(c.patch);
    const std::optional<QoePolicySnapshot> s = parseQoePolicySnapshot(json, fallback, 1000);
    ASSERT_EQ(s.has_value(), c.accepted) << json.dump();
    if (s) EXPECT_EQ(s->qualityPolicy.ruleDegraded, c.degraded);
  }
  EXPECT_TRUE(qoeCollectionEnabledBy(nullptr));
  const nlohmann::json off = {{"qoe_enabled", false}};
  EXPECT_FALSE(qoeCollectionEnabledBy(&off));
}

TEST(QoeWindowTest, SamplesFoldIntoSumsPeaksAndLatest) {
  QoeWindowAccumulator acc;
  acc.observe(Bag({{"bufferingMs", int64_t{100}}, {"rttMs", int64_t{80}}, {"fps", int64_t{10}}}), 1000, true);
  acc.observe(Bag({{"bufferingMs", int64_t{250}}, {"rttMs", int64_t{120}}, {"sampleWindowMs", int64_t{9}}}), 1500,
              true);
  acc.observe(Bag({{"rttMs", std::nan("")}, {"fps", QoeValue()}}), 2000, true);
  std::optional<QoeFields> w = acc.drain(3000, 0, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(*w, "bufferingMs")), 350);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(*w, "rttMs")), 120);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(*w, "fps")), 10);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(*w, "sampleWindowMs")), 2000);
  acc.observe(Bag({{"rttMs", 5.0}, {"mediaExpected", false}}), 0, true);
  EXPECT_FALSE(acc.drain(1500, 1000, true)) << "no quality evidence while nothing is expected";
}

TEST(QoeWindowTest, OutagesOfExpectedMediaAreHandedOutOnce) {
  QoeMediaStateTracker t;
  t.markConnected();
  t.markReconnectStarted(1000);
  t.markTransportReady();
  EXPECT_EQ(t.markMediaFlowing(4000), std::make_optional(std::make_pair(int64_t{1}, int64_t{3000})));
  EXPECT_EQ(std::get<int64_t>(*qoeFind(t.consumeOutageDelta(5000), "mediaUnavailableMs")), 3000);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(t.consumeOutageDelta(6000), "mediaUnavailableMs")), 0);
  t.setMediaExpected(false, 7000);
  EXPECT_EQ(std::get<std::string>(*qoeFind(t.currentFields(), "mediaState")), "NO_MEDIA_EXPECTED");
}

TEST(QoeExecutorTest, TasksRunInOrderAndCancelledOnesNever) {
  QoeThreadExecutor executor;
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    };
  };
  // Everything is queued while the worker is held, so a task due at once
  // cannot run before the post that follows it is made.
  std::promise<void> release;
  executor.post([held = release.get_future().share()] { held.wait(); });
  executor.schedule(50, note(4));
  executor.schedule(20, note(3))->cancel();
  executor.schedule(0, note(2));
  executor.post(note(1));
  release.set_value();
  std::promise<void> done;
  executor.schedule(100, [&] { done.set_value(); });
  done.get_future().wait();
  executor.shutdown();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  std::atomic<bool> ran{false};
  executor.post([&] { ran = true; });
  EXPECT_FALSE(ran.load());
}

TEST(QoeHttpUploaderTest, RetryAfterIsSecondsOrAnHttpDate) {
  const int64_t now = 1445412480000 - 60000;  // a minute before the date below
  struct Case {
    const char* value;
    std::optional<int64_t> ms;
  };
  const Case kCases[] = {{"120", 120000},    {" 5\r\n", 5000},  {"", std::nullopt},  {"  ", std::nullopt},
                         {"-5", std::nullopt}, {"5s", std::nullopt}, {"1234567890123456789012345", std::nullopt},
                         {"Wed, 21 Oct 2015 07:28:00 GMT", 60000}};
  for (const Case& c : kCases) EXPECT_EQ(QoeHttpUploader::parseRetryAfterMs(c.value, now), c.ms) << c.value;
}

TEST(QoeSnapshotTest, MediaFiguresKeepTheirLastPositiveValue) {
  struct Case {
    const char* name;
    QoeValue next;
    QoeValue kept;  // what "recvVideoFps" holds after 30 and then `next`
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {"a larger integer", int64_t{60}, int64_t{60}},
      {"a double keeps its type", 29.97, 29.97},
      {"zero", int64_t{0}, int64_t{30}},
      {"negative", int64_t{-1}, int64_t{30}},
      {"negative zero", -0.0, int64_t{30}},
      {"not a number", std::nan(""), int64_t{30}},
      {"infinite", inf, int64_t{30}},
      {"a text", std::string("60"), int64_t{30}},
      {"a boolean", true, int64_t{30}},
      {"none", QoeValue(), int64_t{30}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QoeMediaSnapshot snapshot;
    snapshot.update(Bag({{"recvVideoFps", int64_t{30}}}));
    snapshot.update(Bag({{"recvVideoFps", c.next}}));
    QoeFields out;
    snapshot.putInto(out);
    ASSERT_NE(qoeFind(out, "recvVideoFps"), nullptr);
    EXPECT_EQ(*qoeFind(out, "recvVideoFps"), c.kept);
  }
  // Only the media set is kept, and it comes out in key order.
  QoeMediaSnapshot snapshot;
  snapshot.update(Bag({{"sendVideoWidth", int64_t{640}}, {"rttMs", 40.0}, {"renderFps", int64_t{24}},
                       {"appCpu", 3.5}, {"recvAudioBitrateKbps", int64_t{32}}}));
  QoeFields out;
  snapshot.putInto(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"recvAudioBitrateKbps", "renderFps", "sendVideoWidth"}));
}

TEST(QoeSnapshotTest, CodecLabelsAreReplacedOnlyByTexts) {
  QoeCodecSnapshot codecs;
  QoeFields out;
  codecs.putInto(out);
  EXPECT_TRUE(out.empty()) << "nothing known yet";
  codecs.update(Bag({{"videoCodec", std::string("H264")}, {"audioCodec", int64_t{7}}}));
  codecs.update(Bag({{"videoCodec", std::string()}, {"audioCodec", std::string("OPUS")}}));
  codecs.update(std::string(), std::string());
  codecs.update(Bag({{"videoCodec", true}}));
  codecs.putInto(out);
  ASSERT_EQ(out.entries().size(), 2u);
  EXPECT_EQ(out.entries()[0], (QoeFields::Entry{"videoCodec", std::string("H264")}));
  EXPECT_EQ(out.entries()[1], (QoeFields::Entry{"audioCodec", std::string("OPUS")}));
  codecs.update("H265", "");
  EXPECT_EQ(codecs.videoCodec(), "H265");
  EXPECT_EQ(codecs.audioCodec(), "OPUS");
}

}  // namespace
}  // namespace orvan::qoe
