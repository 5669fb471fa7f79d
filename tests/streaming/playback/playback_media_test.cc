// On-demand playback of files made by the ffmpeg tool (MP4 and FLV, H.264 and
// H.265 with AAC): the painted frame numbers, seek, pause, loop, start
// position, the end, and bad input bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "streaming/playback/test_media.h"
#include "support/run_command.h"
#include "support/black_hole_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

class PlaybackMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* name : {"clip.mp4", "clip.flv"}) {
      const std::string error = MakeTestFile(dir_->file(name), 6.0);
      ASSERT_EQ(error, "") << name;
    }
    ASSERT_EQ(MakeTestFile(dir_->file("hevc.mp4"), 3.0, true), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  std::unique_ptr<IPullPlayer> Start(const std::string& url, RecordingListener& listener,
                                     const PullConfig& config = {}) {
    auto player = IPullPlayer::create();
    EXPECT_EQ(player->initialize(config), 0);
    player->setPullListener(&listener);
    EXPECT_EQ(player->startPull(url, nullptr), 0);
    return player;
  }
  static std::string File(const char* name) { return dir_->file(name); }

  static TempDir* dir_;
};
TempDir* PlaybackMediaTest::dir_ = nullptr;

int LastNumber(const RecordingListener& l) {
  for (auto it = l.frames.rbegin(); it != l.frames.rend(); ++it)
    if (it->number >= 0) return it->number;
  return -1;
}

TEST_F(PlaybackMediaTest, FilesPlayEveryFrameInOrderAtTheirPaceAndEnd) {
  for (const char* name : {"clip.mp4", "clip.flv", "hevc.mp4"}) {
    SCOPED_TRACE(name);
    RecordingListener listener;
    auto player = Start(File(name), listener);
    ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("finished"); }, 30s));
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_EQ(listener.firstWidth, 800);
    ASSERT_GT(listener.frames.size(), 60u);
    int previous = -1, unreadable = 0, skipped = 0;
    for (const SeenFrame& f : listener.frames) {
      if (f.number < 0) {
        ++unreadable;
        continue;
      }
      EXPECT_GT(f.number, previous) << "frames in order";
      if (previous >= 0 && f.number != previous + 1) ++skipped;
      previous = f.number;
    }
    EXPECT_EQ(unreadable, 0);
    EXPECT_LE(skipped, 3) << "nearly every frame shown";
    // 25 fps: the frames take about their media time.
    const double wall = std::chrono::duration<double>(listener.frames.back().at - listener.frames.front().at).count();
    const double media = (listener.frames.back().ptsMs - listener.frames.front().ptsMs) / 1000.0;
    EXPECT_NEAR(wall, media, 0.5);
    EXPECT_TRUE(listener.sawState(PullStreamingState::STOPPED, "Playback ended"));
    EXPECT_FALSE(listener.audio.empty());
    double tone = 0;
    for (const SeenAudio& a : listener.audio) tone = std::max(tone, a.toneAmplitude);
    EXPECT_NEAR(tone, 0.125, 0.05) << "the sine source's amplitude (1/8)";
    player->stopPull();
  }
}

TEST_F(PlaybackMediaTest, SeekLandsAccuratelyOrOnAKeyFrame) {
  struct Case {
    const char* file;
    bool accurate;
    int64_t targetMs;
    int expectedFrame;  // first frame shown after the landing
  };
  const Case cases[] = {{"clip.mp4", true, 3280, 82}, {"clip.flv", true, 4120, 103}, {"clip.mp4", false, 3280, 75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.accurate ? " accurate" : " key frame"));
    RecordingListener listener;
    auto player = Start(File(c.file), listener);
    ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 5; }, 10s));
    player->seekTo(c.targetMs, c.accurate);
    ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("seek "); }, 10s));
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(listener.mutex_);
    int landed = -1;
    for (size_t i = 1; i < listener.frames.size(); ++i) {
      if (listener.frames[i].number > listener.frames[i - 1].number + 5) {
        landed = listener.frames[i].number;
        break;
      }
    }
    EXPECT_EQ(landed, c.expectedFrame);
    player->stopPull();
  }
}

// A file whose index names more than its data holds: a seek past the data
// lands, finds nothing before the end, is tried twice more on a re-opened
// file and then fails; playback ends without calling the file truncated at
// the position it held before the seek.
TEST_F(PlaybackMediaTest, SeekThatFindsNoDataReopensTwiceThenFails) {
  const std::string whole = dir_->file("indexed.mp4");
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -hide_banner -loglevel error -y -i " + ShellQuote(File("clip.mp4")) +
                           " -c copy -movflags +faststart " + ShellQuote(whole) + " 2>&1",
                       out),
            0)
      << out;
  std::ifstream in(whole, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir_->file("indexed-cut.mp4");
  std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() * 2 / 5);

  RecordingListener listener;
  auto player = Start(cut, listener);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 5; }, 10s));
  player->seekTo(5000, false);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("seek "); }, 20s));
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawState(PullStreamingState::STOPPED); }, 20s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_TRUE(listener.sawEvent("seek -1 9006 seek failed: source stopped delivering after seek"));
  EXPECT_FALSE(listener.sawEvent("seek 5000")) << "no landing reported";
  int opens = 0;
  for (const auto& s : listener.states) opens += s.first == PullStreamingState::CONNECTING ? 1 : 0;
  EXPECT_EQ(opens, 3) << "opened, then re-opened twice";
  EXPECT_TRUE(listener.sawState(PullStreamingState::STOPPED, "Playback ended"));
  EXPECT_FALSE(listener.sawEvent("error 9002"));
}

// The player's own resume (here of a rebuild) that finds no data where the
// picture stood: the source ends there, short of its duration (9002), and no
// seek the application never asked for is reported as failed.
TEST_F(PlaybackMediaTest, AResumeThatFindsNoDataEndsTheSourceWithoutAFailedSeek) {
  const std::string source = dir_->file("long-source.mp4");
  const std::string path = dir_->file("long.mp4");
  ASSERT_EQ(MakeTestFile(source, 12.0), "");
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -hide_banner -loglevel error -y -i " + ShellQuote(source) +
                           " -c copy -movflags +faststart " + ShellQuote(path) + " 2>&1",
                       out),
            0)
      << out;
  RecordingListener listener;
  auto player = Start(path, listener);
  // Read ahead 6 s of 12: the end of the file is still unread.
  ASSERT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().number >= 50; }, 10s));
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(in.tellg()) / 8), 0);  // index kept, data up to ~1.5 s
  player->debugTriggerRebuild();
  EXPECT_TRUE(listener.waitFor(
      [](auto& l) { return l.sawState(PullStreamingState::FAILED) || l.sawEvent("finished"); }, 30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_FALSE(listener.sawEvent("seek -1")) << "no failed seek reported";
  EXPECT_TRUE(listener.sawEvent("error 9002 source ended early")) << listener.events.back();
  EXPECT_FALSE(listener.sawState(PullStreamingState::STOPPED, "Playback ended"));
}

TEST_F(PlaybackMediaTest, StartPositionPauseAndLoop) {
  RecordingListener listener;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize({}), 0);
  player->setPullListener(&listener);
  player->setStartPositionMs(2000);
  player->setLoopEnabled(true);
  ASSERT_EQ(player->startPull(File("clip.mp4"), nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty(); }, 10s));
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_EQ(listener.frames.front().number, 50) << "accurate start at 2 s";
  }
  std::this_thread::sleep_for(500ms);
  player->setPaused(true);
  EXPECT_TRUE(player->isPaused());
  EXPECT_EQ(player->getState(), PullStreamingState::PAUSED);
  std::this_thread::sleep_for(200ms);
  const int heldAt = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return LastNumber(listener);
  }();
  std::this_thread::sleep_for(800ms);
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_EQ(LastNumber(listener), heldAt) << "nothing shown while paused";
  }
  player->setPaused(false);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("loop 1"); }, 20s));
  ASSERT_TRUE(listener.waitFor([](auto& l) {
    return !l.frames.empty() && l.frames.back().number >= 0 && l.frames.back().number < 20;
  }, 5s)) << "the second round starts at the beginning";
  player->stopPull();
  EXPECT_FALSE(listener.sawEvent("finished"));
}

TEST_F(PlaybackMediaTest, BadInputEndsWithinItsTimeout) {
  // Truncated files, a file that is no media, a missing file, an unknown
  // scheme, a server that accepts and never sends. A bad local file is a
  // failure, never a normal end of playback.
  for (const char* name : {"clip.flv", "clip.mp4"}) {
    std::ifstream in(File(name), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir_->file(std::string("truncated.") + (name + 5)), std::ios::binary)
        << data.substr(0, data.size() / 3);
  }
  std::ofstream(dir_->file("garbage.mp4")) << "not a movie at all";
  BlackHoleServer hole;
  struct Case {
    std::string url;
    int startResult;
    const char* expect;  // event or state prefix
    bool failed;         // ends in FAILED, with no normal end reported
  };
  const std::vector<Case> cases = {
      {dir_->file("truncated.flv"), 0, "error 9002 source ended early", true},
      {dir_->file("truncated.mp4"), 0, "error 9007", true},
      {dir_->file("garbage.mp4"), 0, "error 9007", true},
      {dir_->file("missing.mp4"), 0, "error 9007", true},
      {"gopher://127.0.0.1/feed", 1, "error 0 Only rtmp://", false},
      {"http://127.0.0.1:" + std::to_string(hole.port()) + "/stream.flv", 0, "error 9008", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingListener listener;
    PullConfig config;
    config.connectTimeoutMs = 1000;
    auto player = IPullPlayer::create();
    ASSERT_EQ(player->initialize(config), 0);
    player->setReconnectPolicy(1, 3000);
    player->setPullListener(&listener);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(player->startPull(c.url, nullptr), c.startResult);
    EXPECT_TRUE(listener.waitFor([&](auto& l) { return l.sawEvent(c.expect); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    if (c.failed) {
      EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawState(PullStreamingState::FAILED); }, 5s));
      std::lock_guard<std::mutex> lock(listener.mutex_);
      EXPECT_FALSE(listener.sawEvent("finished"));
      EXPECT_FALSE(listener.sawState(PullStreamingState::STOPPED, "Playback ended"));
    }
    player->stopPull();
  }
}

TEST_F(PlaybackMediaTest, SwitchUrlSwapsAtTheNewSourcesFirstFrame) {
  LogCapture log;
  RecordingListener listener;
  auto player = Start(File("clip.mp4"), listener);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 10; }, 10s));
  ASSERT_EQ(player->switchUrl(File("clip.flv"), 4000), 0);
  ASSERT_TRUE(log.waitFor(": switched source -> ", 1, 10s));
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 2 && l.frames.back().number >= 100; }, 5s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  // One jump forward to the new source's start position, no frame of it before.
  int jumps = 0;
  std::string steps;
  for (size_t i = 1; i < listener.frames.size(); ++i) {
    if (listener.frames[i].number == listener.frames[i - 1].number + 1) continue;
    ++jumps;
    steps += " " + std::to_string(listener.frames[i - 1].number) + "->" + std::to_string(listener.frames[i].number);
  }
  EXPECT_LE(jumps, 2) << "steps:" << steps;
}

// file: addresses name a local path in any case of the scheme, with
// percent-escapes (here a space) and the host "localhost"; one on a network
// host names no path of this system and is refused before anything opens.
TEST_F(PlaybackMediaTest, FileAddressesWithEscapesAndAnyCaseOfTheSchemePlay) {
  const std::string spaced = dir_->file("with space");
  ASSERT_EQ(mkdir(spaced.c_str(), 0700), 0);
  std::string out;
  ASSERT_EQ(RunCommand("cp " + ShellQuote(File("clip.mp4")) + " " + ShellQuote(spaced + "/my clip.mp4"), out), 0) << out;
  std::string escaped;
  for (const char c : spaced + "/my clip.mp4") escaped += c == ' ' ? std::string("%20") : std::string(1, c);
  for (const std::string& url : {"file://" + escaped, "FILE://localhost" + escaped}) {
    SCOPED_TRACE(url);
    RecordingListener listener;
    auto player = Start(url, listener);
    EXPECT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 10 || l.sawEvent("error"); }, 10s));
    player->stopPull();
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_GT(listener.frames.size(), 10u);
    EXPECT_FALSE(listener.sawEvent("error")) << (listener.events.empty() ? "" : listener.events.back());
    EXPECT_FALSE(listener.frames.empty() || listener.frames.front().number > 2) << "from its first frame";
  }
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize({}), 0);
  EXPECT_NE(player->startPull("file://server/share/clip.mp4", nullptr), 0);
}

}  // namespace
}  // namespace orvan::test
