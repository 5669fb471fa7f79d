// The source state machine, callbacks, volume and mute shared by the
// microphone and system-audio sources, over a scripted capturer.
#include "streaming/audio_sources/capturer_audio_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "streaming/audio_sources/sample_gain.h"

namespace orvan::internal {
namespace {

struct Script {
  bool openFails = false;
  bool startFails = false;
  int starts = 0;
  int stops = 0;
  int releases = 0;
  IPcmCapturer::Callback callback;
};

class ScriptedCapturer : public IPcmCapturer {
 public:
  explicit ScriptedCapturer(Script* script) : script_(script) {}
  bool Start() override {
    ++script_->starts;
    return !script_->startFails;
  }
  void Stop() override { ++script_->stops; }
  void Release() override { ++script_->releases; }
  void SetCallback(Callback callback) override { script_->callback = std::move(callback); }
  int sampleRate() const override { return 44100; }
  int channels() const override { return 1; }
  AudioSourceError lastError() const override {
    return script_->startFails ? AudioSourceError::DEVICE_BUSY : AudioSourceError::NONE;
  }

 private:
  Script* script_;
};

class ScriptedSource : public CapturerAudioSource {
 public:
  explicit ScriptedSource(Script* script) : CapturerAudioSource("ScriptedSource"), script_(script) {}
  ~ScriptedSource() override { release(); }
  AudioSourceType getType() const override { return AUDIO_SOURCE_MICROPHONE; }
  AudioSourceError failure() const { return lastFailure(); }

 protected:
  std::unique_ptr<IPcmCapturer> openCapturer(const AudioSourceConfig&,
                                             AudioSourceError& error) override {
    if (script_->openFails) {
      error = AudioSourceError::DEVICE_NOT_FOUND;
      return nullptr;
    }
    return std::make_unique<ScriptedCapturer>(script_);
  }
  const char* openFailureMessage() const override { return "Failed to open"; }
  std::string initializedMessage() const override { return "Initialized"; }

 private:
  Script* script_;
};

AudioSourceConfig ConfigFor(const std::string& deviceId) {
  AudioSourceConfig config;
  config.deviceId = deviceId;
  return config;
}

TEST(CapturerAudioSourceTest, StateCallbackSeesEachRealChangeOnce) {
  Script script;
  ScriptedSource source(&script);
  std::vector<AudioSourceState> seen;
  source.setStateCallback([&](AudioSourceState s) { seen.push_back(s); });

  EXPECT_EQ(source.start(), -1);  // not initialized
  ASSERT_EQ(source.initialize(ConfigFor("a")), 0);
  EXPECT_EQ(source.initialize(ConfigFor("b")), 0);  // kept the first config
  EXPECT_EQ(source.getConfig().deviceId, "a");
  EXPECT_EQ(source.start(), 0);
  EXPECT_EQ(source.start(), 0);  // already running: no second capturer start
  EXPECT_EQ(source.stop(), 0);
  source.release();
  source.release();

  EXPECT_EQ(seen, (std::vector<AudioSourceState>{
                      AudioSourceState::INITIALIZED, AudioSourceState::RUNNING,
                      AudioSourceState::INITIALIZED, AudioSourceState::UNINITIALIZED}));
  EXPECT_EQ(script.starts, 1);
  EXPECT_EQ(script.releases, 1);
}

TEST(CapturerAudioSourceTest, RatesComeFromTheConfigUntilACapturerExists) {
  Script script;
  ScriptedSource source(&script);
  EXPECT_EQ(source.getSampleRate(), 48000);
  EXPECT_EQ(source.getChannels(), 2);
  ASSERT_EQ(source.initialize(AudioSourceConfig{}), 0);
  EXPECT_EQ(source.getSampleRate(), 44100);
  EXPECT_EQ(source.getChannels(), 1);
}

TEST(CapturerAudioSourceTest, PauseStopAndResumeFollowTheStateMachine) {
  Script script;
  ScriptedSource source(&script);
  ASSERT_EQ(source.initialize(AudioSourceConfig{}), 0);
  EXPECT_EQ(source.pause(), 0);  // not running: nothing
  EXPECT_EQ(source.getState(), AudioSourceState::INITIALIZED);
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(source.pause(), 0);
  EXPECT_EQ(source.stop(), 0);  // paused: stop changes nothing
  EXPECT_EQ(source.getState(), AudioSourceState::PAUSED);

  script.startFails = true;
  EXPECT_EQ(source.resume(), -1);
  EXPECT_EQ(source.getState(), AudioSourceState::PAUSED);
  EXPECT_EQ(source.start(), -1);
  EXPECT_EQ(source.failure(), AudioSourceError::DEVICE_BUSY);

  script.startFails = false;
  EXPECT_EQ(source.start(), 0);  // start also restarts a paused source
  EXPECT_EQ(source.getState(), AudioSourceState::RUNNING);
  EXPECT_EQ(source.failure(), AudioSourceError::NONE);
  source.release();
  EXPECT_EQ(source.getState(), AudioSourceState::UNINITIALIZED);
}

TEST(CapturerAudioSourceTest, UpdateConfigKeepsRunningOrEndsUninitialized) {
  Script script;
  ScriptedSource source(&script);
  ASSERT_EQ(source.initialize(ConfigFor("a")), 0);
  ASSERT_EQ(source.start(), 0);

  EXPECT_EQ(source.updateConfig(ConfigFor("b")), 0);
  EXPECT_TRUE(source.isRunning());
  EXPECT_EQ(source.getConfig().deviceId, "b");

  script.openFails = true;
  EXPECT_EQ(source.updateConfig(ConfigFor("c")), -1);
  EXPECT_EQ(source.getState(), AudioSourceState::UNINITIALIZED);
  EXPECT_EQ(source.failure(), AudioSourceError::DEVICE_NOT_FOUND);
}

TEST(CapturerAudioSourceTest, VolumeIsClampedAndMuteIsKept) {
  Script script;
  ScriptedSource source(&script);
  EXPECT_FLOAT_EQ(source.getVolume(), 1.0f);
  source.setVolume(2.0f);
  EXPECT_FLOAT_EQ(source.getVolume(), 1.0f);
  source.setVolume(-1.0f);
  EXPECT_FLOAT_EQ(source.getVolume(), 0.0f);
  EXPECT_FALSE(source.isMuted());
  source.setMuted(true);
  EXPECT_TRUE(source.isMuted());
}

struct GainCase {
  float volume;
  bool muted;
  std::vector<int16_t> in;
  std::vector<int16_t> out;
  bool passedUnchanged;  // the capturer's own buffer reaches the callback
};

TEST(CapturerAudioSourceTest, VolumeAndMuteActOnTheDeliveredSamples) {
  const GainCase cases[] = {
      {0.5f, false, {3, -3, 32767, -32768}, {1, -1, 16383, -16384}, false},
      {0.9995f, false, {3, -3, 100, -100}, {3, -3, 100, -100}, true},
      {1.0f, true, {3, -3, 32767, -32768}, {0, 0, 0, 0}, false},
      {0.0f, false, {5, -5, 7, -7}, {0, 0, 0, 0}, false},
  };
  for (const GainCase& c : cases) {
    Script script;
    ScriptedSource source(&script);
    ASSERT_EQ(source.initialize(AudioSourceConfig{}), 0);
    ASSERT_EQ(source.start(), 0);
    source.setVolume(c.volume);
    source.setMuted(c.muted);
    std::vector<int16_t> got;
    const int16_t* seenPointer = nullptr;
    AudioFrame seen;
    source.setFrameCallback([&](const AudioFrame& f) {
      seen = f;
      seenPointer = f.samples;
      got.assign(f.samples, f.samples + f.frames * f.channels);
    });
    script.callback(c.in.data(), 2, 2, 48000, 1234);
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(seenPointer == c.in.data(), c.passedUnchanged);
    EXPECT_EQ(seen.frames, 2);
    EXPECT_EQ(seen.channels, 2);
    EXPECT_EQ(seen.sampleRate, 48000);
    EXPECT_EQ(seen.timestampNs, 1234);
    EXPECT_EQ(seen.playbackRate, 1.0);
  }
}

TEST(CapturerAudioSourceTest, AFrameCallbackMayReplaceTheCallbacks) {
  Script script;
  ScriptedSource source(&script);
  ASSERT_EQ(source.initialize(AudioSourceConfig{}), 0);
  ASSERT_EQ(source.start(), 0);
  int first = 0;
  int second = 0;
  source.setFrameCallback([&](const AudioFrame&) {
    ++first;
    source.setStateCallback(nullptr);
    source.setFrameCallback([&](const AudioFrame&) { ++second; });
  });
  const int16_t pcm[4] = {1, 2, 3, 4};
  script.callback(pcm, 2, 2, 48000, 0);
  script.callback(pcm, 2, 2, 48000, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(SampleGainTest, ScalesInPlaceAndClampsBeyondTheRange) {
  std::vector<int16_t> pcm = {32767, -32768, 101, -101};
  ScaleSamples(pcm.data(), pcm.data(), pcm.size(), 0.5f);
  EXPECT_EQ(pcm, (std::vector<int16_t>{16383, -16384, 50, -50}));
  std::vector<int16_t> loud = {32000, -32000};
  ScaleSamples(loud.data(), loud.data(), loud.size(), 1.5f);  // not reachable through
  EXPECT_EQ(loud, (std::vector<int16_t>{32767, -32768}));    // a source; still safe
}

}  // namespace
}  // namespace orvan::internal
