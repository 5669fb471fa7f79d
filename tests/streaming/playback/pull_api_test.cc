// The pull C interface driven by a C program, and the player class from C++
// with its events on the main queue.
#include <gtest/gtest.h>

#include "orvan/main_queue.h"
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
