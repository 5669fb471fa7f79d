// Source switching with real sources: files made by the ffmpeg tool (the
// frame counter painted in the picture, so a frame tells which moment it
// is and its width which source), an HLS master playlist of two variants
// made by ffmpeg and served by nginx, and a server that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/playback/audio_decode_thread.h"
#include "streaming/playback/nginx_playback_test.h"
#include "streaming/playback/playback_audio_server.h"
#include "streaming/playback/test_media.h"
#include "support/black_hole_server.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClipWidth = 800;  // clip.mp4, clip.flv
constexpr int kMidWidth = 832;   // mid.flv
constexpr char kSwapped[] = ": switched source -> ";

class SourceSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* name : {"clip.mp4", "clip.flv"}) ASSERT_EQ(MakeTestFile(dir_->file(name), 8.0), "") << name;
    ASSERT_EQ(MakeThreeVariantFiles(dir_->path(), 8.0), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return dir_->file(name); }

  // A 6 s clip with a 440 Hz tone as `tone`, and its picture alone as
  // `silent`; empty, or what went wrong.
  static std::string MakeToneFileAndSilentCopy(const char* tone, const char* silent) {
    std::string error = MakeTestFile(File(tone), 6.0, false, 25, 440);
    if (!error.empty()) return error;
    std::string out;
    if (RunCommand("ffmpeg -hide_banner -loglevel error -y -i " + ShellQuote(File(tone)) + " -an -c copy " +
                       ShellQuote(File(silent)) + " 2>&1",
                   out) != 0)
      return "ffmpeg: " + out;
    return "";
  }

  // Plays `url` until `frames` frames were shown.
  std::unique_ptr<IPullPlayer> Play(const std::string& url, RecordingListener& listener, size_t frames = 10) {
    auto player = IPullPlayer::create();
    EXPECT_EQ(player->initialize(PullConfig{}), 0);
    player->setPullListener(&listener);
    EXPECT_EQ(player->startPull(url, nullptr), 0);
    EXPECT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() >= frames; }, 15s));
    return player;
  }

  static TempDir* dir_;
  LogCapture log_;
};
TempDir* SourceSwitchTest::dir_ = nullptr;

size_t CountEvents(const RecordingListener& l, const std::string& prefix) {
  return std::count_if(l.events.begin(), l.events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// Requests refused by rule, a repeat that changes nothing, and a stop that
// cancels the switch still buffering.
TEST_F(SourceSwitchTest, RequestsAreRefusedOrKeptByRule) {
  BlackHoleServer hole;
  const std::string silent = "http://127.0.0.1:" + std::to_string(hole.port()) + "/never.flv";
  RecordingListener listener;
  auto idle = IPullPlayer::create();
  ASSERT_EQ(idle->initialize(PullConfig{}), 0);
  EXPECT_EQ(idle->switchUrl(File("clip.flv"), 0), 6) << "nothing is playing";

  auto player = Play(File("clip.mp4"), listener);
  const struct {
    std::string url;
    int code;
  } refused[] = {{"", 1}, {"rtmp://127.0.0.1/live/s", 901}, {"RTMPS://127.0.0.1/live/s", 901}};
  for (const auto& r : refused) EXPECT_EQ(player->switchUrl(r.url, 0), r.code) << r.url;
  EXPECT_FALSE(log_.contains(": switchUrl -> ")) << "a refused request builds no puller";

  ASSERT_EQ(player->switchUrl(silent, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return hole.acceptedCount() == 1; }, 5s));
  EXPECT_EQ(player->switchUrl(silent, 0), 0);
  EXPECT_TRUE(log_.contains(": switchUrl already buffering "));
  EXPECT_EQ(log_.count(": switchUrl -> "), 1) << "one pending puller";
  EXPECT_EQ(player->selectHlsQuality(0), 6) << "a switch is pending";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hole.acceptedCount(), 1);
  player->stopPull();
  EXPECT_TRUE(log_.contains(": stop cancels the switch still buffering"));
}

// A later switch replaces one still buffering: the first is stopped, the
// second plays.
TEST_F(SourceSwitchTest, ALaterSwitchReplacesOneStillBuffering) {
  BlackHoleServer hole;
  RecordingListener listener;
  auto player = Play(File("clip.mp4"), listener);
  ASSERT_EQ(player->switchUrl("http://127.0.0.1:" + std::to_string(hole.port()) + "/never.flv", 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return hole.acceptedCount() == 1; }, 5s));
  ASSERT_EQ(player->switchUrl(File("mid.flv"), 0), 0);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().width == kMidWidth; }, 15s));
  EXPECT_EQ(player->selectHlsQuality(0), 901) << "nothing pending; a file has no variants";
  player->stopPull();
  EXPECT_FALSE(log_.contains(": stop cancels the switch still buffering"));
}

// Resume -1 continues at the position of the source playing: the first
// frames of the new source are the moment the old one had reached (less a
// key-frame interval and the time the new source took to start), not its
// beginning. A source of the same size brings no second first-frame report,
// one of another size brings one with its size.
TEST_F(SourceSwitchTest, ResumeAtTheActivePositionAndFirstFrameOnlyOnANewSize) {
  const struct {
    const char* to;
    int width;
  } cases[] = {{"clip.flv", kClipWidth}, {"mid.flv", kMidWidth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    RecordingListener listener;
    auto player = Play(File("clip.mp4"), listener);
    ASSERT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().number >= 75; }, 15s));
    const size_t before = [&] {
      std::lock_guard<std::mutex> lock(listener.mutex_);
      return listener.frames.size();
    }();
    const int64_t at = player->positionMs();
    ASSERT_GE(at, 2500);
    ASSERT_EQ(player->switchUrl(File(c.to), -1), 0);
    ASSERT_TRUE(log_.waitFor(kSwapped, 1, 15s));
    ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > before + 30; }, 10s));
    player->stopPull();

    std::lock_guard<std::mutex> lock(listener.mutex_);
    // The first frame of the new source: a jump back, or the first of its width.
    int lastOld = -1, firstNew = -1;
    for (size_t i = before; i < listener.frames.size(); ++i) {
      const SeenFrame& f = listener.frames[i];
      const SeenFrame& p = listener.frames[i - 1];
      if (f.width != p.width || (f.number >= 0 && p.number >= 0 && f.number < p.number)) {
        lastOld = p.number;
        firstNew = f.number;
        break;
      }
    }
    if (c.width == kClipWidth && firstNew < 0) {
      // The same picture may continue without a visible step: no frame repeated or far skipped.
      for (size_t i = before; i < listener.frames.size(); ++i)
        EXPECT_NEAR(listener.frames[i].number, listener.frames[i - 1].number + 1, 3);
    } else {
      ASSERT_GE(firstNew, 0) << "no frame of the new source";
      EXPECT_GE(firstNew, at * 25 / 1000 - 25) << "from the active position, not from its start";
      EXPECT_LE(firstNew, lastOld + 5);
    }
    EXPECT_EQ(CountEvents(listener, "first-video"), c.width == kClipWidth ? 1u : 2u);
    if (c.width != kClipWidth) EXPECT_EQ(CountEvents(listener, "first-video 832 240"), 1u);
  }
}

// A paused player stays paused on the new source; resuming shows it.
TEST_F(SourceSwitchTest, APausedPlayerStaysPausedAcrossTheSwap) {
  RecordingListener listener;
  auto player = Play(File("clip.mp4"), listener);
  player->setPaused(true);
  ASSERT_TRUE(player->isPaused());
  ASSERT_EQ(player->switchUrl(File("mid.flv"), -1), 0);
  ASSERT_TRUE(log_.waitFor(kSwapped, 1, 15s));
  EXPECT_TRUE(player->isPaused());
  EXPECT_FALSE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().width == kMidWidth; }, 1s))
      << "a picture of the new source while paused";
  player->setPaused(false);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().width == kMidWidth; }, 10s));
  player->stopPull();
}

// What the audio device plays, told apart by tone: in 10 ms blocks of the
// sink's monitor, how many blocks of each of two tones arrived, and when the
// last of the old one and the first of the new one did.
class ToneWatch {
 public:
  ToneWatch(double oldHz, double newHz) : oldHz_(oldHz), newHz_(newHz) {
    internal::AudioCaptureHandlers handlers;
    handlers.onData = [this](const int16_t* pcm, int32_t frames, const internal::AudioStreamFormat& format, int64_t) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      for (int32_t i = 0; i < frames; ++i) {
        block_.push_back(pcm[static_cast<size_t>(i) * format.channels]);
        if (block_.size() < kBlock) continue;
        const double o = Power(oldHz_), n = Power(newHz_);
        double energy = 0;
        for (int16_t v : block_) energy += double(v) * v;
        // Louder than 3 % of full scale (the tones are at an eighth), one tone ten times the other.
        const bool loud = std::sqrt(energy / kBlock) > 0.03 * 32768;
        if (loud && o > 10 * n) lastOld_ = now, ++oldBlocks_;
        if (loud && n > 10 * o && newBlocks_++ == 0) firstNew_ = now;
        if (loud && !(o > 10 * n) && !(n > 10 * o)) ++mixedBlocks_;
        if (!loud) ++quietBlocks_;
        block_.clear();
      }
    };
    internal::AudioHalStatus status;
    stream_ = internal::ProcessAudioHal()->openCapture(std::string(kPlaybackSink) + ".monitor", {48000, 2},
                                                       std::move(handlers), &status);
    if (stream_) stream_->start();
  }
  ~ToneWatch() {
    if (stream_) stream_->stop();
  }
  bool ok() const { return stream_ != nullptr; }
  int oldBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return oldBlocks_;
  }
  int newBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return newBlocks_;
  }
  std::chrono::steady_clock::time_point lastOld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOld_;
  }
  std::chrono::steady_clock::time_point firstNew() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstNew_;
  }
  std::string summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "blocks of the old tone " + std::to_string(oldBlocks_) + ", of the new " + std::to_string(newBlocks_) +
           ", of both " + std::to_string(mixedBlocks_) + ", quiet " + std::to_string(quietBlocks_);
  }

 private:
  static constexpr size_t kBlock = 480;
  // Goertzel's power of `hz` in the block.
  double Power(double hz) const {
    const double c = 2 * std::cos(2 * M_PI * hz / 48000);
    double s1 = 0, s2 = 0;
    for (int16_t v : block_) {
      const double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  }

  const double oldHz_, newHz_;
  std::mutex mutex_;
  std::vector<int16_t> block_;
  int oldBlocks_ = 0, newBlocks_ = 0, mixedBlocks_ = 0, quietBlocks_ = 0;
  std::chrono::steady_clock::time_point lastOld_, firstNew_;
  std::unique_ptr<internal::IAudioStream> stream_;
};

// The old source's audio still queued for the device (a quarter second) is
// dropped at the swap: none of it plays after the new source's first
// picture. A new source with sound of its own is heard at once: its clock
// never takes the old source's time for its own (which held its sound back
// until its media time, 3 s further on, came round).
TEST_F(SourceSwitchTest, TheOldSourcesQueuedAudioIsDroppedAtTheSwap) {
  if (PlaybackAudioServer() == nullptr) GTEST_SKIP() << "no audio server (pulseaudio is not installed)";
  ASSERT_EQ(MakeToneFileAndSilentCopy("low-tone.mp4", "no-sound.mp4"), "");
  for (const char* to : {"low-tone.mp4", "no-sound.mp4"}) {
    SCOPED_TRACE(to);
    const bool sound = std::string(to) == "low-tone.mp4";
    ToneWatch watch(1000, 440);
    ASSERT_TRUE(watch.ok());
    RecordingListener listener;
    auto player = IPullPlayer::create();
    ASSERT_EQ(player->initialize(PullConfig{}), 0);
    player->setPullListener(&listener);
    ASSERT_EQ(player->startPull(File("clip.mp4"), nullptr), 0);
    // Half a second of the old tone heard: the queue behind it is full.
    ASSERT_TRUE(WaitUntil([&] { return watch.oldBlocks() >= 50; }, 15s));
    ASSERT_EQ(player->switchUrl(File(to), 4000), 0);
    // The new source's first picture: frame 100 or later (the old one is still near frame 25).
    ASSERT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty() && l.frames.back().number >= 90; }, 15s));
    const auto swapped = [&] {
      std::lock_guard<std::mutex> lock(listener.mutex_);
      for (const SeenFrame& f : listener.frames)
        if (f.number >= 90) return f.at;
      return listener.frames.back().at;
    }();
    if (sound) {
      EXPECT_TRUE(WaitUntil([&] { return watch.newBlocks() >= 50; }, 10s))
          << "the new source is heard: " << watch.summary();
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(watch.firstNew() - swapped);
      EXPECT_LT(wait.count(), 1000) << "the new source's sound came late";
    } else {
      std::this_thread::sleep_for(1s);
    }
    player->stopPull();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(watch.lastOld() - swapped);
    // The device's and the monitor's latency, not the queue's quarter second.
    EXPECT_LT(late.count(), 150) << "the old tone went on " << late.count() << " ms after the swap: " << watch.summary();
  }
}

// A block of the old source already on its way to the output when the swap
// flushes it (its thread held there until a while after the swap, as a busy
// machine may) is dropped: nothing of the old source is heard after the swap.
TEST_F(SourceSwitchTest, AnOldSourcesBlockOnItsWayToTheOutputAtTheSwapIsDropped) {
  if (PlaybackAudioServer() == nullptr) GTEST_SKIP() << "no audio server (pulseaudio is not installed)";
  ASSERT_EQ(MakeToneFileAndSilentCopy("quiet.mp4", "silent.mp4"), "");
  // The threads writing before the switch are the old source's; the first
  // of their writes after `holding` waits there for the swap and 300 ms more.
  std::mutex mutex;
  std::set<std::thread::id> oldWriters, held;
  std::atomic<bool> holding{false};
  internal::AudioDecodeThread::setOutputWriteHookForTesting([&] {
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!holding) {
        oldWriters.insert(self);
        return;
      }
      if (!oldWriters.count(self) || !held.insert(self).second) return;
    }
    log_.waitFor(kSwapped, 1, 15s);
    std::this_thread::sleep_for(300ms);
  });
  struct Unhook {
    ~Unhook() { internal::AudioDecodeThread::setOutputWriteHookForTesting({}); }
  } unhook;

  ToneWatch watch(1000, 440);
  ASSERT_TRUE(watch.ok());
  RecordingListener listener;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(PullConfig{}), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull(File("clip.mp4"), nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return watch.oldBlocks() >= 50; }, 15s));
  holding = true;
  // The switch is asked for once the old source's write is held.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !held.empty();
      },
      5s));
  ASSERT_EQ(player->switchUrl(File("silent.mp4"), 4000), 0);
  ASSERT_TRUE(log_.waitFor(kSwapped, 1, 15s));
  const auto swapped = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  player->stopPull();
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(watch.lastOld() - swapped);
  EXPECT_LT(late.count(), 150) << "the old tone went on " << late.count() << " ms after the swap: " << watch.summary();
}

// HLS of two variants (ffmpeg's master playlist) served by nginx.
class HlsSourceSwitchTest : public NginxPlaybackTest {
 protected:
  // Writes the variants of `dir` (low.flv, mid.flv) as hls/vod/master.m3u8.
  std::string makeMaster() {
    const std::string out = nginx_->hlsDir() + "/vod";
    std::string log;
    const int rc = RunCommand(
        "mkdir -p " + ShellQuote(out) + " && ffmpeg -hide_banner -loglevel error -y -i " +
            ShellQuote(dir_.file("low.flv")) + " -i " + ShellQuote(dir_.file("mid.flv")) +
            " -map 0:v -map 0:a -map 1:v -map 1:a -c copy -b:v:0 300k -b:v:1 750k -f hls -hls_time 1"
            " -hls_playlist_type vod -var_stream_map 'v:0,a:0 v:1,a:1' -master_pl_name master.m3u8"
            " -hls_segment_filename " +
            ShellQuote(out + "/v%v_%d.ts") + " " + ShellQuote(out + "/v%v.m3u8") + " 2>&1",
        log);
    EXPECT_EQ(rc, 0) << log;
    return "http://127.0.0.1:" + std::to_string(nginx_->httpPort()) + "/hls/vod/master.m3u8";
  }
};

// A switch to a source that fails is abandoned: the source playing goes on,
// the application hears nothing of the failure, and HLS selection answers
// again (it answered 6, "switch pending", until the next stop).
TEST_F(HlsSourceSwitchTest, AFailedSwitchLeavesTheOldSourcePlayingAndSelectionWorking) {
  ASSERT_EQ(MakeThreeVariantFiles(dir_.path(), 20.0), "");
  const std::string master = makeMaster();
  LogCapture log;
  RecordingListener listener;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(PullConfig{}), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull(master, nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 10; }, 20s));
  const std::vector<HlsQuality> qualities = player->hlsQualities();
  ASSERT_EQ(qualities.size(), 2u);

  ASSERT_EQ(player->switchUrl(dir_.file("missing.mp4"), 0), 0);
  ASSERT_TRUE(log.waitFor(": switch abandoned, new source failed: ", 1, 15s));
  EXPECT_EQ(player->selectHlsQuality(qualities[1].qualityId), 0);
  const size_t shown = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return listener.frames.size();
  }();
  EXPECT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > shown + 25; }, 10s)) << "the old source stopped";
  EXPECT_EQ(player->getState(), PullStreamingState::PLAYING);
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_FALSE(listener.sawState(PullStreamingState::FAILED));
  EXPECT_FALSE(listener.sawEvent("error"));
}

}  // namespace
}  // namespace orvan::test
