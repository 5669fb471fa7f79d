// The pull C interface driven by a C program, and the player class from C++
// with its events on the main queue.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_pull_c.h"
#include "orvan/orvan_pull_player.h"
#include "streaming/playback/test_media.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

TEST(PullCApiTest, CProgramPlaysSeeksAndIsRefusedInsideItsCallbacks) {
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.mp4"), 6.0), "");
  std::string out;
  const int rc = RunCommand(std::string(C_PULL_PLAYER) + " " + ShellQuote(dir.file("clip.mp4")) + " 2>/dev/null", out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

TEST(PullCApiTest, ArgumentsAndHandlesAreChecked) {
  OrvanPullHandle h = orvan_pull_create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orvan_pull_get_hls_qualities(h, nullptr, 3), 0);
  EXPECT_EQ(orvan_pull_get_hls_qualities(h, nullptr, -1), 0);
  EXPECT_EQ(orvan_pull_get_hls_quality_status(h, nullptr), 1);
  EXPECT_EQ(orvan_pull_switch_url(h, "", 0), 1);
  EXPECT_EQ(orvan_pull_get_stats(h, nullptr), 0);
  EXPECT_EQ(orvan_pull_start(h, nullptr, nullptr), 2) << "not initialised";
  EXPECT_EQ(orvan_pull_initialize(h, nullptr), 0);
  EXPECT_EQ(orvan_pull_set_xor_key(h, "abc"), 1) << "odd length";
  EXPECT_EQ(orvan_pull_set_xor_key(h, "a1b2"), 0);
  OrvanHlsQualityStatus status;
  EXPECT_EQ(orvan_pull_get_hls_quality_status(h, &status), 0);
  EXPECT_EQ(status.current_quality_id, -1);
  EXPECT_EQ(status.requested_quality_id, -1);
  EXPECT_EQ(orvan_pull_start(h, "rtmp://127.0.0.1/app/stream", nullptr), 900)
      << "a third-party rtmp address needs the routing service";
  EXPECT_EQ(orvan_pull_start(h, "ftp://127.0.0.1/feed", nullptr), 1);
  orvan_pull_set_reconnect_policy(h, 50, 100);
  int count = 0;
  int64_t interval = 0;
  orvan_pull_get_reconnect_policy(h, &count, &interval);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(interval, 3000);
  orvan_pull_destroy(h);
  EXPECT_FLOAT_EQ(orvan_pull_get_volume(h), -1.0f);
  EXPECT_EQ(orvan_pull_get_position_ms(h), -1);
  EXPECT_EQ(orvan_pull_initialize(nullptr, nullptr), 1);
}

// What one statistics callback saw.
struct SeenStats {
  std::chrono::steady_clock::time_point at;
  std::string thread;
  uint32_t size = 0;
  std::string text;  // protocol, or the on-demand kind
  int width = 0;
  int avgVideoKbps = 0;
  double memoryMb = 0;
};

struct StatsLog {
  std::mutex mutex;
  std::vector<SeenStats> live, vod;
};

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(PullCApiTest, StatisticsArriveOnTheTelemetryThreadOncePerInterval) {
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.mp4"), 10.0), "");
  struct Case {
    int contentType;
    bool vod;
  };
  for (const Case c : {Case{0, false}, Case{1, true}}) {
    SCOPED_TRACE(c.vod ? "on demand" : "live");
    StatsLog log;
    OrvanPullEventCallbacks callbacks{};
    callbacks.user_data = &log;
    callbacks.on_stats = [](void* user, const OrvanPullStatsEx* s) {
      auto* l = static_cast<StatsLog*>(user);
      std::lock_guard<std::mutex> lock(l->mutex);
      l->live.push_back({std::chrono::steady_clock::now(), ThreadName(), s->struct_size, s->protocol, s->width, 0,
                         s->memory_mb});
    };
    callbacks.on_vod_stats = [](void* user, const OrvanPullVodStats* s) {
      auto* l = static_cast<StatsLog*>(user);
      std::lock_guard<std::mutex> lock(l->mutex);
      l->vod.push_back({std::chrono::steady_clock::now(), ThreadName(), s->struct_size, s->kind, s->width,
                        s->avg_video_bitrate_kbps, s->memory_mb});
    };
    OrvanPullHandle h = orvan_pull_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(orvan_pull_set_callbacks(h, &callbacks, sizeof callbacks), 0);
    const std::string path = dir.file("clip.mp4");
    OrvanPullConfig config{};
    config.max_retry_count = 6;
    config.retry_delay_ms = 4000;
    config.connect_timeout_ms = 10000;
    config.full_url = path.c_str();
    config.content_type = c.contentType;
    ASSERT_EQ(orvan_pull_initialize(h, &config), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(orvan_pull_start(h, nullptr, nullptr), 0);
    // Telemetry is off here: the interval is 5 s. Live: the first at the
    // first one-second sample, the next an interval later; on demand: an
    // interval after the start.
    std::this_thread::sleep_for(c.vod ? 7s : 8s);
    orvan_pull_stop(h);
    ASSERT_EQ(orvan_pull_set_callbacks(h, nullptr, 0), 0);
    orvan_pull_destroy(h);

    std::lock_guard<std::mutex> lock(log.mutex);
    const std::vector<SeenStats>& seen = c.vod ? log.vod : log.live;
    EXPECT_TRUE((c.vod ? log.live : log.vod).empty()) << "only the record of the session's kind";
    ASSERT_GE(seen.size(), c.vod ? 1u : 2u);
    EXPECT_LE(seen.size(), 2u);
    const double firstAfter = std::chrono::duration<double>(seen[0].at - started).count();
    if (c.vod) {
      EXPECT_GE(firstAfter, 4.5);
    } else {
      EXPECT_LE(firstAfter, 4.0);
      EXPECT_GE(std::chrono::duration<double>(seen[1].at - seen[0].at).count(), 4.5) << "never more often";
    }
    for (const SeenStats& s : seen) {
      EXPECT_EQ(s.thread, "orvan.qoe");
      EXPECT_EQ(s.size, c.vod ? 128u : 184u);
      EXPECT_EQ(s.text, c.vod ? "VOD_LOCAL" : "RTMP");
      EXPECT_EQ(s.width, 800);
      EXPECT_GT(s.memoryMb, 0) << "the process figures of the sample";
      if (c.vod) EXPECT_GT(s.avgVideoKbps, 0);
    }
  }
}

TEST(PullClassTest, EventsArriveOnTheMainQueueAndFramesSynchronously) {
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.flv"), 3.0), "");
  std::vector<int> states;
  int firstWidth = 0, frames = 0;
  bool finished = false;
  std::atomic<int> syncFrames{0};
  {
    OrvanPullPlayer player;
    ASSERT_TRUE(player.isValid());
    auto cbs = std::make_shared<OrvanPullCallbacksObjc>();
    cbs->onStateUpdate = [&](int state, const std::string&) { states.push_back(state); };
    cbs->onFirstVideoFrame = [&](int w, int) { firstWidth = w; };
    cbs->onPlaybackFinished = [&](int64_t, int64_t, bool) { finished = true; };
    cbs->onVideoFrame = [&](const OrvanVideoFrameObjc& f) {
      if (ReadFrameNumber(f.yData, f.yStride, f.width, f.height) >= 0) ++syncFrames;
    };
    player.setCallbacks(cbs);
    player.setSnapshotEnabled(true);
    OrvanPullConfigObjc config;
    config.fullURL = dir.file("clip.flv");
    config.contentType = 1;
    ASSERT_TRUE(player.startWithConfig(config));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      MainQueue::runPending();
      std::this_thread::sleep_for(10ms);
    }
    frames = syncFrames;
    const auto shot = player.snapshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, 800);
    EXPECT_GE(ReadFrameNumber(shot->y.data(), shot->width, shot->width, shot->height), 70);
    player.setPlaybackRate(1.5f);
    EXPECT_FLOAT_EQ(player.playbackRate(), 1.5f);
  }
  MainQueue::runPending();
  EXPECT_TRUE(finished);
  EXPECT_EQ(firstWidth, 800);
  EXPECT_GT(frames, 60);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), 6) << "STOPPED";
}

}  // namespace
}  // namespace orvan::test
