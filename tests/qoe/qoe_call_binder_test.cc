// The call binder driven directly: what one call's events and 1-second
// samples become as records.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qoe/qoe_call_binder.h"
#include "qoe/qoe_session.h"

namespace orvan::qoe {
namespace {

class RecordingSink final : public QoeRecordSink {
 public:
  void enqueue(const QoeRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const QoeRecord& r : records) {
      if (r.type == QoeRecordType::kEvent) out.push_back(*r.eventType);
    }
    return out;
  }
  std::vector<QoeRecord> ofType(QoeRecordType type) {
    std::vector<QoeRecord> out;
    for (const QoeRecord& r : records) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<QoeRecord> records;
};

class ManualClock final : public QoeClock {
 public:
  int64_t currentTimeMillis() const override { return 1700000000000 + now; }
  int64_t elapsedRealtime() const override { return now; }
  int64_t now = 10000;
};

template <typename T>
T Value(const QoeRecord& r, const char* key) {
  const QoeValue* v = qoeFind(r.fields, key);
  EXPECT_NE(v, nullptr) << key;
  return v ? std::get<T>(*v) : T();
}

class QoeCallBinderTest : public ::testing::Test {
 protected:
  QoeCallBinderTest()
      : manager_(std::make_shared<QoeSessionManager>(sink_, nullptr, [] { return QoeDeviceInfo(); }, clock_,
                                                     nullptr, nullptr)),
        binder_([this] { return manager_; }, [this] { return clock_->now; }) {}

  void join(const char* callType = "ONE_TO_ONE") {
    QoeCallBinder::CallInfo info;
    info.callType = callType;
    info.targetVideoBitrateKbps = 1200;
    binder_.startJoin(std::string("room"), std::string("alice"), QoeNetworkType::kEthernet, info);
    binder_.onJoinSuccess(std::string("room"), std::string("alice"), 120, QoeNetworkType::kEthernet, info);
  }

  QoeCallBinder::WindowInput sample(int64_t received, int64_t lost) {
    QoeCallBinder::WindowInput in;
    in.periodMs = 2000;
    in.sendVideoBitrateKbps = 300;
    in.rttMs = 40;
    in.mediaRemoteIp = "127.0.0.1";
    in.mediaRemotePort = 5000;
    in.mediaTransport = "udp";
    in.targetVideoBitrateKbps = 1200;
    in.networkType = "ETHERNET";
    in.memoryMb = 180.4;
    for (const char* peer : {"bob", "carol"}) {
      QoeCallBinder::PeerStat p;
      p.peerUserId = peer;
      p.recvVideoBitrateKbps = std::string(peer) == "bob" ? 300 : 500;
      p.recvVideoFps = std::string(peer) == "bob" ? 30 : 15;
      p.recvVideoWidth = std::string(peer) == "bob" ? 1280 : 640;
      p.recvVideoHeight = std::string(peer) == "bob" ? 720 : 480;
      p.packetsReceived = received;
      p.packetsLost = lost;
      in.peers.push_back(p);
    }
    return in;
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<QoeSessionManager> manager_;
  QoeCallBinder binder_;
};

TEST_F(QoeCallBinderTest, SamplesBecomeCallAndPeerWindowsOfThePeriod) {
  join("GROUP");
  binder_.onFirstRemoteVideoFrame("bob", 1280, 720, 300);
  const int64_t counters[][2] = {{1000, 100}, {1090, 110}, {1180, 120}};
  for (const auto& c : counters) {
    binder_.onWindow(sample(c[0], c[1]));
    clock_->now += 1000;
  }
  binder_.stop("");
  const std::vector<std::string> events = sink_->events();
  EXPECT_EQ(events, (std::vector<std::string>{"JOIN_START", "JOIN_SUCCESS", "FIRST_VIDEO_FRAME",
                                              "MEDIA_PATH_CHANGED", "TARGET_CHANGED"}));
  const std::vector<QoeRecord> windows = sink_->ofType(QoeRecordType::kPeriodReport);
  ASSERT_EQ(windows.size(), 3u) << "one call window and one per peer";
  const QoeRecord& call = windows[0];
  EXPECT_EQ(Value<int64_t>(call, "recvVideoBitrateKbps"), 800);
  EXPECT_EQ(Value<int64_t>(call, "recvStreamCount"), 2);
  EXPECT_EQ(Value<int64_t>(call, "recvVideoFps"), 15);
  EXPECT_EQ(Value<int64_t>(call, "recvVideoWidth"), 1280);
  EXPECT_DOUBLE_EQ(Value<double>(call, "downlinkLoss"), 10.0);
  EXPECT_EQ(Value<int64_t>(call, "windowDurationMs"), 2000);
  EXPECT_EQ(Value<std::string>(call, "mediaState"), "FLOWING");
  EXPECT_EQ(Value<std::string>(call, "windowQuality"), "POOR");  // 10 % loss: 5 % or more
  EXPECT_EQ(Value<std::string>(windows[1], "peerUserId"), "bob");
  const QoeRecord end = sink_->ofType(QoeRecordType::kSessionEnd).at(0);
  EXPECT_EQ(Value<std::string>(end, "endReason"), "USER_STOP");
  EXPECT_EQ(Value<int64_t>(end, "reconnectCount"), 0);
  EXPECT_EQ(Value<int64_t>(end, "cumulativePoorCount"), 1) << "peer windows count in no session total";
  EXPECT_EQ(Value<int64_t>(end, "firstFrameCostMs"), 300);
}

TEST_F(QoeCallBinderTest, ReconnectRoundsAndFailuresShareTheirFailure) {
  struct Case {
    const char* name;
    std::function<void(QoeCallBinder&)> drive;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {"paths join one round",
       [](QoeCallBinder& b) {
         b.onReconnect("SIGNALING", "");
         b.onReconnect("REMOTE_SUBSCRIBE", "bob");
         b.onReconnect("SIGNALING", "");
         b.onConnected("REMOTE_SUBSCRIBE", "bob");
         b.onConnected("SIGNALING", "");
       },
       {"RECONNECT_START", "RECONNECT_SUCCESS"}},
      {"a failed publication fails the round",
       [](QoeCallBinder& b) {
         b.onReconnect("LOCAL_PUBLISH", "");
         b.onPublishFailed(400);
       },
       {"RECONNECT_START", "ERROR", "RECONNECT_FAILED"}},
      {"error then failure",
       [](QoeCallBinder& b) {
         b.onError(101, "gone");
         b.fail(0);
       },
       {"ERROR", "CALL_FAILED"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sink_->records.clear();
    join();
    sink_->records.clear();
    c.drive(binder_);
    binder_.stop("USER_STOP");
    EXPECT_EQ(sink_->events(), c.events);
  }
  // The failure of the last case: one id from the error to the session end.
  const std::vector<QoeRecord> events = sink_->ofType(QoeRecordType::kEvent);
  const std::string id = Value<std::string>(events.at(0), "failureId");
  EXPECT_EQ(Value<std::string>(events.at(0), "errorCode"), "ICE_FAILED");
  EXPECT_EQ(Value<std::string>(events.at(1), "failureId"), id);
  const QoeRecord end = sink_->ofType(QoeRecordType::kSessionEnd).at(0);
  EXPECT_EQ(Value<std::string>(end, "endReason"), "ERROR");
  EXPECT_EQ(Value<std::string>(end, "failureId"), id);
}

TEST_F(QoeCallBinderTest, MediaIntentChangesExpectationAndMuteOnce) {
  join();
  QoeCallBinder::MediaIntent intent;
  intent.valid = true;
  intent.remoteVideoStreams = 1;
  binder_.applyMediaIntent(intent);  // audio not sent: muted
  binder_.applyMediaIntent(intent);
  intent.sendingAudio = true;
  binder_.applyMediaIntent(intent);
  intent.noRemotePeers = true;
  binder_.applyMediaIntent(intent);
  binder_.applyMediaIntent(intent);
  const std::vector<std::string> events = sink_->events();
  EXPECT_EQ(events, (std::vector<std::string>{"JOIN_START", "JOIN_SUCCESS", "LOCAL_AUDIO_MUTED",
                                              "LOCAL_AUDIO_UNMUTED", "MEDIA_EXPECTATION_CHANGED"}));
}

// The intent task and the sample task race: when a change of media
// expectation comes after a period closed and before the next second's
// sample, the window it closes holds no sample, so none of a sample's figures
// (the process memory included); every window a sample reached has them.
TEST_F(QoeCallBinderTest, AnExpectationChangeBeforeTheWindowsFirstSampleClosesItWithoutFigures) {
  join();
  for (int i = 0; i < 3; ++i) {  // opens at 10 s, closes at 12 s
    binder_.onWindow(sample(1000 + 100 * i, 0));
    clock_->now += 1000;
  }
  QoeCallBinder::MediaIntent alone;
  alone.valid = true;
  alone.sendingAudio = true;
  alone.noRemotePeers = true;
  binder_.applyMediaIntent(alone);  // 13 s: the peer left before the sample of this second
  binder_.onWindow(sample(1300, 0));

  std::vector<QoeRecord> windows;
  for (const QoeRecord& r : sink_->ofType(QoeRecordType::kPeriodReport)) {
    if (qoeFind(r.fields, "peerUserId") == nullptr) windows.push_back(r);
  }
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(Value<int64_t>(windows[0], "windowDurationMs"), 2000);
  EXPECT_EQ(Value<int64_t>(windows[0], "memoryMb"), 180);
  EXPECT_EQ(Value<int64_t>(windows[1], "windowDurationMs"), 1000);
  for (const char* key : {"memoryMb", "sendVideoBitrateKbps", "recvVideoBitrateKbps", "rttMs", "mediaRemoteIp"}) {
    EXPECT_EQ(qoeFind(windows[1].fields, key), nullptr) << key;
  }
  EXPECT_EQ(Value<bool>(windows[1], "mediaExpected"), true) << "the window before the change";
  // The change itself follows the window it closed.
  const std::vector<QoeRecord>& all = sink_->records;
  size_t at = 0;
  while (at < all.size() && all[at].seq != windows[1].seq) ++at;
  ASSERT_LT(at + 1, all.size());
  EXPECT_EQ(all[at + 1].eventType.value_or(""), "MEDIA_EXPECTATION_CHANGED");
}

TEST_F(QoeCallBinderTest, WithoutAManagerNothingIsWritten) {
  QoeCallBinder idle([] { return nullptr; }, nullptr);
  idle.startJoin(std::nullopt, std::nullopt, QoeNetworkType::kUnknown, {});
  idle.onError(1, "x");
  idle.fail(0);
  idle.stop("");
  EXPECT_FALSE(idle.hasSession());
  EXPECT_TRUE(sink_->records.empty());
}

// The last known codecs and media figures follow the samples: a figure that
// drops to zero or goes missing keeps its last positive value.
TEST_F(QoeCallBinderTest, LastKnownMediaKeepsTheLastPositiveFigures) {
  EXPECT_TRUE(binder_.lastKnownMedia().empty()) << "no session";
  join();
  QoeCallBinder::WindowInput first = sample(1000, 0);
  first.sendVideoCodec = "h.264";
  first.sendAudioCodec = "opus";
  first.sendVideoFps = 30;
  first.sendVideoWidth = 1280;
  first.sendVideoHeight = 720;
  binder_.onWindow(first);
  clock_->now += 1000;
  QoeCallBinder::WindowInput second = sample(1100, 0);
  second.sendVideoBitrateKbps = 0;  // not sending for a moment
  second.sendVideoFps = std::nullopt;
  second.sendVideoWidth = 640;
  second.peers.clear();
  binder_.onWindow(second);

  const QoeFields known = binder_.lastKnownMedia();
  std::vector<std::string> keys;
  for (const auto& [key, value] : known.entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"videoCodec", "audioCodec", "recvVideoBitrateKbps", "recvVideoFps",
                                            "recvVideoHeight", "recvVideoWidth", "sendVideoBitrateKbps",
                                            "sendVideoFps", "sendVideoHeight", "sendVideoWidth"}));
  EXPECT_EQ(std::get<std::string>(*qoeFind(known, "videoCodec")), "H264");
  EXPECT_EQ(std::get<std::string>(*qoeFind(known, "audioCodec")), "OPUS");
  EXPECT_EQ(std::get<int64_t>(*qoeFind(known, "sendVideoBitrateKbps")), 300);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(known, "sendVideoFps")), 30);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(known, "sendVideoWidth")), 640);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(known, "recvVideoBitrateKbps")), 800);

  binder_.stop("");
  EXPECT_TRUE(binder_.lastKnownMedia().empty());
  join();
  EXPECT_TRUE(binder_.lastKnownMedia().empty()) << "a new session starts without figures";
}

}  // namespace
}  // namespace orvan::qoe
