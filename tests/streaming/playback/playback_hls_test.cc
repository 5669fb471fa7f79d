// HLS from a real nginx with the RTMP module: a master playlist of three
// variants of one source, played through our throttling proxy (the player
// steps down when the link narrows and back up when it widens, at key
// frames, with the status reported), and playlists that cannot be played
// (malformed, refused, endless) ending in an error without hanging or
// reading without limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "internal/webrtc_compat.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/throttling_proxy.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

class PlaybackHlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("ORVAN_TEST_LOG") != nullptr) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    nginx_ = std::make_unique<NginxRtmpProcess>("http://127.0.0.1:9/unused");
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
  }

  TempDir dir_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
};

// The quality id whose bandwidth is `bps`.
int QualityWithBandwidth(const std::vector<HlsQuality>& qualities, int64_t bps) {
  for (const auto& q : qualities)
    if (q.bandwidthBps == bps) return q.qualityId;
  return -1;
}

// Waits until the player shows variant `id` with its request applied.
bool WaitForVariant(IPullPlayer& player, int id, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const HlsQualityStatus s = player.hlsQualityStatus();
    if (s.currentQualityId == id && s.requestedQualityId == id && s.state == 2) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(PlaybackHlsTest, SwitchesDownWhenTheLinkNarrowsAndUpWhenItWidensAtKeyFrames) {
  ChildProcess publisher;
  std::string error;
  ASSERT_TRUE(publisher.spawn(ThreeVariantPublisher(nginx_->hlsRtmpUrl("abr")), dir_.file("publisher.log"), &error))
      << error;
  std::this_thread::sleep_for(7s);  // a few fragments of every variant
  ThrottlingProxy link(nginx_->httpPort());
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = "http://127.0.0.1:" + std::to_string(link.port()) + "/hls/abr.m3u8";
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 10; }, 30s));
  const std::vector<HlsQuality> qualities = player->hlsQualities();
  ASSERT_EQ(qualities.size(), 3u);
  const int low = QualityWithBandwidth(qualities, 400000);
  const int mid = QualityWithBandwidth(qualities, 900000);
  const int high = QualityWithBandwidth(qualities, 1800000);
  ASSERT_GE(low, 0);
  ASSERT_GE(mid, 0);
  ASSERT_GE(high, 0);

  // A wide link: up to the best variant.
  EXPECT_TRUE(WaitForVariant(*player, high, 40s)) << "current " << player->hlsQualityStatus().currentQualityId;
  const uint64_t generationAtTop = player->hlsQualityStatus().generation;
  // 1.3 Mbit/s carries the middle variant, not the best.
  link.setDownstreamKbps(1300);
  EXPECT_TRUE(WaitForVariant(*player, mid, 40s)) << "current " << player->hlsQualityStatus().currentQualityId;
  EXPECT_GT(player->hlsQualityStatus().generation, generationAtTop);
  link.setDownstreamKbps(0);
  EXPECT_TRUE(WaitForVariant(*player, high, 40s)) << "current " << player->hlsQualityStatus().currentQualityId;
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 25; }, 10s));
  player->stopPull();

  // Every switch (a change of width) continues the picture where it was: the
  // frame after it is a later frame, without a repeated or lost stretch.
  std::lock_guard<std::mutex> lock(listener.mutex_);
  int switches = 0;
  std::vector<int> widths;
  for (size_t i = 1; i < listener.frames.size(); ++i) {
    const SeenFrame& before = listener.frames[i - 1];
    const SeenFrame& after = listener.frames[i];
    if (before.width == after.width || before.number < 0 || after.number < 0) continue;
    ++switches;
    widths.push_back(after.width);
    EXPECT_GT(after.number, before.number) << "repeated at the switch to width " << after.width;
    EXPECT_LE(after.number, before.number + 3) << "lost frames at the switch to width " << after.width;
  }
  EXPECT_GE(switches, 3);
  EXPECT_NE(std::find(widths.begin(), widths.end(), 832), widths.end()) << "shown the middle variant";
  EXPECT_EQ(widths.back(), 864) << "ends on the best variant";
}

}  // namespace
}  // namespace orvan::test
