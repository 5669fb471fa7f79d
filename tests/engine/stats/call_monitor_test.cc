// The call monitor on hand-made statistics snapshots: remote media states,
// first frames, size changes, the getters and the quality event cadence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_room_test_support.h"
#include "engine/stats/call_monitor.h"
#include "engine/stats/call_statistics.h"

namespace orvan::test {
namespace {

using Events = std::vector<std::string>;

class MonitorRecorder : public RoomRecorder {
 public:
  void onFirstRemoteVideoFrameArrived(const std::string& userId, int32_t elapsedMs) override {
    record("firstVideo:" + userId + ":" + std::to_string(elapsedMs));
  }
  void onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) override {
    record("firstAudio:" + userId + ":" + std::to_string(elapsedMs));
  }
  void onRemoteVideoSizeChanged(const std::string& userId, int32_t w, int32_t h) override {
    record("size:" + userId + ":" + std::to_string(w) + "x" + std::to_string(h));
  }
  void onNetworkQuality(NetworkQuality up, NetworkQuality down, const std::string& user) override {
    record("quality:" + user + ":" + std::to_string(up) + ":" + std::to_string(down));
  }
};

class CallMonitorTest : public RoomHandlersTest {
 protected:
  void SetUp() override {
    RoomHandlersTest::SetUp();
    engine_->setEventHandler(&recorder_);
    onCtrl([this] { session_->exchangeInChannel(true); });
    deliver("JOIN", "bob", nlohmann::json::object());
    joinedAt_ = engine_->nowMs();
  }

  // What bob's connection reported: decoded frames, audio packets, size.
  void report(uint64_t frames, uint64_t audioPackets, int32_t width, int32_t height) {
    StreamStats bob;
    bob.userId = "bob";
    bob.framesDecoded = frames;
    bob.audioPacketsReceived = audioPackets;
    bob.width = width;
    bob.height = height;
    session_->updateStats(
        [&](ChannelSession::StatsStores& stores) { stores.remotes["bob"] = bob; });
  }

  // The events of one monitor pass at `offsetMs` after bob's record was made.
  Events tickAt(int64_t offsetMs) {
    const size_t before = recorder_.events().size();
    onCtrl([&] { engine_->monitor().tick(joinedAt_ + offsetMs, 0); });
    return recorder_.since(before);
  }

  MonitorRecorder recorder_;
  int64_t joinedAt_ = 0;
};

TEST_F(CallMonitorTest, RemoteMediaDecodesFreezesRecoversAndChangesSize) {
  // A pass without a snapshot: nothing to tell; quality is next due at 2000.
  EXPECT_EQ(tickAt(0), Events{});

  struct Step {
    int64_t offsetMs;
    uint64_t frames;
    uint64_t audio;
    int32_t width;
    int32_t height;
    Events expected;
  };
  const Step steps[] = {
      {1000, 10, 50, 1280, 720, {}},  // checked below
      // One second without frames: only the quality report.
      {2000, 10, 60, 1280, 720, {"quality::0:0"}},
      {3000, 10, 70, 1280, 720, {"videoState:bob:1:4"}},
      {4000, 20, 80, 1280, 720, {"videoState:bob:2:5", "quality::0:0"}},
      {5000, 30, 90, 1920, 1080, {"size:bob:1920x1080"}},
      {6000, 40, 100, 0, 0, {"quality::0:0"}},  // an unknown size changes nothing
      {6500, 40, 100, 1920, 1080, {}},  // within the second: no pass
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offsetMs);
    report(step.frames, step.audio, step.width, step.height);
    const Events events = tickAt(step.offsetMs);
    if (step.offsetMs == 1000) {
      // Elapsed since bob's record, first frames once, then the size.
      ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
      EXPECT_EQ(events[0], "videoState:bob:2:0");
      EXPECT_EQ(events[1], "audioState:bob:2:0");
      EXPECT_EQ(events[2].rfind("firstVideo:bob:", 0), 0u);
      EXPECT_EQ(events[3].rfind("firstAudio:bob:", 0), 0u);
      EXPECT_EQ(events[4], "size:bob:1280x720");
    } else {
      EXPECT_EQ(events, step.expected);
    }
  }
}

TEST_F(CallMonitorTest, MediaNotExpectedNeverFreezes) {
  deliver("CONTROL", "bob", {{"video", false}, {"audio", true}});
  report(10, 0, 0, 0);
  tickAt(1000);
  for (int64_t t = 2000; t <= 5000; t += 1000) {
    EXPECT_EQ(tickAt(t), (t % 2000 == 1000 ? Events{"quality::0:0"} : Events{}))
        << "at " << t;
  }
}

TEST_F(CallMonitorTest, GettersReadTheSnapshot) {
  ICallStatistics& statistics = engine_->statistics();
  EXPECT_EQ(statistics.remoteStats("bob", "").userId, "") << "no snapshot yet";
  report(5, 6, 640, 360);
  EXPECT_EQ(statistics.remoteStats("bob", "").framesDecoded, 5u);
  EXPECT_EQ(statistics.remoteStats("bob", "default").width, 640);
  EXPECT_EQ(statistics.remoteStats("carol", "").userId, "");
  EXPECT_EQ(statistics.localStats("elsewhere").packets, -1);
  EXPECT_EQ(statistics.downlinkStats("").jitterMs, -1);
  // A leaving user takes its record along.
  deliver("LEAVE", "bob", nlohmann::json::object());
  EXPECT_EQ(statistics.remoteStats("bob", "").userId, "");
}

}  // namespace
}  // namespace orvan::test
