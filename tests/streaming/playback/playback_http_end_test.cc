// The end of a file played over HTTP (FileHttpServer): data that stops well
// before the announced duration is a connection that ended early, so the
// player reconnects and resumes, unless the data stops there again (a
// truncated file); a looped source that cannot seek is re-opened for each
// round.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "streaming/playback/file_http_server.h"
#include "streaming/playback/test_media.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

class PlaybackHttpEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(MakeTestFile(dir_->file("clip.flv"), 6.0), "");
    ASSERT_EQ(MakeNoisyFile(dir_->file("big.flv"), 3), "");
    ASSERT_EQ(MakeNoisyFile(dir_->file("long.flv"), 8), "");
  }
  // The time code over noise at 4 Mbit/s: past the reader's 1 MiB buffer, so
  // the start is not still in it at the end; its bytes run even with time.
  static std::string MakeNoisyFile(const std::string& path, int seconds) {
    const std::string graph = "[0:v]" + TimeCodeFilter() + "[code];[1:v]noise=alls=40:allf=t+u[noisy];[code][noisy]vstack";
    std::string out;
    const int rc = RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:s=800x128:r=25 -f lavfi "
                              "-i color=c=gray:s=800x192:r=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t " +
                                  std::to_string(seconds) + " -filter_complex " + ShellQuote(graph) +
                                  " -map 2:a -c:v libx264 -preset ultrafast -g 25 -bf 0 -b:v 4M -maxrate 4M -bufsize "
                                  "4M -c:a aac -b:a 64k " + ShellQuote(path) + " 2>&1",
                              out);
    return rc == 0 ? std::string() : out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  std::unique_ptr<IPullPlayer> Start(const std::string& url, RecordingListener& listener, bool loop = false) {
    auto player = IPullPlayer::create();
    EXPECT_EQ(player->initialize(PullConfig{}), 0);
    player->setPullListener(&listener);
    player->setLoopEnabled(loop);
    EXPECT_EQ(player->startPull(url, nullptr), 0);
    return player;
  }

  static int64_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<int64_t>(in.tellg());
  }

  static TempDir* dir_;
};
TempDir* PlaybackHttpEndTest::dir_ = nullptr;

int Count(const RecordingListener& l, const std::string& prefix) {
  return static_cast<int>(std::count_if(l.events.begin(), l.events.end(),
                                        [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

TEST_F(PlaybackHttpEndTest, AConnectionThatEndsEarlyIsReopenedAndPlaysOnWhereItStood) {
  const std::string clip = dir_->file("clip.flv");
  FileHttpServer server(clip, {true, FileSize(clip) / 2});
  ASSERT_TRUE(server.ok());
  RecordingListener listener;
  auto player = Start(server.url("clip.flv"), listener);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("finished") || l.sawEvent("error"); }, 30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_FALSE(listener.sawEvent("error")) << listener.events.front();
  EXPECT_TRUE(listener.sawState(PullStreamingState::RECONNECTING, "Reconnecting (1/6)"));
  EXPECT_TRUE(listener.sawEvent("reconnect 0 1 6 Reconnected"));
  // Played to the end: the picture went on from about where the first answer stopped.
  int last = -1, backwards = 0;
  for (const auto& f : listener.frames) {
    if (f.number < 0) continue;
    if (f.number < last) backwards = std::max(backwards, last - f.number);
    last = std::max(last, f.number);
  }
  EXPECT_GE(last, 145) << "played to the end (150 frames)";
  EXPECT_LE(backwards, 30) << "resumed at the key frame before where it stood, not from the start";
}

TEST_F(PlaybackHttpEndTest, DataThatEndsAtTheSamePlaceAgainIsATruncatedSource) {
  std::ifstream in(dir_->file("clip.flv"), std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir_->file("cut.flv");
  std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() / 2);
  FileHttpServer server(cut, {});
  ASSERT_TRUE(server.ok());
  RecordingListener listener;
  auto player = Start(server.url("cut.flv"), listener);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawState(PullStreamingState::FAILED); }, 30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_TRUE(listener.sawEvent("error 9002 source ended early")) << (listener.events.empty() ? "" : listener.events.back());
  EXPECT_EQ(Count(listener, "reconnect 1 "), 1) << "one reconnect, then it is the data that ends";
  EXPECT_FALSE(listener.sawEvent("finished"));
}

// The place the data last stopped early is where a second stop means a
// truncated source; a stop well before it, after a seek back, is a
// connection that ended early again.
TEST_F(PlaybackHttpEndTest, AnEarlyEndBeforeTheLastOneAfterASeekBackIsReopenedToo) {
  const std::string clip = dir_->file("long.flv");
  const int64_t size = FileSize(clip);
  FileHttpServer server(clip, {true, size * 5 / 8});
  ASSERT_TRUE(server.ok());
  RecordingListener listener;
  auto player = Start(server.url("long.flv"), listener);
  // Stopped at about 5 s, reconnected and playing on past it.
  ASSERT_TRUE(listener.waitFor(
      [](auto& l) {
        return l.sawEvent("error") || (l.sawEvent("reconnect 0 1 6 Reconnected") && !l.frames.empty() &&
                                       l.frames.back().number >= 130);
      },
      30s));
  size_t at;
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    ASSERT_FALSE(listener.sawEvent("error")) << listener.events.back();
    at = listener.frames.size();
  }
  // Back to the start over an answer that stops at about 2 s.
  server.cutNextAnswerAt(size / 4);
  player->seekTo(0, false);
  ASSERT_TRUE(listener.waitFor(
      [&](auto& l) {
        if (l.sawEvent("error") || l.sawEvent("finished")) return true;
        int reconnected = 0;
        for (const auto& e : l.events) reconnected += e == "reconnect 0 1 6 Reconnected";
        bool pastCut = false;
        for (size_t i = at; i < l.frames.size(); ++i) pastCut = pastCut || (l.frames[i].number >= 75 && l.frames[i].number < 120);
        return reconnected >= 2 && pastCut;
      },
      30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_FALSE(listener.sawEvent("error")) << listener.events.back();
  EXPECT_EQ(Count(listener, "reconnect 1 "), 2) << "each early end reconnected";
  int earliest = 1000;
  for (size_t i = at; i < listener.frames.size(); ++i) {
    if (listener.frames[i].number >= 0) earliest = std::min(earliest, listener.frames[i].number);
  }
  EXPECT_LT(earliest, 25) << "the seek went back to the start";
}

TEST_F(PlaybackHttpEndTest, ALoopedSourceThatCannotSeekIsReopenedForEachRound) {
  const std::string big = dir_->file("big.flv");
  ASSERT_GT(FileSize(big), 1200 * 1024);
  FileHttpServer server(big, {false, -1});
  ASSERT_TRUE(server.ok());
  RecordingListener listener;
  auto player = Start(server.url("big.flv"), listener, true);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("loop 1") || l.sawEvent("finished"); }, 20s));
  size_t at;
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    at = listener.frames.size();
    EXPECT_TRUE(listener.sawEvent("loop 1")) << "looped, not ended";
  }
  ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > at + 10; }, 10s));
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("loop 2"); }, 15s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  int first = -1;
  for (size_t i = at; i < listener.frames.size() && first < 0; ++i) first = listener.frames[i].number;
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 10) << "the second round starts at the beginning";
  EXPECT_GE(server.requests(), 2) << "re-opened for the next round";
  EXPECT_FALSE(listener.sawEvent("finished"));
}

}  // namespace
}  // namespace orvan::test
