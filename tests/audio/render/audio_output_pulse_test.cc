// The output unit, the render device and the render player on a private
// PulseAudio server: what they play is read back from the sinks' monitors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_devices/audio_output_devices.h"
#include "streaming/audio_output/audio_output_unit.h"
#include "streaming/audio_render/audio_render_player.h"
#include "streaming/audio_render/audio_tempo_stretcher.h"
#include "streaming/audio_render/output_unit_render_device.h"
#include "support/log_capture.h"
#include "support/monitor_recorder.h"
#include "support/pulse_server.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr double kAmplitude = 0.5;
constexpr double kFullScale = 32767.0;
constexpr size_t kWindowFrames = kRate / 10;

// A continuous sine for a render callback, any channel count.
class SineRenderer {
 public:
  explicit SineRenderer(double hz) : hz_(hz) {}
  AudioOutputDevice::RenderCallback callback() {
    return [this](int16_t* buffer, size_t frames, size_t channels, int64_t) {
      const auto pcm = test::Sine(hz_, kAmplitude, kRate, static_cast<int>(frames),
                                  static_cast<int>(channels), offset_);
      offset_ += static_cast<int64_t>(frames);
      std::copy(pcm.begin(), pcm.end(), buffer);
    };
  }

 private:
  const double hz_;
  int64_t offset_ = 0;  // render thread only
};

class AudioOutputPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=a rate=48000 channels=2 "
        "sink_properties=device.description=Alpha",
        "set-default-sink a",
    });
    ASSERT_TRUE(server_->ok()) << server_->error();
    hal_ = std::shared_ptr<IAudioHal>(CreatePulseAudioHal(server_->address()));
    loadB();
  }

  // A server that died under a test fails it by name, not as a device that
  // cannot be found.
  void TearDown() override {
    recorders_.clear();
    if (server_ && server_->ok()) {
      EXPECT_EQ(server_->pactl("info"), 0) << "the sound server died:\n" << server_->log();
    }
  }

  void loadB() {
    moduleB_ = server_->pactlText(
        "load-module module-null-sink sink_name=b rate=48000 channels=2 "
        "sink_properties=device.description=Beta");
    ASSERT_FALSE(moduleB_.empty());
  }
  void unloadB() { ASSERT_EQ(server_->pactl("unload-module " + moduleB_), 0); }

  // The next `frames` frames (left channel) of the sink's monitor; empty
  // when it cannot be recorded. One recorder per sink stays open (a new
  // monitor stream may start with silence), made again when its sink came
  // back.
  std::vector<double> recordOn(const std::string& sink, size_t frames) {
    auto& recorder = recorders_[sink];
    if (!recorder || !recorder->ok()) {
      recorder = std::make_unique<test::MonitorRecorder>(*hal_, sink + ".monitor");
    }
    if (!recorder->ok()) return {};
    recorder->collect(frames, kRate / 50);
    if (!test::WaitUntil([&] { return recorder->full(); }, 10s)) return {};
    return test::Channel(recorder->window(), 2);
  }
  // Amplitude of `hz` in the next 100 ms of the sink's monitor: the median
  // over its 10 ms chunks, so that a dropout on a loaded machine does not
  // count as a level.
  double toneOn(const std::string& sink, double hz) {
    const auto left = recordOn(sink, kWindowFrames);
    if (left.empty()) return 0.0;
    std::vector<double> amplitudes;
    for (size_t at = 0; at + kRate / 100 <= left.size(); at += kRate / 100) {
      const std::vector<double> chunk(left.begin() + at, left.begin() + at + kRate / 100);
      amplitudes.push_back(test::ToneAmplitude(chunk, hz));
    }
    std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2,
                     amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
  }
  // Waits until the sink carries `hz` at `db` (within 1 dB) of the test tone's
  // level. A monitor stream that just connected may start with silence.
  bool levelReaches(const std::string& sink, double hz, double db) {
    return test::WaitUntil(
        [&] {
          return std::abs(test::Db(toneOn(sink, hz) / (kAmplitude * kFullScale)) - db) < 1.0;
        },
        15s);
  }
  // Waits until the sink carries `hz` at least at `amplitude` of full scale.
  bool toneArrivesOn(const std::string& sink, double hz, double amplitude = 0.2) {
    return test::WaitUntil([&] { return toneOn(sink, hz) > amplitude * kFullScale; }, 20s);
  }

  std::unique_ptr<test::PulseServer> server_;
  std::shared_ptr<IAudioHal> hal_;
  std::string moduleB_;
  std::map<std::string, std::unique_ptr<test::MonitorRecorder>> recorders_;
};

TEST_F(AudioOutputPulse, UnitFollowsItsDeviceAwayToTheDefaultAndBack) {
  test::LogCapture log;
  AudioOutputUnit unit("TestOutput", hal_);
  SineRenderer sine(1000.0);
  const int index = AudioOutputDeviceIndexForUid(*hal_, "b");
  ASSERT_GT(index, 0);
  ASSERT_TRUE(unit.open(index, sine.callback()));
  EXPECT_EQ(unit.sampleRate(), kRate);
  EXPECT_EQ(unit.channels(), 2u);
  // The server-side buffering ahead of the sink counts as device latency.
  EXPECT_GT(unit.latencyMs(), 0) << "no latency reported";
  ASSERT_TRUE(unit.start());
  ASSERT_TRUE(toneArrivesOn("b", 1000.0)) << server_->log();
  EXPECT_TRUE(levelReaches("b", 1000.0, 0.0));
  EXPECT_EQ(unit.boundDevice(), "b");

  unloadB();
  ASSERT_TRUE(toneArrivesOn("a", 1000.0)) << server_->log();
  EXPECT_EQ(unit.boundDevice(), "");
  EXPECT_EQ(log.count("is gone"), 1);

  loadB();
  ASSERT_TRUE(test::WaitUntil([&] { return unit.boundDevice() == "b"; }, 15s)) << server_->log();
  ASSERT_TRUE(toneArrivesOn("b", 1000.0)) << server_->log();
  EXPECT_EQ(log.count("is back"), 1);
  unit.close();
}

TEST_F(AudioOutputPulse, UnitOnTheDefaultIndexMovesWithTheDefault) {
  AudioOutputUnit unit("TestOutput", hal_);
  SineRenderer sine(700.0);
  ASSERT_TRUE(unit.open(0, sine.callback()));
  ASSERT_TRUE(unit.start());
  ASSERT_TRUE(toneArrivesOn("a", 700.0)) << server_->log();
  ASSERT_EQ(server_->pactl("set-default-sink b"), 0);
  ASSERT_TRUE(toneArrivesOn("b", 700.0)) << server_->log();
  unit.stop();
  ASSERT_TRUE(test::WaitUntil([&] { return toneOn("b", 700.0) < 0.01 * kFullScale; }, 15s));
}

// A decoding thread for the render player: a 1 kHz tone in 10 ms blocks,
// through a stretcher at `rate`, stamped with media time.
class TonePlayer {
 public:
  TonePlayer(AudioRenderPlayer& player, double rate) : player_(player) {
    stretcher_.setRate(rate);
    player_.setPlaybackRate(rate);
    thread_ = std::thread([this, rate] {
      std::vector<AudioTempoStretcher::Block> blocks;
      for (int64_t i = 0; !stop_; ++i) {
        const auto pcm = test::Sine(1000.0, kAmplitude, kRate, 480, 2, i * 480);
        stretcher_.process(pcm.data(), 480, 2, kRate, 1'000'000'000 + i * 10'000'000, blocks);
        for (const auto& b : blocks) {
          player_.queueAudio(b.samples.data(), static_cast<int>(b.samples.size() / 2), 2, kRate,
                             b.pts, rate);
        }
        // Not playing, queueAudio does not wait: do not spin.
        if (!player_.isPlaying()) std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  AudioRenderPlayer& player_;
  AudioTempoStretcher stretcher_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// (wall seconds, audible seconds) pairs reported by the queue.
class ClockTrace {
 public:
  std::function<void(double)> callback() {
    return [this](double t) {
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      std::lock_guard<std::mutex> lock(mutex_);
      points_.emplace_back(wall, t);
    };
  }
  std::vector<std::pair<double, double>> points() {
    std::lock_guard<std::mutex> lock(mutex_);
    return points_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    points_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<double, double>> points_;
};

TEST_F(AudioOutputPulse, PlayerPlaysOnTheChosenSinkAtItsVolumeAndSwitchesSinks) {
  test::LogCapture log;
  auto echoReference = streaming::EchoReferenceBus::instance().subscribe();
  AudioRenderPlayer player(createOutputUnitRenderDevice(hal_));
  ASSERT_EQ(player.setPlaybackDevice("b"), 0);
  ASSERT_EQ(player.initialize(), 0);
  ASSERT_EQ(player.startPlayback(), 0);
  TonePlayer tone(player, 1.0);
  ASSERT_TRUE(toneArrivesOn("b", 1000.0)) << server_->log();
  EXPECT_TRUE(levelReaches("b", 1000.0, 0.0));
  // What it plays reaches the echo reference, for the microphone's canceller.
  EXPECT_TRUE(test::WaitUntil([&] {
    const auto chunk = echoReference->read(streaming::SteadyNowNs());
    const std::vector<int16_t> pcm(chunk.begin(), chunk.end());
    return test::ToneAmplitude(test::Channel(pcm, 2), 1000.0) > 0.3 * kFullScale;
  }, 10s));

  player.setVolume(0.5f);
  ASSERT_TRUE(levelReaches("b", 1000.0, test::Db(0.5)));

  ASSERT_EQ(player.setPlaybackDevice("a"), 0) << log.text() << server_->log();
  ASSERT_TRUE(toneArrivesOn("a", 1000.0, 0.1)) << server_->log();
  EXPECT_TRUE(player.isPlaying());

  player.pausePlayback();
  ASSERT_TRUE(test::WaitUntil([&] { return toneOn("a", 1000.0) < 0.01 * kFullScale; }, 15s));
  ASSERT_EQ(player.startPlayback(), 0);
  ASSERT_TRUE(toneArrivesOn("a", 1000.0, 0.1)) << server_->log();
  player.release();
}

TEST_F(AudioOutputPulse, StretchedPlaybackKeepsPitchAndTheAudibleClockMonotonic) {
  for (double rate : {0.5, 2.0}) {
    SCOPED_TRACE(rate);
    ClockTrace clock;
    AudioRenderPlayer player(createOutputUnitRenderDevice(hal_));
    player.setAudioClockCallback(clock.callback());
    ASSERT_EQ(player.setPlaybackDevice("b"), 0);
    ASSERT_EQ(player.initialize(), 0);
    ASSERT_EQ(player.startPlayback(), 0);
    TonePlayer tone(player, rate);
    ASSERT_TRUE(toneArrivesOn("b", 1000.0)) << server_->log();

    // Pitch, measured on what the sink played.
    const auto played = recordOn("b", kRate / 2);
    EXPECT_NEAR(test::MedianZeroCrossingFrequency(played, kRate, kRate / 20), 1000.0, 10.0);

    // The clock never goes back and runs at `rate` media seconds per second.
    clock.clear();
    std::this_thread::sleep_for(1500ms);
    const auto points = clock.points();
    ASSERT_GT(points.size(), 20u);
    for (size_t i = 1; i < points.size(); ++i) {
      ASSERT_GE(points[i].second, points[i - 1].second - 1e-9) << i;
    }
    const double speed = (points.back().second - points.front().second) /
                         (points.back().first - points.front().first);
    // Never faster than the rate; slower only by what a loaded machine's
    // underruns hold it back (the exact figures are the queue's unit tests).
    EXPECT_LT(speed, 1.25 * rate);
    EXPECT_GT(speed, 0.6 * rate);
    player.release();
  }
}

}  // namespace
}  // namespace orvan::internal
