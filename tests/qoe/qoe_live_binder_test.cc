// The live binder driven directly, as a push or pull session's listeners
// and sample task will drive it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qoe/qoe_live_binder.h"
#include "qoe/qoe_session.h"

namespace orvan::qoe {
namespace {

class Sink final : public QoeRecordSink {
 public:
  void enqueue(const QoeRecord& record) override { records.push_back(record); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const QoeRecord& r : records) {
      if (r.type == QoeRecordType::kEvent) out.push_back(*r.eventType);
    }
    return out;
  }
  std::vector<QoeRecord> records;
};

class Clock final : public QoeClock {
 public:
  int64_t currentTimeMillis() const override { return 1700000000000 + now; }
  int64_t elapsedRealtime() const override { return now; }
  int64_t now = 5000;
};

const QoeValue* Find(const QoeRecord& r, const char* key) { return qoeFind(r.fields, key); }

class QoeLiveBinderTest : public ::testing::Test {
 protected:
  QoeLiveBinderTest()
      : manager_(std::make_shared<QoeSessionManager>(sink_, nullptr, [] { return QoeDeviceInfo(); }, clock_,
                                                     nullptr, nullptr)),
        binder_([this] { return manager_; }, [this] { return clock_->now; }) {}

  QoeLiveBinder::SampleInput sample(double videoFreezeCumulative) {
    QoeLiveBinder::SampleInput s;
    s.fps = 30;
    s.videoBitrateKbps = 900;
    s.audioBitrateKbps = 64;
    s.rttMs = 35.4;
    s.lossPct = 0.5;
    s.videoFreezeMsCumulative = videoFreezeCumulative;
    s.videoCodec = "avc1";
    s.decoderName = "libavcodec";
    s.periodMs = 2000;
    return s;
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
  std::shared_ptr<QoeSessionManager> manager_;
  QoeLiveBinder binder_;
};

TEST_F(QoeLiveBinderTest, PushReportsConnectionWindowsAndOneReconnectRound) {
  QoeLiveBinder::StartInfo info;
  info.push = true;
  info.rtc = true;
  info.streamId = "rtmp://host/live/abc?token=secret";
  binder_.start(info);
  clock_->now += 300;
  binder_.onConnected();
  for (double freeze : {0.0, 100.0, 250.0}) {
    binder_.onSample(sample(freeze));
    clock_->now += 1000;
  }
  binder_.onReconnect(0);
  binder_.onReconnect(0);
  clock_->now += 700;
  binder_.onConnected();
  binder_.stop("");
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"PUSH_START", "PUSH_SUCCESS", "RECONNECT_START",
                                                       "RECONNECT_SUCCESS"}));
  for (const QoeRecord& r : sink_->records) {
    if (r.eventType == "RECONNECT_SUCCESS") EXPECT_EQ(std::get<int64_t>(*Find(r, "costMs")), 700);
  }
  const QoeRecord& start = sink_->records.front();
  EXPECT_EQ(start.sessionType, QoeSessionType::kRtcPush);
  EXPECT_EQ(std::get<std::string>(*Find(start, "streamId")), "abc") << "no query (and no token) in a record";
  EXPECT_EQ(std::get<std::string>(*Find(start, "protocol")), "WHIP");
  std::vector<QoeRecord> windows;
  for (const QoeRecord& r : sink_->records) {
    if (r.type == QoeRecordType::kPeriodReport) windows.push_back(r);
  }
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*Find(windows[0], "sendVideoBitrateKbps")), 900);
  EXPECT_EQ(std::get<int64_t>(*Find(windows[0], "videoFreezeMs")), 250);
  EXPECT_EQ(std::get<int64_t>(*Find(windows[0], "rttMs")), 35);
  EXPECT_EQ(std::get<std::string>(*Find(windows[0], "videoCodec")),
            "H264 \xC2\xB7 \xE8\xBD\xAF\xE7\xBC\x96 (libavcodec)");
  const QoeRecord& end = sink_->records.back();
  EXPECT_EQ(end.type, QoeRecordType::kSessionEnd);
  EXPECT_EQ(std::get<int64_t>(*Find(end, "reconnectCount")), 1);
}

TEST_F(QoeLiveBinderTest, PullWaitsForMediaAndFailsWithItsError) {
  QoeLiveBinder::StartInfo info;
  binder_.start(info);
  binder_.onSample(sample(0));  // before any frame: no window
  clock_->now += 1000;
  binder_.onSample(sample(0));
  binder_.onError(9007, "gone", false);
  binder_.fail("");
  binder_.onConnected();  // after the end: nothing
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"PLAY_START", "VIDEO_DECODER_SELECTED", "ERROR",
                                                       "PLAY_FAILED"}));
  std::string failureId;
  for (const QoeRecord& r : sink_->records) {
    EXPECT_NE(r.type, QoeRecordType::kPeriodReport);
    if (const QoeValue* id = Find(r, "failureId")) {
      if (failureId.empty()) failureId = std::get<std::string>(*id);
      EXPECT_EQ(std::get<std::string>(*id), failureId);
    }
  }
  const QoeRecord& end = sink_->records.back();
  EXPECT_EQ(std::get<std::string>(*Find(end, "endReason")), "ERROR");
  EXPECT_EQ(std::get<std::string>(*Find(end, "errorCode")), "STREAM_NOT_FOUND");
}

TEST_F(QoeLiveBinderTest, SecondStartEndsTheFirstWithSwitch) {
  binder_.start({});
  binder_.start({});
  std::vector<std::string> reasons;
  for (const QoeRecord& r : sink_->records) {
    if (r.type == QoeRecordType::kSessionEnd) reasons.push_back(std::get<std::string>(*Find(r, "endReason")));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"SWITCH"}));
}

}  // namespace
}  // namespace orvan::qoe

#include "qoe/qoe_vod_binder.h"

namespace orvan::qoe {
namespace {

class QoeVodBinderTest : public QoeLiveBinderTest {
 protected:
  QoeVodBinder vod_{[this] { return manager_; }, [this] { return clock_->now; }};
};

TEST_F(QoeVodBinderTest, PlaybackReportsPausesBufferingSeeksLoopsAndTotals) {
  vod_.start("https://media.example/v/clip.mp4?sig=secret", "VOD_HTTP");
  clock_->now += 400;
  vod_.onPlaying();
  vod_.onFirstVideoFrame(640, 360);
  QoeVodBinder::MediaInfo info;
  info.videoCodec = "h264";
  info.decoderName = "libavcodec";
  EXPECT_TRUE(vod_.onMediaInfo(info));
  EXPECT_TRUE(vod_.onMediaInfo(info)) << "reported once, true afterwards";
  vod_.onBufferingStart();
  clock_->now += 250;
  vod_.onBufferingEnd();
  vod_.onPaused();
  vod_.onPaused();
  vod_.onPlaying();
  vod_.onSeek(1000, 5000);
  vod_.onLoopComplete(1, 8000);
  vod_.stop("COMPLETED", 3000, 8000);
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{"PREPARE", "PLAY_START", "FIRST_VIDEO_FRAME", "VIDEO_DECODER_SELECTED",
                                      "MEDIA_INFO", "BUFFERING_START", "BUFFERING_END", "MEDIA_EXPECTATION_CHANGED",
                                      "MEDIA_EXPECTATION_CHANGED", "SEEK", "LOOP_ONCE_COMPLETE"}));
  EXPECT_EQ(std::get<std::string>(*Find(sink_->records.front(), "streamId")), "clip.mp4");
  const QoeRecord& end = sink_->records.back();
  EXPECT_EQ(std::get<std::string>(*Find(end, "endReason")), "COMPLETED");
  EXPECT_EQ(std::get<int64_t>(*Find(end, "bufferingMsTotal")), 250);
  EXPECT_EQ(std::get<int64_t>(*Find(end, "seekCount")), 1);
  EXPECT_EQ(std::get<int64_t>(*Find(end, "totalPlayedMs")), 11000);
  EXPECT_EQ(std::get<int64_t>(*Find(end, "cumulativeBufferingMs")), 250);
  EXPECT_EQ(std::get<std::string>(*Find(end, "startupQuality")), "GOOD") << "first frame after 400 ms";
}

TEST_F(QoeVodBinderTest, EveryErrorEndsThePlayback) {
  vod_.start("/tmp/clip.mp4", "VOD_LOCAL");
  vod_.onError(9001, "decode");
  vod_.onPlaying();
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{"PREPARE", "ERROR", "PLAY_FAILED"}));
  const QoeRecord& end = sink_->records.back();
  EXPECT_EQ(std::get<std::string>(*Find(end, "playErrorCode")), "PLAYBACK_FAILED");
  EXPECT_EQ(std::get<std::string>(*Find(end, "startupQuality")), "BAD");
}

}  // namespace
}  // namespace orvan::qoe
