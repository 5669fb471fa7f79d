// Real audio through a ONE_TO_ONE call: two engines in separate processes,
// each with the SDK's audio device modules on its own PulseAudio server. A
// tone played into one side's microphone comes out of the other side's
// speaker (read from the speaker's monitor), both ways; muting stops it. A
// host's system sound (what its default output plays) reaches the controller
// when the host's source is the system's sound or the mix, and not from the
// microphone source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "platform/audio_hal.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "audio";
constexpr int kOneToOne = 0;
constexpr auto kWait = 40s;
constexpr int kRate = 48000;
constexpr double kAliceToneHz = 700.0;
constexpr double kBobToneHz = 1100.0;
// Heard: the tone carries at least a quarter of what the speaker plays.
constexpr double kHeardShareDb = -6.0;

// One side's sound server: its speaker (the default output) and a
// microphone fed from the sink "feed".
class Side {
 public:
  explicit Side(const std::string& name)
      : name_(name),
        server_(std::vector<std::string>{
            "load-module module-null-sink sink_name=spk rate=48000 channels=2 "
            "sink_properties=device.description=Speaker",
            "load-module module-null-sink sink_name=feed rate=48000 channels=2 "
            "sink_properties=device.description=Feed",
            "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 "
            "channels=2 source_properties=device.description=Microphone",
            "set-default-sink spk",
            "set-default-source mic",
        }) {}

  bool ok() const { return server_.ok(); }
  std::string address() const { return server_.address(); }

  // A tone into the microphone, or played by the machine (into its speaker,
  // the default output, whose monitor is the system's sound).
  bool playIntoMicrophone(double hz) { return play(microphonePlayer_, "feed", hz); }
  bool playOnSpeaker(double hz) { return play(speakerPlayer_, "spk", hz); }

  // Starts reading what the speaker plays.
  bool listen() {
    hal_ = internal::CreatePulseAudioHal(server_.address());
    internal::AudioCaptureHandlers handlers;
    handlers.onData = [this](const int16_t* pcm, int32_t frames,
                             const internal::AudioStreamFormat& format, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int32_t i = 0; i < frames; ++i) heard_.push_back(pcm[i * format.channels]);
    };
    monitor_ = hal_->openCapture("spk.monitor", {}, handlers, nullptr);
    return monitor_ && monitor_->start() == internal::AudioHalStatus::kOk;
  }

  // Share of `hz` in the last 200 ms the speaker played.
  double toneShareDb(double hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t window = kRate / 5;
    if (heard_.size() < window) return -200.0;
    return ToneShareDb(std::vector<double>(heard_.end() - window, heard_.end()), hz);
  }

 private:
  bool play(ChildProcess& player, const std::string& sink, double hz) {
    const std::string wav = dir_.write(sink + ".wav", SineWav(hz, 0.4, 120.0));
    std::string error;
    return player.spawn({"/usr/bin/paplay", "--server=" + server_.address(), "--device=" + sink, wav},
                        dir_.file(sink + "-paplay.log"), &error);
  }

  std::string name_;
  TempDir dir_;
  PulseServer server_;
  ChildProcess microphonePlayer_;
  ChildProcess speakerPlayer_;
  std::unique_ptr<internal::IAudioHal> hal_;
  std::unique_ptr<internal::IAudioStream> monitor_;
  std::mutex mutex_;
  std::vector<double> heard_;
};

class CallAudioTest : public EngineHostFixture {
 protected:
  // A host whose engine uses the SDK's audio modules on `side`'s server.
  Host& startAudioHost(const std::string& name, Side& side) {
    ::setenv("PULSE_SERVER", side.address().c_str(), 1);
    Host& host = startHost(name, {{"sdkAudio", true}, {"microphone", true}});
    ::unsetenv("PULSE_SERVER");
    return host;
  }
};

TEST_F(CallAudioTest, ToneInOneMicrophoneIsHeardAtTheOtherSpeakerBothWaysAndMutingStopsIt) {
  Side aliceSide("alice"), bobSide("bob");
  ASSERT_TRUE(aliceSide.ok() && bobSide.ok());
  ASSERT_TRUE(aliceSide.playIntoMicrophone(kAliceToneHz));
  ASSERT_TRUE(bobSide.playIntoMicrophone(kBobToneHz));
  ASSERT_TRUE(aliceSide.listen() && bobSide.listen());
  Host& alice = startAudioHost("alice", aliceSide);
  Host& bob = startAudioHost("bob", bobSide);
  ASSERT_NO_FATAL_FAILURE(joinChannel(alice, kVhost, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinChannel(bob, kVhost, "bob", kOneToOne));

  EXPECT_TRUE(WaitUntil([&] { return bobSide.toneShareDb(kAliceToneHz) > kHeardShareDb; }, kWait))
      << "alice's tone at bob's speaker: " << bobSide.toneShareDb(kAliceToneHz) << " dB";
  EXPECT_TRUE(WaitUntil([&] { return aliceSide.toneShareDb(kBobToneHz) > kHeardShareDb; }, kWait))
      << "bob's tone at alice's speaker: " << aliceSide.toneShareDb(kBobToneHz) << " dB";

  const Json reply = alice.request({{"cmd", "microphone"}, {"enabled", false}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  EXPECT_TRUE(WaitUntil([&] { return bobSide.toneShareDb(kAliceToneHz) < -30.0; }, kWait))
      << "alice muted, her tone at bob's speaker: " << bobSide.toneShareDb(kAliceToneHz) << " dB";
  // Bob's direction is untouched. Read over a wait, not at one instant: on
  // two loaded cores a starved playout thread can dip one reading below the
  // mark (readings of -6.5 and -11.6 dB were seen).
  EXPECT_TRUE(WaitUntil([&] { return aliceSide.toneShareDb(kBobToneHz) > kHeardShareDb; }, kWait))
      << "alice muted, bob's tone at her speaker: " << aliceSide.toneShareDb(kBobToneHz) << " dB";
}

}  // namespace
}  // namespace orvan::test

namespace orvan::test {
namespace {

constexpr double kSystemToneHz = 900.0;
constexpr double kMicrophoneToneHz = 500.0;
constexpr int kMicrophoneSource = 0;
constexpr int kSystemSoundSource = 1;
constexpr int kMixedSource = 2;
// Absent: the tone is below a thousandth of what the speaker plays.
constexpr double kAbsentShareDb = -30.0;
// Heard beside another tone of the same level.
constexpr double kHeardInMixDb = -9.0;

// A host that shares its screen and the system's sound, as the application's
// host does, and a controller that only listens. The host's machine plays a
// tone (its system sound) while another tone goes into its microphone.
class HostSoundTest : public CallAudioTest {
 protected:
  void SetUp() override {
    CallAudioTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(hostSide_.ok() && controllerSide_.ok());
    ASSERT_TRUE(hostSide_.playOnSpeaker(kSystemToneHz));
    ASSERT_TRUE(hostSide_.playIntoMicrophone(kMicrophoneToneHz));
    ASSERT_TRUE(controllerSide_.listen());
  }

  Host& startHostWithSource(int source) {
    ::setenv("PULSE_SERVER", hostSide_.address().c_str(), 1);
    Host& host = startHost("host", {{"sdkAudio", true}, {"microphone", true}, {"audioSource", source}});
    ::unsetenv("PULSE_SERVER");
    return host;
  }

  void joinAndShare(Host& host) {
    ASSERT_NO_FATAL_FAILURE(joinChannel(host, kVhost, "host", kOneToOne));
    const Json started = host.request({{"cmd", "screenShare"}, {"width", 320}, {"height", 180}, {"fps", 10}});
    ASSERT_EQ(started.value("result", -1), 0) << started.dump();
  }

  // Waits until the controller's speaker plays the system tone and the
  // microphone tone, or not, as asked.
  bool controllerHears(bool system, bool microphone) {
    return WaitUntil(
        [&] {
          const double systemDb = controllerSide_.toneShareDb(kSystemToneHz);
          const double microphoneDb = controllerSide_.toneShareDb(kMicrophoneToneHz);
          const bool both = system && microphone;
          return (system ? systemDb > (both ? kHeardInMixDb : kHeardShareDb) : systemDb < kAbsentShareDb) &&
                 (microphone ? microphoneDb > (both ? kHeardInMixDb : kHeardShareDb)
                             : microphoneDb < kAbsentShareDb);
        },
        kWait);
  }
  std::string heard() {
    return "system tone " + std::to_string(controllerSide_.toneShareDb(kSystemToneHz)) +
           " dB, microphone tone " + std::to_string(controllerSide_.toneShareDb(kMicrophoneToneHz)) + " dB";
  }

  Side hostSide_{"host"};
  Side controllerSide_{"controller"};
};

TEST_F(HostSoundTest, SystemSoundReachesTheControllerAndTheMicrophoneSourceDoesNotCarryIt) {
  Host& host = startHostWithSource(kSystemSoundSource);
  Host& controller = startAudioHost("controller", controllerSide_);
  ASSERT_NO_FATAL_FAILURE(joinAndShare(host));
  ASSERT_NO_FATAL_FAILURE(joinChannel(controller, kVhost, "controller", kOneToOne));
  EXPECT_TRUE(controllerHears(true, false)) << "system sound: " << heard();

  // Mixed in the running call: the microphone joins the system's sound.
  ASSERT_EQ(host.request({{"cmd", "audioSource"}, {"type", kMixedSource}}).value("result", -1), 0);
  EXPECT_TRUE(controllerHears(true, true)) << "mixed: " << heard();

  // The microphone alone is the next call's: the host leaves and comes back.
  ASSERT_EQ(host.request({{"cmd", "audioSource"}, {"type", kMicrophoneSource}}).value("result", -1), 0);
  host.request({{"cmd", "leave"}});
  ASSERT_NO_FATAL_FAILURE(joinAndShare(host));
  EXPECT_TRUE(controllerHears(false, true)) << "microphone: " << heard();
}

}  // namespace
}  // namespace orvan::test
