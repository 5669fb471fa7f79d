// Real audio through a ONE_TO_ONE call: two engines in separate processes,
// each with the SDK's audio device modules on its own PulseAudio server. A
// tone played into one side's microphone comes out of the other side's
// speaker (read from the speaker's monitor), both ways; muting stops it.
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

  bool playIntoMicrophone(double hz) {
    const std::string wav = dir_.write("tone.wav", SineWav(hz, 0.4, 60.0));
    std::string error;
    return player_.spawn({"/usr/bin/paplay", "--server=" + server_.address(), "--device=feed", wav},
                         dir_.file("paplay.log"), &error);
  }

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
  std::string name_;
  TempDir dir_;
  PulseServer server_;
  ChildProcess player_;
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
