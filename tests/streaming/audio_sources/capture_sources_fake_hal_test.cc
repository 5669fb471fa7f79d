// The microphone and system-audio sources over a scripted sound server: what
// a real server will not do on demand (format changes under a running
// stream, denied access, a missing default) and the device rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake_audio_hal.h"
#include "streaming/audio_sources/audio_source_factory.h"
#include "streaming/audio_sources/loopback_audio_source.h"
#include "streaming/audio_sources/microphone_access.h"
#include "streaming/audio_sources/microphone_audio_source.h"
#include "streaming/audio_sources/microphone_capturer.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

AudioHalDevice Input(const std::string& id, AudioStreamFormat format = {48000, 2}) {
  AudioHalDevice d;
  d.id = id;
  d.name = id + " name";
  d.input = true;
  d.nativeFormat = format;
  return d;
}

AudioHalDevice Output(const std::string& id) {
  AudioHalDevice d;
  d.id = id;
  d.name = id + " name";
  d.monitorSource = id + ".monitor";
  return d;
}

AudioHalDevice MonitorOf(const std::string& sink) {
  AudioHalDevice d = Input(sink + ".monitor");
  d.monitorOf = sink;
  return d;
}

// Frames as they reach the source's frame callback (any thread).
class FrameLog {
 public:
  IAudioSource::FrameCallback callback() {
    return [this](const AudioFrame& f) {
      std::lock_guard<std::mutex> lock(lock_);
      frames_ += f.frames;
      rates_.push_back(f.sampleRate);
      channels_.push_back(f.channels);
      samples_.insert(samples_.end(), f.samples, f.samples + f.frames * f.channels);
    };
  }
  int frames() {
    std::lock_guard<std::mutex> lock(lock_);
    return frames_;
  }
  std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> lock(lock_);
    return samples_;
  }
  bool allAt(int rate, int channels) {
    std::lock_guard<std::mutex> lock(lock_);
    return std::all_of(rates_.begin(), rates_.end(), [&](int r) { return r == rate; }) &&
           std::all_of(channels_.begin(), channels_.end(), [&](int c) { return c == channels; });
  }

 private:
  std::mutex lock_;
  int frames_ = 0;
  std::vector<int> rates_;
  std::vector<int> channels_;
  std::vector<int16_t> samples_;
};

// `frames` frames of `channels` channels where channel c of frame f is
// 100 x (c + 1) with the frame's sign alternating.
std::vector<int16_t> Ramp(int frames, int channels) {
  std::vector<int16_t> pcm;
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(100 * (c + 1)));
  }
  return pcm;
}

AudioSourceConfig MicConfig(const std::string& deviceId) {
  AudioSourceConfig config;
  config.deviceId = deviceId;
  return config;
}

class CaptureSourcesFakeHal : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_ = std::make_shared<FakeAudioHal>();
    hal_->addDevice(Input("builtin"));
    hal_->addDevice(Input("usb", {44100, 1}));
    hal_->addDevice(Output("speakers"));
    hal_->addDevice(MonitorOf("speakers"));
    hal_->setDefault(true, "builtin");
    hal_->setDefault(false, "speakers");
  }
  void TearDown() override { SetMicrophoneAccess(MicrophoneAccess::kGranted); }

  std::shared_ptr<FakeAudioHal> hal_;
};

TEST_F(CaptureSourcesFakeHal, DeviceFormatsAreDeliveredAs48kStereo) {
  struct Case {
    AudioStreamFormat device;
    std::vector<int16_t> firstFrame;  // what one input frame becomes
  };
  const Case cases[] = {
      {{48000, 1}, {100, 100}},       // mono goes to both sides
      {{48000, 4}, {100, 200}},       // channels 2 and 3 are dropped
      {{44100, 2}, {}},               // resampled: counted, not compared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.channels * 100000 + c.device.sampleRate);
    hal_->addDevice(Input("dev", c.device));
    MicrophoneAudioSource source(hal_);
    FrameLog log;
    source.setFrameCallback(log.callback());
    ASSERT_EQ(source.initialize(MicConfig("dev")), 0);
    EXPECT_EQ(source.getSampleRate(), 48000);
    EXPECT_EQ(source.getChannels(), 2);
    ASSERT_EQ(source.start(), 0);
    const std::vector<int16_t> pcm = Ramp(441, c.device.channels);
    for (int i = 0; i < 10; ++i) hal_->pushCapture("dev", pcm.data(), 441, 0);
    EXPECT_TRUE(log.allAt(48000, 2));
    if (c.firstFrame.empty()) {
      // 4410 frames at 44.1 kHz are 4800 at 48 kHz, less what the filter holds back.
      EXPECT_NEAR(log.frames(), 4800, 64);
    } else {
      ASSERT_EQ(log.frames(), 4410);
      const std::vector<int16_t> got = log.samples();
      EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 2), c.firstFrame);
    }
    source.release();
    hal_->removeDevice(true, "dev");
  }
}

TEST_F(CaptureSourcesFakeHal, AbsentDeviceFallsBackToTheDefaultInput) {
  auto capturer = std::make_unique<MicrophoneCapturer>(hal_);
  ASSERT_TRUE(capturer->Initialize("unplugged"));
  EXPECT_TRUE(capturer->usedFallbackDevice());
  EXPECT_EQ(capturer->lastError(), AudioSourceError::NONE);
  EXPECT_EQ(capturer->currentDeviceId(), "builtin");

  ASSERT_TRUE(capturer->Initialize());  // the default itself is no fallback
  EXPECT_FALSE(capturer->usedFallbackDevice());

  MicrophoneAudioSource source(hal_);
  EXPECT_EQ(source.initialize(MicConfig("unplugged")), 0);
  EXPECT_EQ(source.lastError(), AudioSourceError::NONE);
}

TEST_F(CaptureSourcesFakeHal, FailuresKeepTheirReason) {
  SetMicrophoneAccess(MicrophoneAccess::kDenied);
  MicrophoneAudioSource denied(hal_);
  EXPECT_EQ(denied.initialize(MicConfig("")), -1);
  EXPECT_EQ(denied.lastError(), AudioSourceError::PERMISSION_DENIED);
  EXPECT_EQ(denied.getState(), AudioSourceState::UNINITIALIZED);
  SetMicrophoneAccess(MicrophoneAccess::kNotDetermined);  // tried, not refused
  EXPECT_EQ(denied.initialize(MicConfig("")), 0);

  hal_->setDefault(true, "");
  MicrophoneAudioSource noDefault(hal_);
  EXPECT_EQ(noDefault.initialize(MicConfig("gone")), -1);
  EXPECT_EQ(noDefault.lastError(), AudioSourceError::DEVICE_NOT_FOUND);

  hal_->setFailing(true);
  MicrophoneAudioSource noServer(hal_);
  EXPECT_EQ(noServer.initialize(MicConfig("builtin")), -1);
  EXPECT_NE(noServer.lastError(), AudioSourceError::NONE);
}

TEST_F(CaptureSourcesFakeHal, RateChangeUnderARunningStreamKeeps48k) {
  MicrophoneAudioSource source(hal_);
  FrameLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(MicConfig("builtin")), 0);
  ASSERT_EQ(source.start(), 0);
  const std::vector<int16_t> stereo = Ramp(480, 2);
  hal_->pushCapture("builtin", stereo.data(), 480, 0);
  ASSERT_TRUE(hal_->changeFormat(true, "builtin", {96000, 1}));
  const std::vector<int16_t> mono = Ramp(960, 1);
  for (int i = 0; i < 10; ++i) hal_->pushCapture("builtin", mono.data(), 960, 0);
  EXPECT_TRUE(log.allAt(48000, 2));
  EXPECT_NEAR(log.frames(), 480 + 4800, 64);
  EXPECT_TRUE(source.isRunning());
}

TEST_F(CaptureSourcesFakeHal, RemovedDeviceWhileCapturingFallsBackToTheDefault) {
  MicrophoneCapturer capturer(hal_);
  std::mutex lock;
  std::vector<int16_t> firstSamples;
  capturer.SetCallback([&](const int16_t* pcm, int, int, int, int64_t) {
    std::lock_guard<std::mutex> guard(lock);
    firstSamples.push_back(pcm[0]);
  });
  ASSERT_TRUE(capturer.Initialize("usb"));
  ASSERT_TRUE(capturer.Start());
  EXPECT_FALSE(capturer.usedFallbackDevice());

  ASSERT_TRUE(hal_->removeDevice(true, "usb"));
  ASSERT_TRUE(test::WaitUntil([&] { return capturer.currentDeviceId() == "builtin"; }));
  EXPECT_TRUE(capturer.usedFallbackDevice());
  EXPECT_EQ(capturer.lastError(), AudioSourceError::NONE);
  const std::vector<int16_t> pcm(96, 7);
  ASSERT_TRUE(test::WaitUntil([&] {
    hal_->pushCapture("builtin", pcm.data(), 48, 0);
    std::lock_guard<std::mutex> guard(lock);
    return !firstSamples.empty() && firstSamples.back() == 7;
  }));
  capturer.Release();
}

TEST_F(CaptureSourcesFakeHal, MicrophoneListLeavesOutMonitorsAndTheSdksOwnDevices) {
  AudioHalDevice own = Input(std::string("x.") + kSdkOwnAudioDeviceMark + "1");
  hal_->addDevice(own);
  const auto list = MicrophoneCapturer::enumerateInputDevices(hal_.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "builtin");
  EXPECT_TRUE(list[0].isDefault);
  EXPECT_EQ(list[1].id, "usb");
  EXPECT_FALSE(list[1].isDefault);
  EXPECT_TRUE(list[1].isInput);
}

TEST_F(CaptureSourcesFakeHal, SystemAudioIsTheDefaultOutputsMonitor) {
  LoopbackAudioSource source(hal_);
  FrameLog log;
  source.setFrameCallback(log.callback());
  ASSERT_EQ(source.initialize(MicConfig("ignored")), 0);
  ASSERT_EQ(source.start(), 0);
  const std::vector<int16_t> pcm = Ramp(480, 2);
  EXPECT_EQ(hal_->pushCapture("speakers.monitor", pcm.data(), 480, 0), 1);
  EXPECT_EQ(log.frames(), 480);
  EXPECT_EQ(source.getType(), AUDIO_SOURCE_LOOPBACK);

  // Stop keeps the stream; the next start delivers again at once.
  EXPECT_EQ(source.stop(), 0);
  EXPECT_EQ(hal_->pushCapture("speakers.monitor", pcm.data(), 480, 0), 0);
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(hal_->pushCapture("speakers.monitor", pcm.data(), 480, 0), 1);

  hal_->setDefault(false, "");
  LoopbackAudioSource noOutput(hal_);
  EXPECT_EQ(noOutput.initialize(AudioSourceConfig{}), -1);
}

TEST_F(CaptureSourcesFakeHal, FactoryBuildsOnlyTheTypesItHas) {
  auto previous = ReplaceProcessAudioHal(hal_);
  struct Case {
    int32_t type;
    bool built;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false},
                        Case{4, false}, Case{5, false}, Case{-1, false}, Case{6, false}}) {
    AudioSourceConfig config;
    config.type = static_cast<AudioSourceType>(c.type);
    auto source = AudioSourceFactory::create(config);
    SCOPED_TRACE(c.type);
    ASSERT_EQ(source != nullptr, c.built);
    if (source) {
      EXPECT_EQ(source->getType(), config.type);
      EXPECT_EQ(source->getState(), AudioSourceState::UNINITIALIZED);
    }
  }
  const auto speakers = AudioSourceFactory::enumerateSpeakers();
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_EQ(speakers[0].id, "speakers");
  EXPECT_TRUE(speakers[0].isDefault);
  EXPECT_EQ(AudioSourceFactory::enumerateMicrophones().size(), 2u);
  ReplaceProcessAudioHal(previous);
}

}  // namespace
}  // namespace orvan::internal
