// Live playback from a real nginx with the RTMP module: RTMP and HLS of a
// stream published by the ffmpeg tool, matched by the painted frame numbers,
// the tone, and A/V sync; streams of one kind, or whose audio comes long
// before the first picture, play each kind; a stream that stops makes the
// player reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "streaming/playback/nginx_playback_test.h"
#include "streaming/playback/playback_audio_server.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/throttling_proxy.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

class PlaybackLiveTest : public NginxPlaybackTest {
 protected:
  void SetUp() override {
    NginxPlaybackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(MakeTestFile(dir_.file("source.flv"), 4.0), "");
  }
  // Publishes the source file in a loop, in real time, to `url`.
  void Publish(ChildProcess& process, const std::string& url) {
    std::string error;
    ASSERT_TRUE(process.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                               dir_.file("source.flv"), "-c", "copy", "-f", "flv", url},
                              dir_.file("publisher.log"), &error))
        << error;
  }
};

// Median of (wall - pts) of video frames minus that of audio frames: how far
// video is shown after or before the sound that belongs to it.
double AvOffsetMs(const RecordingListener& l) {
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
  };
  std::vector<double> video, audio;
  for (const auto& f : l.frames)
    video.push_back(std::chrono::duration<double, std::milli>(f.at.time_since_epoch()).count() - f.ptsMs);
  for (const auto& a : l.audio)
    audio.push_back(std::chrono::duration<double, std::milli>(a.at.time_since_epoch()).count() - a.ptsMs);
  if (getenv("ORVAN_TEST_LOG") != nullptr && !l.frames.empty() && !l.audio.empty())
    printf("video first pts %lld n=%zu, audio first pts %lld n=%zu, medians %.1f %.1f\n", (long long)l.frames.front().ptsMs,
           l.frames.size(), (long long)l.audio.front().ptsMs, l.audio.size(), median(video), median(audio));
  return median(video) - median(audio);
}

void ExpectLiveFrames(const RecordingListener& l) {
  int readable = 0, backwards = 0, previous = -1;
  for (const auto& f : l.frames) {
    if (f.number < 0) continue;
    ++readable;
    // The published file loops: numbers restart at 0 every 100 frames.
    if (previous >= 0 && f.number < previous && previous - f.number < 90) ++backwards;
    previous = f.number;
  }
  EXPECT_GT(readable, 40);
  EXPECT_EQ(backwards, 0);
  double tone = 0;
  for (const auto& a : l.audio) tone = std::max(tone, a.toneAmplitude);
  EXPECT_NEAR(tone, 0.125, 0.05);
}

TEST_F(PlaybackLiveTest, RtmpLiveMatchesTheSourceWithToneAndSync) {
  // Sync is read from the application's audio output, which is paced at
  // media time only where no device plays the sound.
  ScopedNoAudioDevice noDevice;
  ChildProcess publisher;
  Publish(publisher, nginx_->publishUrl("hls", "rtmplive"));
  std::this_thread::sleep_for(1500ms);
  RecordingListener listener;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(PlatformConfig("rtmplive")), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 100; }, 20s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  ExpectLiveFrames(listener);
  EXPECT_LT(std::abs(AvOffsetMs(listener)), 40.0);
  EXPECT_TRUE(listener.sawState(PullStreamingState::PLAYING, "Playing"));
}

// RTMP streams without one kind at the start: video only, audio only, and a
// stream whose first key frame comes seconds after its audio (the server
// passes audio at once and video from the next key frame; the source has
// one key frame per 8 s loop). Every kind the stream carries plays.
TEST_F(PlaybackLiveTest, RtmpStreamsOfOneKindOrWithAudioLongBeforeVideoPlayEachKind) {
  ASSERT_EQ(MakeTestFile(dir_.file("one_gop.flv"), 8.0, false, 1000), "");
  struct Case {
    const char* name;
    const char* file;
    const char* drop;  // ffmpeg option leaving one kind out, or nullptr
    bool video, audio;
  };
  const Case cases[] = {{"videoonly", "source.flv", "-an", true, false},
                        {"audioonly", "source.flv", "-vn", false, true},
                        {"audiofirst", "one_gop.flv", nullptr, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop",
                                     "-1", "-i", dir_.file(c.file), "-c", "copy"};
    if (c.drop != nullptr) args.push_back(c.drop);
    args.insert(args.end(),
                {"-f", "flv", nginx_->publishUrl("keyframe", c.name)});
    ChildProcess publisher;
    std::string error;
    ASSERT_TRUE(publisher.spawn(args, dir_.file(std::string(c.name) + ".log"), &error)) << error;
    std::this_thread::sleep_for(1500ms);
    RecordingListener listener;
    auto player = IPullPlayer::create();
    ASSERT_EQ(player->initialize(PlatformConfig(c.name, "keyframe")), 0);
    player->setPullListener(&listener);
    ASSERT_EQ(player->startPull("", nullptr), 0);
    const bool played = listener.waitFor(
        [&](auto& l) { return (!c.video || l.frames.size() > 50) && (!c.audio || l.audio.size() > 50); }, 25s);
    player->stopPull();
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_TRUE(played) << listener.frames.size() << " frames, " << listener.audio.size() << " audio blocks";
    if (c.video) {
      const auto readable = std::count_if(listener.frames.begin(), listener.frames.end(),
                                          [](const SeenFrame& f) { return f.number >= 0; });
      EXPECT_GT(readable, 40);
    } else {
      EXPECT_TRUE(listener.frames.empty());
    }
    if (c.audio) {
      double tone = 0;
      for (const auto& a : listener.audio) tone = std::max(tone, a.toneAmplitude);
      EXPECT_NEAR(tone, 0.125, 0.05);
    } else {
      EXPECT_TRUE(listener.audio.empty());
    }
  }
}

TEST_F(PlaybackLiveTest, HlsLiveMatchesTheSource) {
  // Sync is read from the application's audio output, which is paced at
  // media time only where no device plays the sound.
  ScopedNoAudioDevice noDevice;
  ChildProcess publisher;
  Publish(publisher, nginx_->publishUrl("hls", "hlslive"));
  ASSERT_TRUE(WaitForFragments(nginx_->hlsDir(), {"hlslive"}, 2, 60s)) << "the publisher made no HLS fragments";
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = nginx_->hlsUrl("hlslive/index");
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 75; }, 30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  ExpectLiveFrames(listener);
  EXPECT_LT(std::abs(AvOffsetMs(listener)), 40.0);
}

TEST_F(PlaybackLiveTest, HlsVariantsAreListedAndSwitchedOnRequest) {
  ChildProcess low, mid, hi;
  Publish(low, nginx_->publishUrl("hls", "abr_low"));
  Publish(mid, nginx_->publishUrl("hls", "abr_mid"));
  Publish(hi, nginx_->publishUrl("hls", "abr_hi"));
  ASSERT_TRUE(WaitForFragments(nginx_->hlsDir(), {"abr_low", "abr_mid", "abr_hi"}, 2, 60s))
      << "the publishers made no HLS fragments";
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = nginx_->hlsUrl("abr");
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 25; }, 30s));
  const std::vector<HlsQuality> qualities = player->hlsQualities();
  ASSERT_EQ(qualities.size(), 3u);
  std::vector<int64_t> bandwidths;
  for (const auto& q : qualities) bandwidths.push_back(q.bandwidthBps);
  std::sort(bandwidths.begin(), bandwidths.end());
  EXPECT_EQ(bandwidths, (std::vector<int64_t>{400000, 900000, 1800000}));
  // Fixing the variant being played turns the bandwidth choice off.
  ASSERT_EQ(player->selectHlsQuality(player->hlsQualityStatus().requestedQualityId), 0);
  const HlsQualityStatus before = player->hlsQualityStatus();
  int target = -1;
  for (const auto& q : qualities)
    if (q.qualityId != before.currentQualityId) target = q.qualityId;
  ASSERT_EQ(player->selectHlsQuality(target), 0);
  EXPECT_EQ(player->selectHlsQuality(12345), 1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  HlsQualityStatus status;
  do {
    std::this_thread::sleep_for(100ms);
    status = player->hlsQualityStatus();
  } while (status.state == 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.state, 2);
  EXPECT_EQ(status.currentQualityId, target);
  EXPECT_EQ(status.generation, before.generation + 1);
  const size_t shown = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return listener.frames.size();
  }();
  ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > shown + 25; }, 10s)) << "plays on";
  player->stopPull();
}

TEST_F(PlaybackLiveTest, LiveStreamThatStopsReconnectsThenFails) {
  auto publisher = std::make_unique<ChildProcess>();
  Publish(*publisher, nginx_->publishUrl("hls", "dropping"));
  std::this_thread::sleep_for(1500ms);
  RecordingListener listener;
  PullConfig config = PlatformConfig("dropping");
  config.connectTimeoutMs = 2000;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setReconnectPolicy(1, 3000);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 10; }, 20s));
  publisher->stop();
  EXPECT_TRUE(listener.waitFor(
      [](auto& l) { return l.sawState(PullStreamingState::RECONNECTING, "Reconnecting (attempt 1)"); }, 15s));
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawState(PullStreamingState::FAILED, "Max retries exceeded"); },
                               30s));
  player->stopPull();
}

}  // namespace
}  // namespace orvan::test

namespace orvan::test {
namespace {

TEST_F(PlaybackLiveTest, StarvedStreamBuffersStallsAndRecoversWhenTheLimitIsLifted) {
  // Catching up plays the sound faster on the output device, whose clock
  // paces the picture: the test needs that device.
  if (PlaybackAudioServer() == nullptr) GTEST_SKIP() << "no audio server (pulseaudio is not installed)";
  LogCapture log;
  ChildProcess publisher;
  Publish(publisher, nginx_->publishUrl("hls", "starved"));
  std::this_thread::sleep_for(1500ms);
  ThrottlingProxy proxy(nginx_->port());
  RecordingListener listener;
  PullConfig config = PlatformConfig("starved");
  config.port = proxy.port();
  config.connectTimeoutMs = 30000;  // the starved read is not a disconnect here
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 50; }, 20s));
  proxy.setDownstreamKbps(-1);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("buffering 1"); }, 10s));
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("stall 1 no decoded video frame for 3s"); }, 15s));
  const size_t starvedAt = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return listener.frames.size();
  }();
  std::this_thread::sleep_for(2s);
  proxy.setDownstreamKbps(0);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("buffering 0"); }, 15s));
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("stall 0 decoded video frames for 2s"); }, 15s));
  EXPECT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > starvedAt + 50; }, 15s));
  // A backlog beyond the catch-up threshold is played faster until it is
  // back within the target.
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("catch-start"); }, 10s));
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("catch-end"); }, 30s));
  const std::vector<std::string> catching = log.matching(": 追帧 ");
  std::string trail;
  for (const std::string& line : catching) trail += line;
  EXPECT_TRUE(log.contains(": 追帧 end (caught up)")) << trail;
  EXPECT_GE(player->getStats().bufferingCount, 1);
}

}  // namespace
}  // namespace orvan::test

namespace orvan::test {
namespace {

// What waits beyond 10 s of a live stream is reported once (9001) and played
// on, never cut mid-GOP: the pictures after it follow on without a jump.
TEST_F(PlaybackLiveTest, ABacklogBeyondTenSecondsIsReportedOnceAndPlayedOn) {
  ChildProcess publisher;
  Publish(publisher, nginx_->publishUrl("hls", "backlog"));
  std::this_thread::sleep_for(1500ms);
  ThrottlingProxy proxy(nginx_->port());
  RecordingListener listener;
  PullConfig config = PlatformConfig("backlog");
  config.port = proxy.port();
  config.connectTimeoutMs = 60000;  // the starved read is not a disconnect here
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 25; }, 20s));
  proxy.setDownstreamKbps(-1);
  std::this_thread::sleep_for(12s);
  size_t at;
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    at = listener.frames.size();
  }
  proxy.setDownstreamKbps(0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("error 9001 buffer delay >10s, reload required"); }, 20s));
  ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > at + 100; }, 15s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  int64_t longestStep = 0;
  for (size_t i = at + 1; i < listener.frames.size(); ++i)
    longestStep = std::max(longestStep, listener.frames[i].ptsMs - listener.frames[i - 1].ptsMs);
  EXPECT_LT(longestStep, 1000) << "the backlog was dropped";
  EXPECT_EQ(std::count_if(listener.events.begin(), listener.events.end(),
                          [](const std::string& e) { return e.rfind("error 9001", 0) == 0; }),
            1);
}

TEST_F(PlaybackLiveTest, DeadHttpConnectionIsReopenedAndResumesWhereItStood) {
  // 1.6 Mbit/s, so the reader's buffers hold only seconds of it.
  ASSERT_EQ(MakeThreeVariantFiles(dir_.path(), 40), "");
  ASSERT_EQ(std::rename(dir_.file("hi.flv").c_str(), (nginx_->hlsDir() + "/clip.flv").c_str()), 0);
  ThrottlingProxy link(nginx_->httpPort());
  RecordingListener listener;
  PullConfig config;
  config.fullUrl = "http://127.0.0.1:" + std::to_string(link.port()) + "/hls/clip.flv";
  config.connectTimeoutMs = 60000;  // a read that waits is not a failure here: the byte window decides
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.frames.size() > 75; }, 30s));
  link.setDownstreamKbps(-1);
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("buffering 1"); }, 30s));
  // Under 16 KB in 10 s while the picture waits: reopened at once.
  EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("reconnect 1 1 6"); }, 30s));
  const int shownBefore = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    int last = -1;
    for (const auto& f : listener.frames) last = std::max(last, f.number);
    return last;
  }();
  const size_t framesBefore = [&] {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    return listener.frames.size();
  }();
  link.setDownstreamKbps(0);
  ASSERT_TRUE(listener.waitFor([&](auto& l) { return l.frames.size() > framesBefore + 25; }, 30s));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  const int resumedAt = listener.frames[framesBefore].number;
  // Resumed at the key frame at or before where it stood (one a second), not from the start.
  EXPECT_GE(resumedAt, shownBefore - 30) << "shown up to " << shownBefore;
  EXPECT_LE(resumedAt, shownBefore + 5) << "shown up to " << shownBefore;
  EXPECT_TRUE(listener.sawState(PullStreamingState::RECONNECTING, "Reconnecting (1/6)"));
}

}  // namespace
}  // namespace orvan::test
