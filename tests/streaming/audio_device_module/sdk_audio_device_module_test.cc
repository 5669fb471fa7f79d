// The SDK's audio device modules per scene, on a private PulseAudio server:
// what each scene records and plays, the microphone's mute and switching, and
// the capture-failure observers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_hal.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/loopback_audio_device_module.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr double kMicToneHz = 700.0;
constexpr double kSecondMicToneHz = 1100.0;
constexpr double kPlayedToneHz = 450.0;
// A tone is "heard" when it carries most of a window's power, "absent" when
// the window is near silence.
constexpr double kHeardShareDb = -3.0;
constexpr double kSilentRms = 30.0;
constexpr auto kMaxSwitchGap = 200ms;

double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

// libwebrtc's side of a module: keeps what is recorded (left channel, with the
// arrival time of every block) and answers playout with a tone.
class RecordingTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame,
                                  size_t channels, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t& newMicLevel) override {
    newMicLevel = 0;
    const auto* pcm = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < frames; ++i) recorded_.push_back(pcm[i * channels]);
    arrivals_.push_back(Clock::now());
    (void)bytesPerFrame;
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t rate, void* data,
                           size_t& samplesOut, int64_t*, int64_t*) override {
    auto* pcm = static_cast<int16_t*>(data);
    for (size_t i = 0; i < frames; ++i) {
      const auto s = static_cast<int16_t>(
          8000 * std::sin(2 * M_PI * kPlayedToneHz * static_cast<double>(phase_++) / rate));
      for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = s;
    }
    samplesOut = frames * channels;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  // The last `frames` recorded samples once that many arrived after now.
  std::vector<double> nextWindow(size_t frames) {
    size_t start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start = recorded_.size();
    }
    test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return recorded_.size() >= start + frames;
    }, 10s);
    std::lock_guard<std::mutex> lock(mutex_);
    if (recorded_.size() < start + frames) return {};
    return std::vector<double>(recorded_.end() - frames, recorded_.end());
  }
  size_t blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  // The longest wait between two recorded blocks after block `from`.
  Clock::duration longestGapSince(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration longest{};
    for (size_t i = std::max<size_t>(from, 1); i < arrivals_.size(); ++i) {
      longest = std::max(longest, arrivals_[i] - arrivals_[i - 1]);
    }
    return longest;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> recorded_;
  std::vector<Clock::time_point> arrivals_;
  uint64_t phase_ = 0;
};

TEST(SdkAudioSceneTest, NamesAndWhatEachSceneAssembles) {
  EXPECT_STREQ(SdkAudioSceneName(2), "call");
  EXPECT_STREQ(SdkAudioSceneName(4), "conference-subscribe");
  EXPECT_STREQ(SdkAudioSceneName(6), "unknown");
  EXPECT_STREQ(SdkAudioSceneName(-1), "unknown");

  struct Case {
    int32_t scene;
    AudioSourceType configured;
    int recordingDevices;
    AudioSourceType captured;
    bool echoCancellation;
  };
  const Case cases[] = {
      {kSdkAudioSceneLivePush, AUDIO_SOURCE_MIXED, 2, AUDIO_SOURCE_MIXED, false},
      {kSdkAudioSceneLivePull, AUDIO_SOURCE_MICROPHONE, 0, AUDIO_SOURCE_LOOPBACK, false},
      {kSdkAudioSceneCall, AUDIO_SOURCE_LOOPBACK, 2, AUDIO_SOURCE_MICROPHONE, true},
      {kSdkAudioSceneConferencePublish, AUDIO_SOURCE_LOOPBACK, 2, AUDIO_SOURCE_MICROPHONE, true},
      {kSdkAudioSceneConferenceSubscribe, AUDIO_SOURCE_MIXED, 0, AUDIO_SOURCE_LOOPBACK, false},
      {kSdkAudioSceneDesktopShare, AUDIO_SOURCE_MIXED, 2, AUDIO_SOURCE_MIXED, false},
      {9, AUDIO_SOURCE_MICROPHONE, 0, AUDIO_SOURCE_LOOPBACK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SdkAudioSceneName(c.scene));
    auto module = CreateSdkAudioDeviceModule(c.scene, {c.configured, ""});
    ASSERT_TRUE(module);
    EXPECT_EQ(module->RecordingDevices(), c.recordingDevices);
    EXPECT_EQ(module->audioSourceType(), c.captured);
    EXPECT_EQ(module->echoCancellation(), c.echoCancellation);
  }
}

TEST(SdkAudioSceneTest, ModuleWithoutPlayoutOrCaptureAnswersTheNoDeviceResults) {
  auto module = CreateSdkAudioDeviceModule(9, {});
  ASSERT_EQ(module->Init(), 0);
  EXPECT_EQ(module->InitPlayout(), -1);
  EXPECT_EQ(module->StartPlayout(), -1);
  EXPECT_EQ(module->StopPlayout(), 0);
  uint16_t delay = 7;
  EXPECT_EQ(module->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 0);
  EXPECT_EQ(module->InitRecording(), -1);
  EXPECT_EQ(module->StartRecording(), -1);
  char name[webrtc::kAdmMaxDeviceNameSize];
  char guid[webrtc::kAdmMaxGuidSize];
  ASSERT_EQ(module->RecordingDeviceName(1, name, guid), 0);
  EXPECT_STREQ(name, "System Audio");
  EXPECT_STREQ(guid, "loopback");
  EXPECT_EQ(module->RecordingDeviceName(2, name, guid), -1);
  EXPECT_EQ(module->Terminate(), 0);
}

TEST(ResolveMicrophoneDeviceIdTest, RequestedThenDefaultThenFirst) {
  const std::vector<AudioSourceDeviceInfo> devices = {
      {"a", "A", true, false}, {"b", "B", true, true}, {"c", "C", true, false}};
  EXPECT_EQ(ResolveMicrophoneDeviceId(devices, "c"), "c");
  EXPECT_EQ(ResolveMicrophoneDeviceId(devices, "gone"), "b");
  EXPECT_EQ(ResolveMicrophoneDeviceId(devices, ""), "b");
  EXPECT_EQ(ResolveMicrophoneDeviceId({{"a", "A", true, false}}, "gone"), "a");
  EXPECT_EQ(ResolveMicrophoneDeviceId({}, "x"), "");
}

TEST(LoopbackAudioDeviceModuleTest, ObserversLearnACaptureFailureAndAStandingOneAtOnce) {
  // A sound server that does not exist: the capture cannot be built.
  auto previous = ReplaceProcessAudioHal(CreatePulseAudioHal("unix:/nonexistent/native"));
  auto module = CreateSdkAudioDeviceModule(kSdkAudioSceneConferencePublish, {});
  std::vector<AudioSourceError> first, late;
  int owner1 = 0, owner2 = 0;
  module->addCaptureFailureObserver(&owner1, [&](AudioSourceError e, const std::string&) {
    first.push_back(e);
  });
  EXPECT_EQ(module->Init(), -1);
  EXPECT_EQ(first, std::vector<AudioSourceError>{AudioSourceError::CAPTURE_FAILED});
  std::string lateMessage;
  module->addCaptureFailureObserver(&owner2, [&](AudioSourceError e, const std::string& text) {
    late.push_back(e);
    lateMessage = text;
  });
  EXPECT_EQ(late, std::vector<AudioSourceError>{AudioSourceError::CAPTURE_FAILED});
  EXPECT_EQ(lateMessage, "microphone capture is currently unavailable");
  module->removeCaptureFailureObserver(&owner1);
  module->removeCaptureFailureObserver(&owner2);
  ReplaceProcessAudioHal(previous);
}

class SdkAudioDeviceModulePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=spk rate=48000 channels=2 "
        "sink_properties=device.description=Speaker",
        "load-module module-null-sink sink_name=feed rate=48000 channels=2 "
        "sink_properties=device.description=Feed",
        "load-module module-null-sink sink_name=feed2 rate=48000 channels=2 "
        "sink_properties=device.description=Feed2",
        "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 "
        "channels=2 source_properties=device.description=Microphone",
        "load-module module-remap-source master=feed2.monitor source_name=mic2 rate=48000 "
        "channels=2 source_properties=device.description=Headset",
        "set-default-sink spk",
        "set-default-source mic",
    });
    ASSERT_TRUE(server_->ok()) << server_->error();
    previous_ = ReplaceProcessAudioHal(CreatePulseAudioHal(server_->address()));
  }
  void TearDown() override { ReplaceProcessAudioHal(previous_); }

  // Plays a tone into `sink` for the rest of the test.
  void play(const std::string& sink, double hz, test::ChildProcess& player) {
    const std::string wav = dir_.write(sink + ".wav", test::SineWav(hz, 0.5, 30.0));
    std::string error;
    ASSERT_TRUE(player.spawn({"/usr/bin/paplay", "--server=" + server_->address(),
                              "--device=" + sink, wav},
                             dir_.file(sink + ".log"), &error))
        << error;
  }

  // Records the call scene's microphone into `transport`.
  rtc::scoped_refptr<LoopbackAudioDeviceModule> startCall(RecordingTransport& transport,
                                                          const std::string& microphone = "") {
    auto module = CreateSdkAudioDeviceModule(kSdkAudioSceneCall, {AUDIO_SOURCE_MICROPHONE,
                                                                   microphone});
    EXPECT_EQ(module->RegisterAudioCallback(&transport), 0);
    EXPECT_EQ(module->Init(), 0);
    EXPECT_EQ(module->InitRecording(), 0);
    EXPECT_EQ(module->StartRecording(), 0);
    return module;
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  std::shared_ptr<IAudioHal> previous_;
};

TEST_F(SdkAudioDeviceModulePulse, CallSceneRecordsTheMicrophoneAndMutingSilencesIt) {
  test::ChildProcess player;
  play("feed", kMicToneHz, player);
  RecordingTransport transport;
  auto module = startCall(transport);
  // The tone survives echo processing (nothing plays, the reference is silent).
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ToneShareDb(transport.nextWindow(kRate / 10), kMicToneHz) > kHeardShareDb; },
      10s));
  module->setMicrophoneMuted(true);
  ASSERT_TRUE(test::WaitUntil([&] { return Rms(transport.nextWindow(kRate / 10)) < kSilentRms; },
                              10s));
  module->setMicrophoneMuted(false);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ToneShareDb(transport.nextWindow(kRate / 10), kMicToneHz) > kHeardShareDb; },
      10s));
  // The meter holds a chunk's peak and decays by a fifth per 10 ms chunk, and a chunk the
  // microphone did not fill in time mixes as silence, so one read may fall between peaks.
  EXPECT_TRUE(test::WaitUntil([&] { return module->measuredInputLevel() > 0.1f; }, 2s))
      << "input level " << module->measuredInputLevel();
  EXPECT_EQ(module->Terminate(), 0);
}

TEST_F(SdkAudioDeviceModulePulse, CallScenePlaysRemoteAudioAndFeedsTheEchoReference) {
  auto reference = streaming::EchoReferenceBus::instance().subscribe();
  RecordingTransport transport;
  auto module = startCall(transport);
  // What the speaker plays, read back from its monitor.
  std::mutex mutex;
  std::vector<double> heard;
  AudioCaptureHandlers handlers;
  handlers.onData = [&](const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                        int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int32_t i = 0; i < frames; ++i) heard.push_back(pcm[i * format.channels]);
  };
  auto monitor = ProcessAudioHal()->openCapture("spk.monitor", {}, handlers, nullptr);
  ASSERT_TRUE(monitor);
  ASSERT_EQ(monitor->start(), AudioHalStatus::kOk);
  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  EXPECT_TRUE(module->Playing());
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (heard.size() < kRate / 5) return false;
    std::vector<double> window(heard.end() - kRate / 10, heard.end());
    return test::ToneShareDb(window, kPlayedToneHz) > kHeardShareDb;
  }, 10s));
  // What was heard 20 ms ago, as the echo processor reads a captured
  // chunk: a device that runs on a short queue is handed what it plays
  // just before it plays it.
  bool referenced = false;
  for (int i = 0; i < 20 && !referenced; ++i) {
    const streaming::EchoReferenceChunk chunk =
        reference->read(streaming::SteadyNowNs() - 20 * 1'000'000);
    referenced = std::any_of(chunk.begin(), chunk.end(), [](int16_t s) { return s > 1000; });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(referenced) << "played audio reaches the echo reference";
  monitor->stop();
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->Terminate(), 0);
}

TEST_F(SdkAudioDeviceModulePulse, SwitchingTheMicrophoneKeepsRecordingWithoutAGap) {
  test::ChildProcess first, second;
  play("feed", kMicToneHz, first);
  play("feed2", kSecondMicToneHz, second);
  RecordingTransport transport;
  auto module = startCall(transport);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ToneShareDb(transport.nextWindow(kRate / 10), kMicToneHz) > kHeardShareDb; },
      10s));
  const size_t before = transport.blocks();
  std::vector<AudioSourceError> reports;
  int owner = 0;
  module->addCaptureFailureObserver(&owner, [&](AudioSourceError e, const std::string&) {
    reports.push_back(e);
  });
  module->setMicrophoneDeviceId("mic2");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return test::ToneShareDb(transport.nextWindow(kRate / 10), kSecondMicToneHz) >
               kHeardShareDb;
      },
      10s));
  EXPECT_EQ(module->activeMicrophoneId(), "mic2");
  const auto gap = transport.longestGapSince(before);
  std::printf("microphone switch: longest gap between recorded blocks %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
  EXPECT_LT(gap, kMaxSwitchGap);
  module->removeCaptureFailureObserver(&owner);
  EXPECT_EQ(module->Terminate(), 0);
}

}  // namespace
}  // namespace orvan::internal
