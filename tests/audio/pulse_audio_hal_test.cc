#include "platform/linux/pulse_audio_hal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using test::PulseServer;
using test::WaitUntil;

class PulseAudioHalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    hal_ = CreatePulseAudioHal(server_.address());
  }

  const AudioHalDevice* find(const std::vector<AudioHalDevice>& list, bool input,
                             const std::string& id) {
    for (const auto& d : list) {
      if (d.input == input && d.id == id) return &d;
    }
    return nullptr;
  }

  PulseServer server_{{
      "load-module module-null-sink sink_name=spk_a rate=48000 sink_properties=device.description=SpeakerA",
      "load-module module-null-sink sink_name=spk_b rate=48000 sink_properties=device.description=SpeakerB",
      "load-module module-null-source source_name=mic_a rate=48000 description=MicA",
      "set-default-sink spk_a",
      "set-default-source mic_a",
  }};
  std::unique_ptr<IAudioHal> hal_;
};

TEST_F(PulseAudioHalTest, ListsDevicesWithNamesMonitorsAndDefaultsAsTheServerDoes) {
  std::vector<AudioHalDevice> list;
  ASSERT_EQ(hal_->listDevices(list), AudioHalStatus::kOk);
  const AudioHalDevice* spk = find(list, false, "spk_a");
  ASSERT_NE(spk, nullptr);
  EXPECT_EQ(spk->name, "SpeakerA");
  EXPECT_EQ(spk->monitorSource, "spk_a.monitor");
  EXPECT_EQ(spk->nativeFormat, (AudioStreamFormat{48000, 2}));
  EXPECT_TRUE(spk->present);
  const AudioHalDevice* monitor = find(list, true, "spk_a.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->monitorOf, "spk_a");
  const AudioHalDevice* mic = find(list, true, "mic_a");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->name, "MicA");
  EXPECT_TRUE(mic->monitorOf.empty());

  std::string id;
  ASSERT_EQ(hal_->defaultDevice(false, id), AudioHalStatus::kOk);
  EXPECT_EQ(id, server_.pactlText("get-default-sink"));
  ASSERT_EQ(hal_->defaultDevice(true, id), AudioHalStatus::kOk);
  EXPECT_EQ(id, server_.pactlText("get-default-source"));
}

TEST_F(PulseAudioHalTest, VolumeAndMuteMatchWhatPactlSet) {
  ASSERT_EQ(server_.pactl("set-sink-volume spk_b 40%"), 0);
  ASSERT_EQ(server_.pactl("set-source-mute mic_a 1"), 0);
  float volume = -1;
  ASSERT_EQ(hal_->volume(false, "spk_b", volume), AudioHalStatus::kOk);
  EXPECT_NEAR(volume, 0.40f, 0.005f);
  bool muted = false;
  ASSERT_EQ(hal_->muted(true, "mic_a", muted), AudioHalStatus::kOk);
  EXPECT_TRUE(muted);
  ASSERT_EQ(hal_->muted(true, "", muted), AudioHalStatus::kOk) << "empty id: the default source";
  EXPECT_TRUE(muted);
  EXPECT_EQ(hal_->volume(false, "no_such_sink", volume), AudioHalStatus::kNotFound);
  EXPECT_EQ(hal_->volume(true, "spk_b", volume), AudioHalStatus::kNotFound) << "a sink is no input";
}

TEST_F(PulseAudioHalTest, WatchReportsDeviceAndDefaultChanges) {
  std::atomic<int> changes{0};
  auto watch = hal_->watch([&] { ++changes; });
  ASSERT_TRUE(watch);
  const auto step = [&](const std::string& what, const std::function<int()>& action) {
    const int before = changes.load();
    ASSERT_EQ(action(), 0) << what;
    EXPECT_TRUE(WaitUntil([&] { return changes.load() > before; })) << what;
  };
  step("load", [&] { return test::LoadNullSink(server_, "spk_c", "SpeakerC") >= 0 ? 0 : 1; });
  step("rename", [&] { return server_.pacmd("update-sink-proplist spk_c device.description=Renamed"); });
  step("default", [&] { return server_.pactl("set-default-sink spk_b"); });
  std::vector<AudioHalDevice> list;
  ASSERT_EQ(hal_->listDevices(list), AudioHalStatus::kOk);
  ASSERT_NE(find(list, false, "spk_c"), nullptr);
  EXPECT_EQ(find(list, false, "spk_c")->name, "Renamed");
}

// Goertzel power of `frequency` relative to the signal's power.
double ToneShare(const std::vector<int16_t>& mono, double frequency, double rate) {
  const double w = 2 * M_PI * frequency / rate;
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t v : mono) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return energy > 0 ? power / (energy * mono.size() / 2) : 0;
}

TEST_F(PulseAudioHalTest, ToneWrittenToASinkArrivesOnItsMonitor) {
  double phase = 0;
  AudioPlaybackHandlers play;
  play.onRender = [&](int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t) {
    for (int32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(std::sin(phase) * 16000);
      for (int32_t c = 0; c < f.channels; ++c) pcm[i * f.channels + c] = v;
      phase += 2 * M_PI * 440 / f.sampleRate;
    }
    return frames;
  };
  std::mutex lock;
  std::vector<int16_t> heard;
  AudioCaptureHandlers record;
  record.onData = [&](const int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t) {
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < frames; ++i) heard.push_back(pcm[i * f.channels]);
  };
  AudioHalStatus status;
  auto capture = hal_->openCapture("spk_b.monitor", {48000, 1}, record, &status);
  ASSERT_EQ(status, AudioHalStatus::kOk);
  auto playback = hal_->openPlayback("spk_b", {48000, 2}, play, &status);
  ASSERT_EQ(status, AudioHalStatus::kOk);
  EXPECT_EQ(playback->deviceId(), "spk_b");
  ASSERT_EQ(capture->start(), AudioHalStatus::kOk);
  ASSERT_EQ(playback->start(), AudioHalStatus::kOk);
  // The cleanest 0.1 s of the last half second: a loaded machine may let the
  // player run dry now and then, which breaks up a longer window. The first
  // fragments are silence, so the wait is for such a window itself.
  double best440 = 0, its880 = 1;
  auto cleanestWindow = [&] {
    best440 = 0;
    its880 = 1;
    if (heard.size() <= 48000) return;
    for (size_t end = heard.size(); end >= heard.size() - 24000 + 4800; end -= 2400) {
      const std::vector<int16_t> window(heard.begin() + static_cast<long>(end - 4800),
                                        heard.begin() + static_cast<long>(end));
      const double share = ToneShare(window, 440, 48000);
      if (share > best440) {
        best440 = share;
        its880 = ToneShare(window, 880, 48000);
      }
    }
  };
  const bool clean = WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    cleanestWindow();
    return best440 > 0.9;
  });
  capture->stop();
  playback->stop();
  EXPECT_TRUE(clean) << "no 0.1 s window of the last half second was 90 % tone";
  EXPECT_GT(best440, 0.9);
  EXPECT_LT(its880, 0.05);
}

TEST_F(PulseAudioHalTest, RemovingTheDeviceEndsANamedStreamAndUnknownDevicesAreNotFound) {
  const int module = test::LoadNullSink(server_, "spk_gone", "Gone");
  ASSERT_GE(module, 0);
  std::atomic<int> failures{0};
  std::atomic<AudioHalStatus> reason{AudioHalStatus::kOk};
  AudioPlaybackHandlers play;
  play.onRender = [](int16_t*, int32_t frames, const AudioStreamFormat&, int64_t) { return frames; };
  play.onFailed = [&](AudioHalStatus s) {
    reason = s;
    ++failures;
  };
  AudioHalStatus status;
  auto stream = hal_->openPlayback("spk_gone", {48000, 2}, play, &status);
  ASSERT_EQ(status, AudioHalStatus::kOk);
  ASSERT_EQ(stream->start(), AudioHalStatus::kOk);
  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(module)), 0);
  ASSERT_TRUE(WaitUntil([&] { return failures.load() == 1; }));
  EXPECT_EQ(reason.load(), AudioHalStatus::kNotFound);

  EXPECT_EQ(hal_->openCapture("no_such_source", {48000, 1}, {}, &status), nullptr);
  EXPECT_EQ(status, AudioHalStatus::kNotFound);
}

TEST(PulseAudioHalWithoutServer, EveryRequestFailsCleanly) {
  auto hal = CreatePulseAudioHal("unix:/nonexistent/orvan-test/native");
  std::vector<AudioHalDevice> list;
  std::string id;
  EXPECT_EQ(hal->listDevices(list), AudioHalStatus::kFailed);
  EXPECT_EQ(hal->defaultDevice(false, id), AudioHalStatus::kFailed);
  EXPECT_EQ(hal->watch([] {}), nullptr);
  AudioHalStatus status;
  EXPECT_EQ(hal->openPlayback("", {48000, 2}, {}, &status), nullptr);
  EXPECT_EQ(status, AudioHalStatus::kFailed);
}

// A click written to a sink every 0.2 s, captured from its monitor: when
// the playback stream said each click would be heard and when the capture
// stream said it was captured. Once, after `stallAfterFrames` frames, the
// render handler holds its thread for `stallMs`, longer than the playback
// queue lasts: the device plays silence through the gap, the places it
// passed are skipped and nothing written after is lost.
struct ClickTimes {
  std::vector<int64_t> playNs, heardNs;
  int64_t stallEndNs = 0;  // when the held render handler returned
};

ClickTimes PlayClicks(IAudioHal& hal, size_t clicks, int64_t stallAfterFrames = -1, int stallMs = 0) {
  constexpr int64_t kClickEveryFrames = 48000 / 5;
  std::mutex lock;
  ClickTimes times;
  int64_t written = 0;
  AudioPlaybackHandlers play;
  play.onRender = [&](int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t playTimeNs) {
    if (stallAfterFrames >= 0 && written >= stallAfterFrames) {
      stallAfterFrames = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      std::lock_guard<std::mutex> guard(lock);
      times.stallEndNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
      return 0;  // this call's play time was told before the stall
    }
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < frames; ++i, ++written) {
      const bool click = written % kClickEveryFrames == 0 && written > 0;
      for (int32_t c = 0; c < f.channels; ++c) pcm[i * f.channels + c] = click ? 20000 : 0;
      if (click) times.playNs.push_back(playTimeNs != 0 ? playTimeNs + int64_t{i} * 1'000'000'000 / f.sampleRate : 0);
    }
    return frames;
  };
  AudioCaptureHandlers record;
  record.onData = [&](const int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t capturedNs) {
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < frames; ++i) {
      if (pcm[i * f.channels] > 10000) times.heardNs.push_back(capturedNs + int64_t{i} * 1'000'000'000 / f.sampleRate);
    }
  };
  AudioHalStatus status;
  auto capture = hal.openCapture("spk_b.monitor", {48000, 1}, record, &status);
  EXPECT_EQ(status, AudioHalStatus::kOk);
  auto playback = hal.openPlayback("spk_b", {48000, 2}, play, &status);
  EXPECT_EQ(status, AudioHalStatus::kOk);
  if (capture == nullptr || playback == nullptr) return {};
  EXPECT_EQ(capture->start(), AudioHalStatus::kOk);
  EXPECT_EQ(playback->start(), AudioHalStatus::kOk);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return times.heardNs.size() >= clicks;
  }));
  capture->stop();
  playback->stop();
  std::lock_guard<std::mutex> guard(lock);
  return times;
}

// Heard minus play time of each click from click `from` on that has a play
// time within [fromNs, toNs) and was heard, sorted. A click is paired with
// the heard click nearest its play time, within half the clicks' spacing:
// one written too late for its place is dropped by the server and heard
// nowhere near.
std::vector<int64_t> ClickOffsets(const ClickTimes& times, size_t from, int64_t fromNs = 1,
                                  int64_t toNs = INT64_MAX) {
  constexpr int64_t kHalfSpacingNs = 100'000'000;
  std::vector<int64_t> offsets;
  for (size_t k = from; k < times.playNs.size(); ++k) {
    const int64_t play = times.playNs[k];
    if (play < fromNs || play >= toNs) continue;
    const auto after = std::lower_bound(times.heardNs.begin(), times.heardNs.end(), play);
    int64_t nearest = INT64_MAX;
    if (after != times.heardNs.end()) nearest = *after - play;
    if (after != times.heardNs.begin() && play - *(after - 1) < std::llabs(nearest)) nearest = *(after - 1) - play;
    if (std::llabs(nearest) < kHalfSpacingNs) offsets.push_back(nearest);
  }
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

constexpr int64_t kMaxClickOffsetNs = 5'000'000;

// Both streams say when audio is heard and when it was captured, on the
// same clock: a click written to a sink is captured from its monitor at the
// time the playback stream said it would be heard.
TEST_F(PulseAudioHalTest, PlayAndCaptureTimesAgreeOnWhenAClickIsHeard) {
  // The first second is left out: while the streams start, the server
  // settles the device's latency and the first timings are stale.
  constexpr size_t kSettlingClicks = 6;
  const std::vector<int64_t> offsets = ClickOffsets(PlayClicks(*hal_, kSettlingClicks + 20), kSettlingClicks);
  ASSERT_GE(offsets.size(), 10u);
  const int64_t median = offsets[offsets.size() / 2];
  std::printf("click heard minus its play time: median %.3f ms, %.3f to %.3f ms\n", median / 1e6,
              offsets.front() / 1e6, offsets.back() / 1e6);
  EXPECT_LT(std::llabs(median), kMaxClickOffsetNs);
}

// A player that ran dry resumes at the place the device has reached: the
// clicks after the gap are heard at their play times, and none is lost but
// one in the last fragment the player wrote too late.
TEST_F(PulseAudioHalTest, PlayTimesFollowTheGapWhenThePlayerRanDry) {
  constexpr int64_t kStallAfterFrames = 48000 * 3 / 2;
  constexpr int kStallMs = 150;
  const ClickTimes times = PlayClicks(*hal_, 16, kStallAfterFrames, kStallMs);
  ASSERT_NE(times.stallEndNs, 0);
  // The clicks heard within a second after the stall: timings read before
  // it would still place them then.
  const std::vector<int64_t> soon =
      ClickOffsets(times, 0, times.stallEndNs, times.stallEndNs + 1'000'000'000);
  const auto played = std::count_if(times.playNs.begin(), times.playNs.end(), [&](int64_t t) {
    return t >= times.stallEndNs && t < times.stallEndNs + 1'000'000'000;
  });
  EXPECT_GE(static_cast<long>(soon.size()), static_cast<long>(played) - 1);
  ASSERT_GE(soon.size(), 3u);
  const int64_t median = soon[soon.size() / 2];
  std::printf("within a second of a %d ms stall, click heard minus its play time: median %.3f ms, %.3f to %.3f ms\n",
              kStallMs, median / 1e6, soon.front() / 1e6, soon.back() / 1e6);
  EXPECT_LT(std::llabs(median), kMaxClickOffsetNs);
}

}  // namespace
}  // namespace orvan::internal
