// The sound of a WHIP push, heard by a bare libwebrtc receiver behind a WHIP
// endpoint of the test's own: the application's PCM (custom source) and a
// microphone on a private PulseAudio server, each a 440 Hz tone at half of
// full scale (RMS 11585), must arrive as that tone at about that level, and
// bursts of it as bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../whip/whip_test_receiver.h"
#include "orvan/streaming_manager.h"
#include "platform/audio_hal.h"
#include "rtc/rtc_runtime.h"
#include "rtc/rtc_stack.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"
#include "tools/media_test_peer.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;  // of full scale
constexpr double kToneRms = kToneAmplitude * 32767.0 / 1.4142135623730951;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr auto kChunk = 10ms;
constexpr auto kWait = 30s;
// What a receiver must hear: the tone's frequency within a few hertz, at
// more than half its level (Opus at its default rate keeps a sine's level
// within a dB or two; silence or comfort noise is tens of dB below).
constexpr double kFrequencyToleranceHz = 5.0;
constexpr double kMinLevelRatio = 0.5;
constexpr double kMaxLevelRatio = 1.5;
// A tone played into the microphone lasts longer than any test waits.
constexpr double kPlaySeconds = 60.0;
// Of bursts that sound half the time, at least this share of 10 ms blocks is
// loud and at least this share quiet (block edges and the codec's onsets
// take the rest).
constexpr double kMinBurstShare = 0.3;

class StateListener : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string&, const std::map<std::string, std::any>&) override {
    if (state == StreamingState::STREAMING) streaming_ = true;
  }
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  bool streaming() const { return streaming_.load(); }
  std::vector<StreamingError> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::atomic<bool> streaming_{false};
  mutable std::mutex mutex_;
  std::vector<StreamingError> errors_;
};

// The application's sound: the tone in 10 ms chunks at its real pace.
class TonePusher {
 public:
  explicit TonePusher(IStreamingManager& manager) : manager_(manager), thread_([this] { run(); }) {}
  ~TonePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const int frames = kRate / 100;
    int64_t offset = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::vector<int16_t> pcm = Sine(kToneHz, kToneAmplitude, kRate, frames, kChannels, offset);
      AudioFrame frame;
      frame.samples = pcm.data();
      frame.frames = frames;
      frame.channels = kChannels;
      frame.sampleRate = kRate;
      manager_.pushAudioFrame(frame);
      offset += frames;
      next += kChunk;
      std::this_thread::sleep_until(next);
    }
  }

  IStreamingManager& manager_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ManagerWhipAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetSharedRuntimesLoopbackOnly(true);
    ASSERT_TRUE(stack_.build(LoopbackH264StackOptions("rx")));
    receiver_ = std::make_unique<WhipTestReceiver>(stack_);
  }
  void TearDown() override {
    tone_.reset();
    if (manager_) {
      manager_->stopStreaming();
      manager_->release();
    }
    receiver_.reset();
  }

  // Publishes with `source`; `chosenLate`: the manager is made for the
  // microphone and told the source only before the start; `key`: a
  // scrambling key set after initialize.
  void push(AudioSourceType source, bool chosenLate = false, const std::string& key = "") {
    StreamConfig config;
    config.width = 640;
    config.height = 360;
    config.fps = 30;
    config.protocol = static_cast<int32_t>(StreamingProtocol::RTC);
    config.audioSourceType = chosenLate ? AUDIO_SOURCE_MICROPHONE : source;
    config.host = "127.0.0.1";
    config.port = receiver_->port();
    config.appName = "live";
    config.streamName = "tone";
    config.nginxT = "1";  // the nginx form: /whip/live/tone
    config.nginxToken = "x";
    manager_ = IStreamingManager::create();
    manager_->updateStreamConfig(config);
    ASSERT_EQ(manager_->initialize(), 0);
    manager_->setStreamingListener(&listener_);
    if (chosenLate) manager_->setAudioSourceType(source);
    if (!key.empty()) ASSERT_EQ(manager_->setXorKey(key), 0);
    if (source == AUDIO_SOURCE_CUSTOM) tone_ = std::make_unique<TonePusher>(*manager_);
    ASSERT_EQ(manager_->startStreaming(), 0);
    ASSERT_TRUE(WaitUntil([&] { return listener_.streaming() && receiver_->connected(); }, kWait));
  }

  // Waits for a second of received sound that is the tone at about its
  // level; the last second heard is described in `seen` either way.
  bool heardTheTone(std::string* seen) {
    return WaitUntil(
        [&] {
          int rate = 0;
          const std::vector<double> last = receiver_->heard(1.0, &rate);
          if (rate <= 0 || last.size() < static_cast<size_t>(rate)) return false;
          const double hz = MedianZeroCrossingFrequency(last, rate, static_cast<size_t>(rate / 10));
          const double level = Rms(last) / kToneRms;
          *seen = "frequency " + std::to_string(hz) + " Hz, RMS " + std::to_string(Rms(last)) + " (source " +
                  std::to_string(kToneRms) + ")";
          return std::abs(hz - kToneHz) < kFrequencyToleranceHz && level > kMinLevelRatio && level < kMaxLevelRatio;
        },
        kWait);
  }

  internal::RtcStack stack_;
  std::unique_ptr<WhipTestReceiver> receiver_;
  StateListener listener_;
  std::unique_ptr<IStreamingManager> manager_;
  std::unique_ptr<TonePusher> tone_;
};

TEST_F(ManagerWhipAudioTest, TheApplicationsPcmIsPublishedAsOpus) {
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_CUSTOM));
  const std::string offer = receiver_->offer();
  EXPECT_NE(offer.find("m=audio"), std::string::npos) << offer;
  EXPECT_NE(offer.find("opus/48000"), std::string::npos) << offer;
  std::string seen;
  EXPECT_TRUE(heardTheTone(&seen)) << seen;
}

// The source an application picks after making the manager is the one its
// WHIP push publishes.
TEST_F(ManagerWhipAudioTest, TheApplicationsPcmChosenAfterInitializeIsPublished) {
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_CUSTOM, true));
  std::string seen;
  EXPECT_TRUE(heardTheTone(&seen)) << seen;
}

// A push whose key call returned 0 sends nothing in clear: a key set after
// initialize scrambles the push, one set during it the push after it (the
// running one keeps the key it was built with). A receiver that holds the
// push's key hears the tone; had any of it gone out clear, the key would
// turn that into noise.
TEST_F(ManagerWhipAudioTest, EveryPushAfterAnAcceptedKeyIsScrambled) {
  constexpr char kFirstKey[] = "5a17c3e9";
  constexpr char kSecondKey[] = "c0ffee0123456789abcdef0fedcba987";
  receiver_->unscrambleWith(kFirstKey);
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_CUSTOM, false, kFirstKey));
  std::string seen;
  EXPECT_TRUE(heardTheTone(&seen)) << "first push: " << seen;

  ASSERT_EQ(manager_->setXorKey(kSecondKey), 0);
  EXPECT_EQ(manager_->getXorKey(), kSecondKey);
  EXPECT_TRUE(heardTheTone(&seen)) << "the running push after the key change: " << seen;
  manager_->stopStreaming();

  receiver_ = std::make_unique<WhipTestReceiver>(stack_);
  receiver_->unscrambleWith(kSecondKey);
  StreamConfig config = manager_->getStreamConfig();
  config.port = receiver_->port();
  manager_->updateStreamConfig(config);
  ASSERT_EQ(manager_->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_->connected(); }, kWait));
  EXPECT_TRUE(heardTheTone(&seen)) << "second push: " << seen;
}

// The microphone path: the SDK's capture of a PulseAudio source, with the
// processing steps that would take a steady tone for noise switched off.
class ManagerWhipMicrophoneTest : public ManagerWhipAudioTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=feed rate=48000 channels=2 "
        "sink_properties=device.description=Feed",
        "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 "
        "channels=2 source_properties=device.description=Microphone",
        "set-default-source mic",
    });
    ASSERT_TRUE(server_->ok()) << server_->error();
    previous_ = internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal(server_->address()));
    ManagerWhipAudioTest::SetUp();
  }
  // Plays the sound file `wav` into the microphone for the rest of the test.
  void play(const std::string& wav) {
    std::string error;
    ASSERT_TRUE(player_.spawn({"/usr/bin/paplay", "--server=" + server_->address(), "--device=feed", wav},
                              dir_.file("paplay.log"), &error))
        << error;
  }
  void TearDown() override {
    ManagerWhipAudioTest::TearDown();
    player_.stop();
    internal::ReplaceProcessAudioHal(previous_);
  }

  TempDir dir_;
  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<internal::IAudioHal> previous_;
  ChildProcess player_;
};

TEST_F(ManagerWhipMicrophoneTest, ASteadyToneArrivesAsTheTone) {
  ASSERT_NO_FATAL_FAILURE(play(dir_.write("tone.wav", SineWav(kToneHz, kToneAmplitude, kPlaySeconds))));
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_MICROPHONE));
  std::string seen;
  EXPECT_TRUE(heardTheTone(&seen)) << seen << "\n" << server_->log();
}

// A microphone lost during the push reaches the application as an audio
// capture error (category 4) with the code for a missing microphone; the
// push goes on.
TEST_F(ManagerWhipMicrophoneTest, AMicrophoneLostDuringThePushIsReported) {
  ASSERT_NO_FATAL_FAILURE(play(dir_.write("tone.wav", SineWav(kToneHz, kToneAmplitude, kPlaySeconds))));
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_MICROPHONE));
  std::string seen;
  ASSERT_TRUE(heardTheTone(&seen)) << seen << "\n" << server_->log();
  ASSERT_EQ(server_->pactl("unload-module module-remap-source"), 0);
  auto reported = [&] {
    for (const StreamingError& error : listener_.errors()) {
      if (error.code == 4 && error.reportedCode == 202 && error.message == "microphone capture: microphone removed") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(reported, kWait)) << listener_.errors().size() << " errors\n" << server_->log();
  EXPECT_TRUE(manager_->isStreaming());
}

// Bursts of the tone (300 ms on, 300 ms off) arrive as bursts: the loud
// blocks are the tone at its level, and the gaps stay gaps.
TEST_F(ManagerWhipMicrophoneTest, ToneBurstsArriveAsBursts) {
  const std::string wav = dir_.file("bursts.wav");
  const std::string wave = "0.5*sin(2*PI*440*t)*lt(mod(t\\,0.6)\\,0.3)";
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i " + ShellQuote("aevalsrc=" + wave + "|" + wave + ":s=48000") +
                           " -t " + std::to_string(static_cast<int>(kPlaySeconds)) + " -c:a pcm_s16le " +
                           ShellQuote(wav) + " 2>&1",
                       out),
            0)
      << out;
  ASSERT_NO_FATAL_FAILURE(play(wav));
  ASSERT_NO_FATAL_FAILURE(push(AUDIO_SOURCE_MICROPHONE));
  std::string seen;
  const bool bursts = WaitUntil(
      [&] {
        int rate = 0;
        const std::vector<double> last = receiver_->heard(2.4, &rate);
        if (rate <= 0 || last.size() < static_cast<size_t>(rate * 2)) return false;
        const size_t block = static_cast<size_t>(rate / 100);
        std::vector<double> loud, loudLevels;
        size_t blocks = 0, quiet = 0;
        for (size_t at = 0; at + block <= last.size(); at += block, ++blocks) {
          const std::vector<double> part(last.begin() + at, last.begin() + at + block);
          const double level = Rms(part);
          if (level > kToneRms / 2) {
            loud.insert(loud.end(), part.begin(), part.end());
            loudLevels.push_back(level);
          } else if (level < kToneRms / 20) {
            ++quiet;
          }
        }
        if (loudLevels.empty()) {
          seen = "no loud block; RMS " + std::to_string(Rms(last));
          return false;
        }
        std::nth_element(loudLevels.begin(), loudLevels.begin() + loudLevels.size() / 2, loudLevels.end());
        const double level = loudLevels[loudLevels.size() / 2] / kToneRms;
        const double hz = MedianZeroCrossingFrequency(loud, rate, block * 5);
        const double loudShare = static_cast<double>(loudLevels.size()) / blocks;
        const double quietShare = static_cast<double>(quiet) / blocks;
        seen = "frequency " + std::to_string(hz) + " Hz, loud blocks at " + std::to_string(level) +
               " of the tone's level, " + std::to_string(loudShare) + " loud, " + std::to_string(quietShare) +
               " quiet";
        return std::abs(hz - kToneHz) < kFrequencyToleranceHz && level > kMinLevelRatio && level < kMaxLevelRatio &&
               loudShare > kMinBurstShare && quietShare > kMinBurstShare;
      },
      kWait);
  EXPECT_TRUE(bursts) << seen << "\n" << server_->log();
}

}  // namespace
}  // namespace orvan::test
