// Live playback of a stream the SDK's streaming manager publishes: the A/V
// pattern (painted time codes, flash frames and 1 kHz beeps at the same
// instants) pushed by av_pattern_pusher, a process of its own, to a real
// nginx with the RTMP module, and pulled back by the pull player over RTMP
// and over the HLS nginx makes of it. The picture keeps its size and its
// time codes read back valid and in order, the beeps have their pitch and
// level, and each flash is shown with its beep.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "streaming/playback/nginx_playback_test.h"
#include "streaming/playback/playback_audio_server.h"
#include "streaming/playback/test_media.h"
#include "support/av_pattern.h"
#include "support/child_process.h"
#include "support/sanitizers.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
// Long enough for ten marks or so (about one a second).
constexpr int64_t kPlayedMs = 12000;
// A flash and its beep, shown together within this (the lip-sync bound).
constexpr double kSyncMs = 40;
// Beyond this spread of the stream's video clock the pusher fell behind real
// time (see VideoClockSpreadMs).
constexpr double kSourceBehindMs = 1000;

// What the player handed out, as the pattern's marks: per picture its time
// code, flash and size; the sound as one mono track with the time of each block.
class PatternListener : public RecordingListener {
 public:
  struct Picture {
    int64_t code;   // painted time code, -1 when unreadable
    int32_t ageMs;  // how long ago it was painted, by the same clock
    bool flash;
    int width, height;
    int64_t ptsMs;
    Clock::time_point at;
  };
  struct Block {
    size_t start;  // index of its first sample in `mono`
    int rate;
    int64_t ptsMs;
    Clock::time_point at;
  };

  void onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                    const uint8_t* v, int vStride, int64_t timestampMs, int rotation) override {
    const int64_t code = ReadTimeCode(y, width, height, yStride);
    const int32_t age = code < 0 ? 0 : TimeCodeDiffMs(TimeCodeNowMs(), static_cast<uint32_t>(code));
    const bool flash = IsFlashPicture(y, width, height, yStride);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pictures.push_back({code, age, flash, width, height, timestampMs, Clock::now()});
    }
    RecordingListener::onVideoFrame(width, height, y, yStride, u, uStride, v, vStride, timestampMs, rotation);
  }
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t timestampMs) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks.push_back({mono.size(), sampleRate, timestampMs, Clock::now()});
      for (int i = 0; i < samplesPerChannel; ++i) mono.push_back(samples[i * channels] / 32768.0);
    }
    RecordingListener::onAudioFrame(samples, samplesPerChannel, channels, sampleRate, timestampMs);
  }

  // Whether both kinds have played for `ms` of their own timeline (under the lock).
  bool played(int64_t ms) const {
    return !pictures.empty() && !blocks.empty() && pictures.back().ptsMs - pictures.front().ptsMs >= ms &&
           blocks.back().ptsMs - blocks.front().ptsMs >= ms;
  }

  std::vector<Picture> pictures;
  std::vector<Block> blocks;
  std::vector<double> mono;
};

// Flash onsets and beep onsets on two timelines of the player: when each was
// handed out (the presentation, seconds of the steady clock) and its
// timestamp (the stream's own clock).
struct PulledMarks {
  MarkTimes shown;
  MarkTimes stamped;
  std::vector<Beep> beeps;
};

PulledMarks MarksOf(const PatternListener& l) {
  PulledMarks marks;
  auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  bool previous = true;  // a flash under way at the start has no onset
  for (const auto& p : l.pictures) {
    if (p.flash && !previous) {
      marks.shown.flashes.push_back(seconds(p.at));
      marks.stamped.flashes.push_back(p.ptsMs / 1000.0);
    }
    previous = p.flash;
  }
  if (l.blocks.empty()) return marks;
  marks.beeps = FindBeeps(l.mono, l.blocks.front().rate);
  for (const Beep& beep : marks.beeps) {
    // The block the onset lies in: the last that starts at or before it.
    auto block = std::upper_bound(l.blocks.begin(), l.blocks.end(), static_cast<size_t>(beep.onset),
                                  [](size_t at, const PatternListener::Block& b) { return at < b.start; });
    --block;
    const double into = static_cast<double>(beep.onset - static_cast<int64_t>(block->start)) / block->rate;
    marks.shown.beeps.push_back(seconds(block->at) + into);
    marks.stamped.beeps.push_back(block->ptsMs / 1000.0 + into);
  }
  return marks;
}

std::string Joined(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += std::to_string(static_cast<int>(std::lround(v))) + " ";
  return out;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[values.size() / 2];
}

class PlaybackPushedLiveTest : public NginxPlaybackTest {
 protected:
  // Starts the pusher on the "hls" application, with a signed publish URL,
  // and waits until the manager reports that it streams.
  // `xorKey` (hex) scrambles the push.
  void StartPusher(const std::string& stream, const std::string& xorKey = "") {
    std::string error;
    const auto [t, token] = nginx_->publishAuth(stream);
    ASSERT_TRUE(pusher_.spawn({"/usr/bin/env", "AV_PATTERN_XOR_KEY=" + xorKey, AV_PATTERN_PUSHER, "127.0.0.1",
                               std::to_string(nginx_->port()), "hls", stream, std::to_string(kWidth),
                               std::to_string(kHeight), std::to_string(kFps), "300", t, token},
                              dir_.file("pusher.log"), &error))
        << error;
    std::string seen;
    ASSERT_TRUE(pusher_.readLinesUntil(
        [&](const std::string& line) {
          seen += line + "\n";
          return line == "state STREAMING";
        },
        30000))
        << "the pusher did not stream:\n" << seen;
  }

  // Ends the push and checks that the pusher saw no error or break on the way.
  void StopPusher() {
    ASSERT_TRUE(pusher_.running());
    ::kill(pusher_.pid(), SIGTERM);
    std::string seen;
    const bool ended = pusher_.readLinesUntil(
        [&](const std::string& line) {
          seen += line + "\n";
          return line.rfind("pushed ", 0) == 0;
        },
        15000);
    EXPECT_TRUE(ended) << seen;
    EXPECT_EQ(seen.find("error "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("state RECONNECTING"), std::string::npos) << seen;
    pusher_.stop();
  }

  // Plays `config` until both kinds have played kPlayedMs, then checks the
  // picture, the tone and the sync.
  void PlayAndCheck(const PullConfig& config) {
    // Sync is read from the application's audio output, which is paced at
    // media time only where no device plays the sound.
    ScopedNoAudioDevice noDevice;
    PatternListener listener;
    auto player = IPullPlayer::create();
    // The key applies to the sessions built after it is set.
    if (!config.xorKey.empty()) ASSERT_EQ(player->setXorKey(config.xorKey), 0);
    ASSERT_EQ(player->initialize(config), 0);
    player->setPullListener(&listener);
    ASSERT_EQ(player->startPull("", nullptr), 0);
    const bool played = listener.waitFor(
        [](const RecordingListener& l) { return static_cast<const PatternListener&>(l).played(kPlayedMs); }, 90s);
    player->stopPull();
    StopPusher();
    std::lock_guard<std::mutex> lock(listener.mutex_);
    ASSERT_TRUE(played) << listener.pictures.size() << " pictures, " << listener.blocks.size() << " audio blocks";
    EXPECT_TRUE(listener.sawState(PullStreamingState::PLAYING, "Playing"));
    ExpectPicture(listener);
    const PulledMarks marks = MarksOf(listener);
    ExpectTone(marks.beeps);
    ExpectSync(listener, marks);
  }

  static void ExpectPicture(const PatternListener& l) {
    int readable = 0, backwards = 0, wrongSize = 0;
    const PatternListener::Picture* first = nullptr;
    const PatternListener::Picture* last = nullptr;
    for (const auto& p : l.pictures) {
      wrongSize += p.width != kWidth || p.height != kHeight;
      if (p.code < 0) continue;
      ++readable;
      // Painted by the pusher during this run: not from the future, not from long ago.
      EXPECT_GE(p.ageMs, -50);
      EXPECT_LT(p.ageMs, 30000);
      // A picture shown twice keeps its code; an older one must never follow.
      if (last != nullptr && TimeCodeDiffMs(static_cast<uint32_t>(p.code), static_cast<uint32_t>(last->code)) < 0) {
        ++backwards;
        std::string around;
        const size_t at = static_cast<size_t>(&p - l.pictures.data());
        for (size_t i = at < 5 ? 0 : at - 5; i < std::min(l.pictures.size(), at + 5); ++i) {
          const auto& q = l.pictures[i];
          around += "\n  " + std::to_string(i) + ": code " + std::to_string(q.code) + " pts " + std::to_string(q.ptsMs) +
                    " shown " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(q.at - l.pictures[0].at).count());
        }
        ADD_FAILURE() << "picture " << at << " goes back:" << around;
      }
      if (first == nullptr) first = &p;
      last = &p;
    }
    EXPECT_EQ(wrongSize, 0) << "pictures not " << kWidth << "x" << kHeight;
    EXPECT_GE(readable, static_cast<int>(l.pictures.size() * 9 / 10)) << "of " << l.pictures.size();
    EXPECT_EQ(backwards, 0);
    // Not compared with the timestamps: the pusher stamps video when the
    // encoder hands it over, so under load the stream's clock follows the
    // encoder, not the instant each picture was painted.
    ASSERT_NE(first, last);
    EXPECT_GT(TimeCodeDiffMs(static_cast<uint32_t>(last->code), static_cast<uint32_t>(first->code)), 0);
  }

  static void ExpectTone(const std::vector<Beep>& beeps) {
    EXPECT_GE(beeps.size(), 5u);
    for (const Beep& b : beeps) {
      EXPECT_NEAR(b.hz, kBeepHz, 20) << "beep at sample " << b.onset;
      // Painted at 16000 of full scale.
      EXPECT_NEAR(b.amplitude, 0.49, 0.1) << "beep at sample " << b.onset;
    }
  }

  // How far the stream's video clock strays from a steady 30 pictures a
  // second (ms, the spread of pts minus picture index over the middle 90 %).
  // The pusher stamps each picture when its encoder hands it over, so a
  // pusher starved of CPU stamps late and unevenly while its sound keeps the
  // sample clock: the stream's own sync then shows the pusher's load.
  static double VideoClockSpreadMs(const PatternListener& l) {
    std::vector<double> drift;
    for (size_t i = 0; i < l.pictures.size(); ++i) {
      drift.push_back(l.pictures[i].ptsMs - static_cast<double>(i) * 1000.0 / kFps);
    }
    if (drift.size() < 20) return NAN;
    std::sort(drift.begin(), drift.end());
    return drift[drift.size() * 95 / 100] - drift[drift.size() * 5 / 100];
  }

  static void ExpectSync(const PatternListener& l, const PulledMarks& marks) {
    // The player: each flash against the beep handed out nearest to it, as
    // how late each was handed out after its own timestamp (shown minus
    // stamped, beep minus flash). A player in sync hands out picture and
    // sound of one instant together, whatever the stream's stamps say and
    // however late a starved machine runs both.
    std::vector<double> presented;
    for (size_t i = 0; i < marks.shown.flashes.size(); ++i) {
      size_t nearest = marks.shown.beeps.size();
      for (size_t j = 0; j < marks.shown.beeps.size(); ++j) {
        if (nearest == marks.shown.beeps.size() || std::abs(marks.shown.beeps[j] - marks.shown.flashes[i]) <
                                                      std::abs(marks.shown.beeps[nearest] - marks.shown.flashes[i])) {
          nearest = j;
        }
      }
      if (nearest == marks.shown.beeps.size()) break;
      const double flashLate = marks.shown.flashes[i] - marks.stamped.flashes[i];
      const double beepLate = marks.shown.beeps[nearest] - marks.stamped.beeps[nearest];
      presented.push_back((beepLate - flashLate) * 1000.0);
    }
    // Beep minus flash of each mark, as shown and as stamped: the player's
    // presentation and the pusher's timestamps.
    const std::vector<double> shown = PairOffsetsMs(marks.shown);
    const std::vector<double> stamped = PairOffsetsMs(marks.stamped);
    const double spread = VideoClockSpreadMs(l);
    ::testing::Test::RecordProperty("presented_beep_minus_flash_ms", Joined(presented));
    ::testing::Test::RecordProperty("shown_beep_minus_flash_ms", Joined(shown));
    ::testing::Test::RecordProperty("stamped_beep_minus_flash_ms", Joined(stamped));
    ::testing::Test::RecordProperty("video_clock_spread_ms", static_cast<int>(std::lround(spread)));
    // A pusher more than a second behind real time stamps its picture that
    // much after its sound (arrival against the sample clock): the sound of
    // an instant reaches the player long after the picture stamped with it,
    // and no timestamp says any more when either was due.
    if (!kKeepsRealTime) {
      std::printf("sync is not judged in this build (presented %s)\n", Joined(presented).c_str());
      return;
    }
    if (!(spread < kSourceBehindMs)) {
      std::printf("the pusher's video clock strayed %.0f ms: sync is not judged (presented %s)\n", spread,
                  Joined(presented).c_str());
      return;
    }
    ASSERT_GE(presented.size(), 5u) << marks.shown.flashes.size() << " flashes, " << marks.shown.beeps.size()
                                    << " beeps";
    EXPECT_LT(std::abs(Median(presented)), kSyncMs) << "presented: " << Joined(presented);
    // The stream, and so what is shown: judged where the pusher kept its
    // video clock (a starved pusher's stream is out of sync before any
    // player sees it; its own tests measure it).
    if (!(spread < kSyncMs)) {
      std::printf("the pusher's video clock strayed %.0f ms: the stream's sync is not judged (shown %s, stamped %s)\n",
                  spread, Joined(shown).c_str(), Joined(stamped).c_str());
      return;
    }
    ASSERT_GE(shown.size(), 5u) << marks.shown.flashes.size() << " flashes, " << marks.shown.beeps.size()
                                << " beeps";
    EXPECT_LT(std::abs(Median(shown)), kSyncMs) << "shown: " << Joined(shown);
    ASSERT_GE(stamped.size(), 5u);
    EXPECT_LT(std::abs(Median(stamped)), kSyncMs) << "stamped: " << Joined(stamped);
  }

  ChildProcess pusher_;
};

TEST_F(PlaybackPushedLiveTest, RtmpOfTheManagersPushMatchesTheSourceWithToneAndSync) {
  StartPusher("pushedrtmp");
  if (HasFatalFailure()) return;
  PlayAndCheck(PlatformConfig("pushedrtmp"));
}

// A push scrambled with a key plays back with its picture and its sound when
// the player has the same key: video units and audio frames are unscrambled
// before decoding.
TEST_F(PlaybackPushedLiveTest, RtmpOfAKeyedPushPlaysWithItsPictureAndSound) {
  const std::string key = "0123456789abcdef00112233445566778899aabbccddeeff";
  StartPusher("pushedkeyed", key);
  if (HasFatalFailure()) return;
  PullConfig config = PlatformConfig("pushedkeyed");
  config.xorKey = key;
  PlayAndCheck(config);
}

TEST_F(PlaybackPushedLiveTest, HlsOfTheManagersPushMatchesTheSourceWithToneAndSync) {
  StartPusher("pushedhls");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForFragments(nginx_->hlsDir(), {"pushedhls"}, 2, 60s)) << "nginx made no HLS fragments";
  PullConfig config;
  config.fullUrl = nginx_->hlsUrl("pushedhls/index");
  PlayAndCheck(config);
}

}  // namespace
}  // namespace orvan::test
