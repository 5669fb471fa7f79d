// HLS from a real nginx with the RTMP module: a master playlist of three
// variants of one source, played through our throttling proxy (the player
// steps down when the link narrows and back up when it widens, at key
// frames, with the status reported; a switch to a variant behind a narrow
// link keeps the playing one in step), and playlists that cannot be played
// (malformed, refused, endless) ending in an error without hanging or
// reading without limit.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "streaming/playback/nginx_playback_test.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/throttling_proxy.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

class PlaybackHlsTest : public NginxPlaybackTest {
 protected:
  // Publishes the three variants of one source live as "abr" (master
  // playlist abr.m3u8, variants abr_low, abr_mid and abr_hi) and waits for
  // their first fragments.
  void publishThreeVariants() {
    std::string error;
    ASSERT_EQ(MakeThreeVariantFiles(dir_.path(), 40), "");
    ASSERT_TRUE(publisher_.spawn(ThreeVariantPublisher(dir_.path(), {nginx_->publishUrl("hls", "abr_low"),
                                                                     nginx_->publishUrl("hls", "abr_mid"),
                                                                     nginx_->publishUrl("hls", "abr_hi")}),
                                 dir_.file("publisher.log"), &error))
        << error;
    ASSERT_TRUE(WaitForFragments(nginx_->hlsDir(), {"abr_low", "abr_mid", "abr_hi"}, 3, 90s))
        << "the publisher made no HLS fragments";
  }

  ChildProcess publisher_;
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

// At the live edge frames may arrive just in time with nothing queued; that is not the link
// failing, and must not keep the player from stepping up (it once stayed down for 90 s on two
// busy cores).
TEST_F(PlaybackHlsTest, SwitchesDownWhenTheLinkNarrowsAndUpWhenItWidensAtKeyFrames) {
  ASSERT_NO_FATAL_FAILURE(publishThreeVariants());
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

  // A wide link: up to the best variant. (On a loaded machine the measured
  // throughput is low for a while: reads wait for the processor too.)
  EXPECT_TRUE(WaitForVariant(*player, high, 90s)) << "current " << player->hlsQualityStatus().currentQualityId;
  const uint64_t generationAtTop = player->hlsQualityStatus().generation;
  // 1.3 Mbit/s carries the middle variant, not the best.
  link.setDownstreamKbps(1300);
  EXPECT_TRUE(WaitForVariant(*player, mid, 90s)) << "current " << player->hlsQualityStatus().currentQualityId;
  EXPECT_GT(player->hlsQualityStatus().generation, generationAtTop);
  link.setDownstreamKbps(0);
  EXPECT_TRUE(WaitForVariant(*player, high, 90s)) << "current " << player->hlsQualityStatus().currentQualityId;
  // A second of the best variant after its switch.
  const size_t shown = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return listener.frames.size();
  }();
  ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > shown + 25; }, 10s));
  player->stopPull();

  // Every switch (a change of width) continues the picture where it was: the
  // frame after it is a later frame, without a repeated or lost stretch.
  std::lock_guard<std::mutex> lock(listener.mutex_);
  int switches = 0;
  std::vector<int> widths;
  for (size_t i = 1; i < listener.frames.size(); ++i) {
    const SeenFrame& before = listener.frames[i - 1];
    const SeenFrame& after = listener.frames[i];
    // The published files loop: numbers start again at 0 every 1000 frames.
    if (before.width == after.width || before.number < 0 || after.number < 0 || before.number - after.number > 500)
      continue;
    ++switches;
    widths.push_back(after.width);
    EXPECT_GT(after.number, before.number) << "repeated at the switch to width " << after.width;
    EXPECT_LE(after.number, before.number + 3) << "lost frames at the switch to width " << after.width;
  }
  EXPECT_GE(switches, 3);
  EXPECT_NE(std::find(widths.begin(), widths.end(), 832), widths.end()) << "shown the middle variant";
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.back(), 864) << "ends on the best variant";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The longest wait between two presented frames, and the frames whose
// number does not follow the one before (a skip or a repeat), among the
// frames presented in [from, to).
struct Pace {
  std::chrono::milliseconds longestGap{0};
  int outOfStep = 0;
  size_t frames = 0;
  // Each frame out of step: "BEFORE->AFTER at MS" (ms after `from`), and
  // when the longest wait ended.
  std::string steps;
  std::chrono::milliseconds longestGapEnd{0};
};
Pace PaceBetween(const std::vector<SeenFrame>& frames, std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  Pace pace;
  for (size_t i = 1; i < frames.size(); ++i) {
    const SeenFrame& before = frames[i - 1];
    const SeenFrame& after = frames[i];
    if (after.at < from || after.at >= to) continue;
    ++pace.frames;
    const auto sinceFrom = std::chrono::duration_cast<std::chrono::milliseconds>(after.at - from);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(after.at - before.at);
    if (gap > pace.longestGap) {
      pace.longestGap = gap;
      pace.longestGapEnd = sinceFrom;
    }
    // The published files loop: numbers start again at 0 every 1000 frames.
    const bool wrapped = before.number - after.number > 500;
    if (before.number >= 0 && after.number >= 0 && !wrapped && after.number != before.number + 1) {
      ++pace.outOfStep;
      pace.steps += " " + std::to_string(before.number) + "->" + std::to_string(after.number) + " at " +
                    std::to_string(sinceFrom.count()) + " ms";
    }
  }
  return pace;
}

// A switch to a variant that comes slowly (its link is narrower than its bit
// rate, so its first key frame is seconds late) must not stop the picture:
// the playing variant waits for the target at one key frame for a bounded
// time, then goes on in step while the switch stays pending. (It was held for
// 64 frames, some 2.5 s, at key frame after key frame until the watchdog gave
// up after 30 s: the picture stood still, then the held frames came at once.)
TEST_F(PlaybackHlsTest, ASwitchToASlowVariantKeepsThePlayingVariantInStep) {
  ASSERT_NO_FATAL_FAILURE(publishThreeVariants());
  // The best variant (about 1.8 Mbit/s) comes through a link of 600 kbit/s.
  ThrottlingProxy narrow(nginx_->httpPort());
  narrow.setDownstreamKbps(600);
  WriteFile(nginx_->hlsDir() + "/narrow.m3u8",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000\nabr_low/index.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1800000\nhttp://127.0.0.1:" +
                std::to_string(narrow.port()) + "/hls/abr_hi/index.m3u8\n");
  constexpr int kLow = 0;
  constexpr int kSlow = 1;
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = "http://127.0.0.1:" + std::to_string(nginx_->httpPort()) + "/hls/narrow.m3u8";
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  // Fixed on the first variant before the bandwidth choice can move.
  const auto listed = std::chrono::steady_clock::now() + 30s;
  while (player->selectHlsQuality(kLow) != 0 && std::chrono::steady_clock::now() < listed)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(player->selectHlsQuality(kLow), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 100; }, 30s));

  constexpr auto kWindow = 6s;  // before the unaligned switch (8 s) may set in
  const auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(player->selectHlsQuality(kSlow), 0);
  std::this_thread::sleep_for(kWindow);
  const auto after = std::chrono::steady_clock::now();
  const HlsQualityStatus status = player->hlsQualityStatus();
  player->stopPull();

  std::lock_guard<std::mutex> lock(listener.mutex_);
  // Only the playing variant's frames.
  std::vector<SeenFrame> playing;
  for (const SeenFrame& f : listener.frames) {
    if (f.width != 800) break;
    playing.push_back(f);
  }
  const Pace calm = PaceBetween(playing, before, asked);
  const Pace switching = PaceBetween(playing, asked, after);
  const std::string seen = "calm: " + std::to_string(calm.frames) + " frames, " + std::to_string(calm.outOfStep) +
                           " out of step, longest gap " + std::to_string(calm.longestGap.count()) +
                           " ms; switching: " + std::to_string(switching.frames) + " frames, " +
                           std::to_string(switching.outOfStep) + " out of step" + switching.steps + ", longest gap " +
                           std::to_string(switching.longestGap.count()) + " ms ending at " +
                           std::to_string(switching.longestGapEnd.count()) + " ms";
  // At most one wait of 1 s for the target (the live edge leaves nothing
  // queued to cover it), not one of 2.5 s after every key frame.
  EXPECT_LT(switching.longestGap, 1500ms) << seen;
  EXPECT_EQ(switching.outOfStep, 0) << "held frames skipped or repeated; " << seen;
  EXPECT_EQ(status.state, 1) << "the switch still waits for the slow variant";
  EXPECT_EQ(status.currentQualityId, kLow);
}

// An HTTP server on 127.0.0.1 whose every answer is a playlist that never
// ends; counts what it sent.
class EndlessPlaylistServer {
 public:
  EndlessPlaylistServer() {
    listenFd_ = ListenOnLoopback(8, &port_);
    if (listenFd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~EndlessPlaylistServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
  }
  int port() const { return port_; }
  int64_t bytesSent() const { return sent_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd pfd{listenFd_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request[4096];
      if (recv(fd, request, sizeof request, 0) <= 0) {
        close(fd);
        continue;
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nConnection: close\r\n\r\n"
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk;
      for (int i = 0; i < 1000; ++i) chunk += "#EXTINF:1.000,\nsegment" + std::to_string(i) + ".ts\n";
      while (!stopping_) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += n;
      }
      close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

// Plays `url` and expects it to fail with `code` and `detail` in the error
// text, within `within`, without ever playing.
void ExpectRefused(const std::string& url, int code, const std::string& detail, std::chrono::seconds within,
                   int retries = -1) {
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = url;
  config.connectTimeoutMs = 3000;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  if (retries >= 0) player->setReconnectPolicy(retries, 3000);
  player->setPullListener(&listener);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(player->startPull("", nullptr), 0);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawState(PullStreamingState::FAILED); }, within)) << url;
  EXPECT_LT(std::chrono::steady_clock::now() - start, within);
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  const std::string prefix = "error " + std::to_string(code) + " ";
  bool found = false;
  for (const auto& e : listener.events) found |= e.rfind(prefix, 0) == 0 && e.find(detail) != std::string::npos;
  EXPECT_TRUE(found) << url << ": no \"" << prefix << "...\" with \"" << detail << "\"";
  EXPECT_FALSE(listener.sawState(PullStreamingState::PLAYING)) << url;
  EXPECT_TRUE(listener.frames.empty()) << url;
}

TEST_F(PlaybackHlsTest, PlaylistsThatCannotBePlayedFailWithTheirReasonWithoutHangingOrGrowing) {
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx_->httpPort()) + "/hls/";
  std::string huge = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  while (huge.size() < 12 * 1024 * 1024) huge += "#EXTINF:1.000,\nhttp://127.0.0.1:9/segment.ts\n";
  const struct {
    const char* file;
    std::string text;
    int code;
    const char* detail;
  } cases[] = {
      {"page.m3u8", "<html><body>moved</body></html>\n", 9007, "no #EXTM3U header"},
      {"local.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n", 9007, "refused scheme (file)"},
      {"cut.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", 9007, "variant entry without an address"},
      {"huge.m3u8", huge, 9007, "playlist larger than"},
      {"missing-variant.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnowhere/index.m3u8\n", 9007, "Not Found"},
  };
  for (const auto& c : cases) {
    WriteFile(nginx_->hlsDir() + "/" + c.file, c.text);
    ExpectRefused(base + c.file, c.code, c.detail, 15s);
  }

  // A live playlist that names no segment is a stream not started yet: tried
  // again within the budget, then given up.
  WriteFile(nginx_->hlsDir() + "/idle.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n");
  ExpectRefused(base + "idle.m3u8", 9008, "Max retries exceeded", 30s, 1);

  // A server that never ends its playlist: refused after the size bound,
  // having read little more than it.
  EndlessPlaylistServer endless;
  ExpectRefused("http://127.0.0.1:" + std::to_string(endless.port()) + "/live/endless.m3u8", 9007,
                "playlist larger than", 15s);
  EXPECT_LT(endless.bytesSent(), 3 * 4 * 1024 * 1024);
}

}  // namespace
}  // namespace orvan::test
