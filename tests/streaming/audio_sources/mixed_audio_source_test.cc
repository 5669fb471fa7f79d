// The mixed source: its mixer and jitter buffer as pure rules, its pacing
// modes on the scripted sound server, and the mix of a real microphone and
// real system audio on a private PulseAudio server (two tones told apart by
// frequency).
#include "streaming/audio_sources/mixed_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_test_devices.h"
#include "platform/fake_audio_hal.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/monitor_recorder.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr double kFullScale = 32767.0;

// ---- Pure rules.

TEST(SmoothAudioMixer, GainsAreNormalisedSoTheSumNeverExceedsUnity) {
  struct Case {
    float mic, loop, master;
    int16_t expected;  // mic 10000 and system audio 20000, once the ramps settled
  };
  const Case cases[] = {
      {1.0f, 1.0f, 1.0f, 15000},  // each source halved
      {0.3f, 0.3f, 1.0f, 9000},   // below unity: as they are
      {1.0f, 0.0f, 1.0f, 10000},
      {0.0f, 1.0f, 0.5f, 10000},
      {0.5f, 1.0f, 0.5f, 8333},   // 0.5 / 1.5 x (5000 + 20000), truncated
      {1.0f, 1.0f, 0.0f, 0},      // muted
      {2.0f, -1.0f, 3.0f, 10000}, // targets clamped to [0, 1]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mic << "/" << c.loop << "/" << c.master);
    SmoothAudioMixer mixer;
    mixer.reset();
    const std::vector<int16_t> mic(2 * 2000, 10000), loop(2 * 2000, 20000);
    std::vector<int16_t> out(2 * 2000);
    mixer.process(mic.data(), loop.data(), out.data(), 2000, 2, kRate, c.mic, c.loop, c.master);
    EXPECT_EQ(out.back(), c.expected);
  }
}

TEST(SmoothAudioMixer, GainRampsFromZeroToOneIn20Milliseconds) {
  SmoothAudioMixer mixer;
  mixer.reset();
  const std::vector<int16_t> mic(1000, 9600);
  std::vector<int16_t> out(1000);
  mixer.process(mic.data(), nullptr, out.data(), 1000, 1, kRate, 1.0f, 0.0f, 1.0f);
  // 960 frames of ramp at 48 kHz: frame k plays at (k + 1) / 960.
  for (int k = 0; k < 1000; ++k) {
    EXPECT_NEAR(out[k], std::min(k + 1, 960) * 10, 1) << k;
  }
  EXPECT_EQ(mixer.microphoneGain(), 1.0f);
  // The gains carry over to the next chunk: going down ramps as well.
  mixer.process(mic.data(), nullptr, out.data(), 480, 1, kRate, 0.0f, 0.0f, 1.0f);
  EXPECT_NEAR(out[479], 9600 * 0.5, 20);
}

TEST(MixAudioBuffer, OverflowTrimsToAQuarterSecondOfWholeFrames) {
  MixAudioBuffer buffer;
  buffer.configure(2, kRate);
  const std::vector<int16_t> block(48001, 7);
  buffer.push(block.data(), 47000, 1);
  EXPECT_EQ(buffer.overflows(), 0u);
  buffer.push(block.data(), 1001, 2);  // 48001 > half a second: trimmed
  EXPECT_EQ(buffer.overflows(), 1u);
  EXPECT_EQ(buffer.droppedSamples(), 24000u);  // 24001 rounded down to whole frames
  EXPECT_EQ(buffer.available(), 24001u);
  EXPECT_EQ(buffer.pushedSamples(), 48001u);
  std::vector<int16_t> out(30000, -1);
  EXPECT_EQ(buffer.pop(out.data(), out.size()), 24001u);
  EXPECT_EQ(out[24000], 7);
  EXPECT_EQ(out[24001], 0);  // the rest is silence
  EXPECT_EQ(buffer.available(), 0u);
}

// What the mix takes out carries when it was captured: the time of the push
// it came from, plus the frames before it in that push; a push without a
// time extends the one before it, and trimmed audio takes its time along.
TEST(MixAudioBuffer, KnowsWhenItsOldestFrameWasCaptured) {
  constexpr int64_t kMs = 1'000'000;
  MixAudioBuffer buffer;
  buffer.configure(2, kRate);
  EXPECT_EQ(buffer.frontTimestampNs(), 0);  // empty
  const std::vector<int16_t> tenMs(960, 1);
  buffer.push(tenMs.data(), 960, 100 * kMs);
  buffer.push(tenMs.data(), 960, 0);  // no time: follows the first
  buffer.push(tenMs.data(), 960, 125 * kMs);  // 5 ms late
  struct Step {
    size_t pop;  // samples taken before asking
    int64_t front;
  };
  const Step steps[] = {{0, 100 * kMs}, {480, 105 * kMs}, {960, 115 * kMs}, {480, 125 * kMs}, {480, 130 * kMs}};
  std::vector<int16_t> out(960);
  for (const Step& s : steps) {
    buffer.pop(out.data(), s.pop);
    EXPECT_EQ(buffer.frontTimestampNs(), s.front) << "after " << s.pop;
  }
  buffer.pop(out.data(), 480);
  EXPECT_EQ(buffer.frontTimestampNs(), 0);  // empty again
  // Half a second overflows: what is kept still knows its time.
  const std::vector<int16_t> second(96000, 2);
  buffer.push(second.data(), second.size(), 1000 * kMs);
  EXPECT_EQ(buffer.overflows(), 1u);
  EXPECT_EQ(buffer.frontTimestampNs(), 1750 * kMs);
}

// ---- On the scripted sound server.

// A source configuration of `type` on `microphone` (empty: the default input).
AudioSourceConfig Config(AudioSourceType type, const std::string& microphone = "",
                         bool echoCancellation = false) {
  AudioSourceConfig config;
  config.type = type;
  config.deviceId = microphone;
  config.echoCancellation = echoCancellation;
  return config;
}

// An output device with its monitor source named as PulseAudio names it.
AudioHalDevice OutputWithMonitor(const std::string& id) {
  AudioHalDevice d = TestAudioDevice(id, false);
  d.monitorSource = id + ".monitor";
  return d;
}

// Chunks as they leave the source.
class ChunkLog {
 public:
  IAudioSource::FrameCallback callback() {
    return [this](const AudioFrame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(f.frames);
      timestamps_.push_back(f.timestampNs);
      for (int i = 0; i < f.frames; ++i) left_.push_back(f.samples[i * f.channels]);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<int> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int64_t> timestamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }
  // The left channel from sample `from` on.
  std::vector<double> left(size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    from = std::min(from, left_.size());
    return std::vector<double>(left_.begin() + static_cast<std::ptrdiff_t>(from), left_.end());
  }
  size_t leftSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<int> frames_;
  std::vector<int64_t> timestamps_;
  std::vector<int16_t> left_;
};

// Cancels nothing; counts and marks what it was given.
class CountingEchoProcessor : public IEchoProcessor {
 public:
  CountingEchoProcessor(std::atomic<int>* resets, std::atomic<int>* chunks)
      : resets_(resets), chunks_(chunks) {}
  void reset() override { ++*resets_; }
  void process(int16_t* mic, int frames, int channels, int sampleRate, int64_t) override {
    if (frames == 480 && sampleRate == kRate) ++*chunks_;
    (void)mic;
    (void)channels;
  }

 private:
  std::atomic<int>* resets_;
  std::atomic<int>* chunks_;
};

class MixedSourceFakeHal : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_ = std::make_shared<FakeAudioHal>();
    hal_->addDevice(TestAudioDevice("builtin", true));
    hal_->addDevice(OutputWithMonitor("speakers"));
    hal_->addDevice(TestAudioDevice("speakers.monitor", true, {48000, 2}, "speakers"));
    hal_->setDefault(true, "builtin");
    hal_->setDefault(false, "speakers");
  }
  // Pushes 10 ms blocks of `hz` into `device` at the real pace until stopped.
  std::thread pusher(const std::string& device, double hz, AudioStreamFormat format,
                     std::atomic<bool>& stop) {
    return std::thread([this, device, hz, format, &stop] {
      const int frames = format.sampleRate / 100;
      auto next = std::chrono::steady_clock::now();
      for (int64_t i = 0; !stop; ++i) {
        const auto pcm = test::Sine(hz, 0.5, format.sampleRate, frames, format.channels,
                                    i * frames);
        hal_->pushCapture(device, pcm.data(), frames, i * 10'000'000);
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  std::shared_ptr<FakeAudioHal> hal_;
};

TEST_F(MixedSourceFakeHal, MicrophoneWithoutEchoCancellationPassesBlocksThrough) {
  MixedAudioSource source(hal_);
  ChunkLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(Config(AUDIO_SOURCE_MICROPHONE)), 0);
  EXPECT_TRUE(source.isPassthrough());
  EXPECT_EQ(source.getType(), AUDIO_SOURCE_MIXED);
  ASSERT_EQ(source.start(), 0);
  source.setVolume(0.1f);  // no effect in pass-through
  source.setMuted(true);
  const std::vector<int16_t> pcm(441 * 2, 1000);
  hal_->pushCapture("builtin", pcm.data(), 441, 123'000);
  source.setMicrophoneVolume(0.5f);
  hal_->pushCapture("builtin", pcm.data(), 441, 456'000);
  ASSERT_EQ(log.count(), 2u);
  EXPECT_EQ(log.frames(), (std::vector<int>{441, 441}));
  EXPECT_EQ(log.timestamps(), (std::vector<int64_t>{123'000, 456'000}));
  const auto left = log.left();
  EXPECT_EQ(left[0], 1000);
  EXPECT_EQ(left[441], 500);
  source.release();
}

TEST_F(MixedSourceFakeHal, EchoCancelledMicrophoneDrivesTheMixAndSilenceFillsGaps) {
  test::LogCapture logs;
  std::atomic<int> resets{0}, processed{0};
  MixedAudioSource source(hal_, [&] {
    return std::make_unique<CountingEchoProcessor>(&resets, &processed);
  });
  ChunkLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(Config(AUDIO_SOURCE_MICROPHONE, "", true)), 0);
  EXPECT_FALSE(source.isPassthrough());
  EXPECT_TRUE(source.hasEchoProcessor());
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(resets.load(), 1);
  EXPECT_TRUE(logs.waitFor("mix pacing = device-driven"));

  // Microphone blocks of any size come out as 480-frame chunks, at once.
  const std::vector<int16_t> pcm(240 * 2, 1000);
  for (int i = 0; i < 10; ++i) hal_->pushCapture("builtin", pcm.data(), 240, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return log.count() >= 5; }, 10s));
  EXPECT_EQ(processed.load(), static_cast<int>(log.count()));

  // The microphone stops: silence every 10 ms after 60 ms, one warning.
  const size_t before = log.count();
  ASSERT_TRUE(test::WaitUntil([&] { return log.count() >= before + 10; }, 10s));
  EXPECT_TRUE(logs.contains("no microphone data for 60ms"));
  for (int i = 0; i < 2; ++i) hal_->pushCapture("builtin", pcm.data(), 240, 0);
  EXPECT_TRUE(logs.waitFor("microphone data is back"));
  source.stop();

  const auto frames = log.frames();
  const auto stamps = log.timestamps();
  for (size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(frames[i], 480);
    EXPECT_EQ(stamps[i], static_cast<int64_t>(i + 1) * 10'000'000) << i;
  }
  EXPECT_EQ(logs.count("no microphone data for 60ms"), 1);
  EXPECT_EQ(logs.count("microphone data is back"), 1);
}

// System audio at another rate is converted before it is mixed: the tone
// keeps its pitch.
TEST_F(MixedSourceFakeHal, SystemAudioAtAnotherRateKeepsItsPitch) {
  hal_->addDevice(TestAudioDevice("speakers.monitor", true, {44100, 1}, "speakers"));
  MixedAudioSource source(hal_);
  ChunkLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(Config(AUDIO_SOURCE_MIXED)), 0);
  ASSERT_EQ(source.start(), 0);
  std::atomic<bool> stop{false};
  std::thread push = pusher("speakers.monitor", 1000.0, {44100, 1}, stop);
  ASSERT_TRUE(test::WaitUntil([&] { return log.leftSize() >= kRate; }, 20s));
  stop = true;
  push.join();
  source.stop();
  const auto left = log.left(kRate / 5);  // after priming and the ramps
  const std::vector<double> window(left.begin(), left.begin() + kRate / 2);
  EXPECT_NEAR(test::MedianZeroCrossingFrequency(window, kRate, kRate / 20), 1000.0, 10.0);
}

// ---- On a real PulseAudio server: the microphone is a remapped monitor of
// one null output, system audio is the monitor of the default output.

class MixedSourcePulse : public ::testing::Test {
 protected:
  static constexpr double kMicHz = 500.0;
  static constexpr double kSystemHz = 1500.0;
  static constexpr double kAmplitude = 0.5;

  void SetUp() override {
    server_ = std::make_unique<test::PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=out rate=48000 channels=2",
        "load-module module-null-sink sink_name=micsink rate=48000 channels=2",
        "load-module module-remap-source master=micsink.monitor source_name=mic1 rate=48000 "
        "channels=2",
        "load-module module-remap-source master=micsink.monitor source_name=mic2 rate=48000 "
        "channels=2",
        "set-default-sink out",
        "set-default-source mic1",
    });
    ASSERT_TRUE(server_->ok()) << server_->error();
    hal_ = std::shared_ptr<IAudioHal>(CreatePulseAudioHal(server_->address()));
    play(micPlayer_, "micsink", kMicHz);
    play(systemPlayer_, "out", kSystemHz);
  }

  void play(test::ChildProcess& player, const std::string& sink, double hz) {
    const std::string wav = dir_.write(sink + ".wav", test::SineWav(hz, kAmplitude, 30));
    std::string error;
    ASSERT_TRUE(test::PlayIntoSink(*server_, player, sink, wav, dir_.file(sink + ".log"), &error))
        << error;
  }

  // Amplitudes (of each tone's own level) of both tones in the next half
  // second of mixed output, after `settle` of it: the median over its 10 ms
  // chunks, so that a chunk lost to capture jitter on a loaded machine does
  // not count as a level.
  std::pair<double, double> levels(ChunkLog& log, size_t settle = kRate / 10) {
    const size_t from = log.leftSize() + settle;
    EXPECT_TRUE(test::WaitUntil([&] { return log.leftSize() >= from + kRate / 2; }, 20s));
    const auto window = log.left(from);
    std::vector<double> mic, system;
    for (size_t c = 0; c + 480 <= static_cast<size_t>(kRate / 2); c += 480) {
      const std::vector<double> chunk(window.begin() + c, window.begin() + c + 480);
      mic.push_back(test::ToneAmplitude(chunk, kMicHz) / (kAmplitude * kFullScale));
      system.push_back(test::ToneAmplitude(chunk, kSystemHz) / (kAmplitude * kFullScale));
    }
    std::nth_element(mic.begin(), mic.begin() + mic.size() / 2, mic.end());
    std::nth_element(system.begin(), system.begin() + system.size() / 2, system.end());
    return {mic[mic.size() / 2], system[system.size() / 2]};
  }
  bool bothTonesArrive(ChunkLog& log) {
    return test::WaitUntil(
        [&] {
          const auto [mic, system] = levels(log, 0);
          return mic > 0.2 && system > 0.2;
        },
        20s);
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  std::shared_ptr<IAudioHal> hal_;
  test::ChildProcess micPlayer_;
  test::ChildProcess systemPlayer_;
};

TEST_F(MixedSourcePulse, MicrophoneAndSystemAudioMixAtTheirGains) {
  MixedAudioSource source(hal_);
  ChunkLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(Config(AUDIO_SOURCE_MIXED)), 0);
  EXPECT_FALSE(source.isPassthrough());
  ASSERT_EQ(source.start(), 0);
  ASSERT_TRUE(bothTonesArrive(log)) << server_->log();

  struct Case {
    float mic, system, volume;
    double expectMic, expectSystem;  // of each tone's own level
  };
  const Case cases[] = {
      {1.0f, 1.0f, 1.0f, 0.5, 0.5},  // the sum is normalised to unity
      {0.3f, 0.3f, 1.0f, 0.3, 0.3},
      {0.0f, 1.0f, 1.0f, 0.0, 1.0},
      {0.8f, 0.2f, 0.5f, 0.4, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mic << "/" << c.system << "/" << c.volume);
    source.setMicrophoneVolume(c.mic);
    source.setLoopbackVolume(c.system);
    source.setVolume(c.volume);
    const auto [mic, system] = levels(log);
    EXPECT_NEAR(mic, c.expectMic, 0.05);
    EXPECT_NEAR(system, c.expectSystem, 0.05);
  }
  source.setMuted(true);
  const auto [mic, system] = levels(log);
  EXPECT_LT(mic + system, 0.01);

  const auto stamps = log.timestamps();
  for (size_t i = 0; i < stamps.size(); ++i) {
    ASSERT_EQ(stamps[i], static_cast<int64_t>(i + 1) * 10'000'000) << i;
  }
  source.release();
}

// Switching the microphone keeps the mix going: system audio goes on and
// the microphone comes back without a restart. The gap is printed (about
// 40 ms on an idle machine); the bound only catches a mix that stalled.
TEST_F(MixedSourcePulse, RebindingTheMicrophoneKeepsTheMixGoing) {
  MixedAudioSource source(hal_);
  ChunkLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(Config(AUDIO_SOURCE_MIXED, "mic1")), 0);
  ASSERT_EQ(source.start(), 0);
  ASSERT_TRUE(bothTonesArrive(log)) << server_->log();

  // A remapped source that nobody records from starts late (the server's
  // doing, not the source's): keep the new microphone live beforehand.
  test::MonitorRecorder awake(*hal_, "mic2");
  ASSERT_TRUE(test::WaitUntil([&] {
    awake.collect(4800);
    if (!test::WaitUntil([&] { return awake.full(); }, 10s)) return false;
    return test::ToneAmplitude(test::Channel(awake.window(), 2), kMicHz) >
           0.5 * kAmplitude * kFullScale;
  }, 20s));
  const size_t at = log.leftSize();
  ASSERT_EQ(source.rebindMicrophone("mic2"), 0);
  EXPECT_EQ(source.microphoneStatus(), AudioSourceError::NONE);
  ASSERT_TRUE(test::WaitUntil([&] { return log.leftSize() >= at + kRate; }, 20s));
  const auto after = log.left(at);
  // Per 10 ms chunk: the longest run without the microphone's tone, and
  // whether system audio was there throughout.
  int longestGap = 0, gap = 0, systemMissing = 0;
  for (size_t c = 0; c + 480 <= static_cast<size_t>(kRate); c += 480) {
    const std::vector<double> chunk(after.begin() + c, after.begin() + c + 480);
    const bool mic = test::ToneAmplitude(chunk, kMicHz) > 0.25 * kAmplitude * kFullScale;
    gap = mic ? 0 : gap + 1;
    longestGap = std::max(longestGap, gap);
    if (test::ToneAmplitude(chunk, kSystemHz) < 0.25 * kAmplitude * kFullScale) {
      ++systemMissing;
    }
  }
  std::printf("microphone gap after rebind: %d ms\n", longestGap * 10);
  EXPECT_LT(longestGap * 10, 1000);
  // A chunk or two may be lost to capture jitter on a loaded machine.
  EXPECT_LE(systemMissing, 10);
  source.release();
}

}  // namespace
}  // namespace orvan::internal
