// The microphone and system-audio sources on a real PulseAudio server (a
// private one per test): a sine played into a null output comes back through
// a remapped input over its monitor, and through the monitor itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/loopback_audio_source.h"
#include "streaming/audio_sources/loopback_capturer.h"
#include "streaming/audio_sources/microphone_audio_source.h"
#include "streaming/audio_sources/microphone_capturer.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;  // of full scale: -6.02 dBFS peak
constexpr int kWindowFrames = kRate / 2;
constexpr double kOtherTones[] = {400.0, 700.0, 1300.0, 2000.0, 3000.0};

// Collects windows of captured left-channel samples, after the tone started.
class Recorder {
 public:
  IAudioSource::FrameCallback callback() {
    return [this](const AudioFrame& f) {
      std::lock_guard<std::mutex> lock(lock_);
      formatOk_ = formatOk_ && f.sampleRate == kRate && f.channels == 2;
      for (int i = 0; i < f.frames; ++i) {
        const int16_t left = f.samples[2 * i];
        rightMatches_ = rightMatches_ && f.samples[2 * i + 1] == left;
        if (!collecting_) continue;
        if (skip_ > 0) {
          --skip_;
          continue;
        }
        if (static_cast<int>(window_.size()) < kWindowFrames) window_.push_back(left);
      }
    };
  }
  // Starts a new window after skipping `skipFrames` (settling after a change).
  void collect(int skipFrames) {
    std::lock_guard<std::mutex> lock(lock_);
    window_.clear();
    skip_ = skipFrames;
    collecting_ = true;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(window_.size()) >= kWindowFrames;
  }
  std::vector<double> window() {
    std::lock_guard<std::mutex> lock(lock_);
    collecting_ = false;
    return window_;
  }
  bool formatOk() {
    std::lock_guard<std::mutex> lock(lock_);
    return formatOk_;
  }
  bool rightMatches() {
    std::lock_guard<std::mutex> lock(lock_);
    return rightMatches_;
  }

 private:
  std::mutex lock_;
  bool collecting_ = false;
  int skip_ = 0;
  std::vector<double> window_;
  bool formatOk_ = true;
  bool rightMatches_ = true;
};

// The tone at 1 kHz dominates every other probed frequency by 30 dB.
void ExpectToneAt1kHz(const std::vector<double>& window) {
  const double tone = test::TonePower(window, kToneHz);
  for (double other : kOtherTones) {
    EXPECT_GT(10.0 * std::log10(tone / (test::TonePower(window, other) + 1e-12)), 30.0) << other;
  }
}

class CaptureSourcesPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=out rate=48000 channels=2 "
        "sink_properties=device.description=Output",
        "load-module module-remap-source master=out.monitor source_name=mic rate=48000 "
        "channels=2 source_properties=device.description=Microphone",
        "load-module module-remap-source master=out.monitor source_name=spare rate=48000 "
        "channels=2 source_properties=device.description=Spare",
        "set-default-sink out",
        "set-default-source spare",
    });
    ASSERT_TRUE(server_->ok()) << server_->error();
    hal_ = std::shared_ptr<IAudioHal>(CreatePulseAudioHal(server_->address()));
    wav_ = dir_.write("tone.wav", test::SineWav(kToneHz, kToneAmplitude, 20.0));
  }

  bool playTone() {
    std::string error;
    const bool started =
        test::PlayIntoSink(*server_, player_, "out", wav_, dir_.file("paplay.log"), &error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  // Plays the tone and waits until 50 ms windows of it come through.
  bool toneArrives(Recorder& recorder) {
    if (!playTone()) return false;
    return test::WaitUntil(
        [&] {
          recorder.collect(0);
          std::this_thread::sleep_for(50ms);
          return test::Rms(recorder.window()) > 1000.0;
        },
        15s);
  }

  std::vector<double> window(Recorder& recorder, int skipFrames = kRate / 10) {
    recorder.collect(skipFrames);
    EXPECT_TRUE(test::WaitUntil([&] { return recorder.full(); }, 15s)) << server_->log();
    return recorder.window();
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  std::shared_ptr<IAudioHal> hal_;
  std::string wav_;
  test::ChildProcess player_;
};

TEST_F(CaptureSourcesPulse, MicrophoneCapturesTheToneThenAppliesVolumeAndMute) {
  MicrophoneAudioSource source(hal_);
  Recorder recorder;
  source.setFrameCallback(recorder.callback());
  AudioSourceConfig config;
  config.deviceId = "mic";
  ASSERT_EQ(source.initialize(config), 0);
  ASSERT_EQ(source.start(), 0);

  ASSERT_TRUE(toneArrives(recorder)) << server_->log();
  const std::vector<double> unity = window(recorder);
  ExpectToneAt1kHz(unity);
  const double expectedRms = kToneAmplitude * 32767.0 / std::sqrt(2.0);
  EXPECT_NEAR(test::Db(test::Rms(unity) / expectedRms), 0.0, 1.0);
  EXPECT_TRUE(recorder.formatOk());
  EXPECT_TRUE(recorder.rightMatches());

  source.setVolume(0.5f);
  const std::vector<double> half = window(recorder);
  ExpectToneAt1kHz(half);
  EXPECT_NEAR(test::Db(test::Rms(half) / expectedRms), test::Db(0.5), 1.0);

  source.setMuted(true);
  const std::vector<double> muted = window(recorder);
  EXPECT_EQ(test::Rms(muted), 0.0);
  source.release();
}

TEST_F(CaptureSourcesPulse, MicrophoneThatDisappearsFallsBackToTheDefaultInput) {
  const std::string module = server_->pactlText("load-module module-remap-source "
                                                "master=out.monitor source_name=usb rate=48000 "
                                                "channels=2");
  ASSERT_FALSE(module.empty());
  MicrophoneCapturer capturer(hal_);
  std::mutex lock;
  int chunksAfterLoss = 0;
  std::atomic<bool> lost{false};
  capturer.SetCallback([&](const int16_t*, int, int, int, int64_t) {
    std::lock_guard<std::mutex> guard(lock);
    if (lost.load()) ++chunksAfterLoss;
  });
  ASSERT_TRUE(capturer.Initialize("usb"));
  ASSERT_TRUE(capturer.Start());
  EXPECT_EQ(capturer.currentDeviceId(), "usb");

  lost.store(true);
  ASSERT_EQ(server_->pactl("unload-module " + module), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return capturer.currentDeviceId() == "spare"; }, 15s));
  EXPECT_TRUE(capturer.usedFallbackDevice());
  EXPECT_EQ(capturer.lastError(), AudioSourceError::NONE);
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return chunksAfterLoss > 10;
  }, 15s));

  // A device asked for by name that is not there opens the default at once.
  MicrophoneAudioSource source(hal_);
  AudioSourceConfig config;
  config.deviceId = "usb";
  ASSERT_EQ(source.initialize(config), 0);
  EXPECT_EQ(source.lastError(), AudioSourceError::NONE);
}

TEST_F(CaptureSourcesPulse, SystemAudioIsTheDefaultOutputsMonitor) {
  LoopbackAudioSource source(hal_);
  Recorder recorder;
  source.setFrameCallback(recorder.callback());
  ASSERT_EQ(source.initialize(AudioSourceConfig{}), 0);
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(source.getSampleRate(), kRate);
  ASSERT_TRUE(toneArrives(recorder)) << server_->log();
  const std::vector<double> captured = window(recorder);
  ExpectToneAt1kHz(captured);
  const double expectedRms = kToneAmplitude * 32767.0 / std::sqrt(2.0);
  EXPECT_NEAR(test::Db(test::Rms(captured) / expectedRms), 0.0, 1.0);
  EXPECT_TRUE(recorder.formatOk());
}

}  // namespace
}  // namespace orvan::internal
