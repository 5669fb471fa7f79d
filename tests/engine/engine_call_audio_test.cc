// Real audio through a ONE_TO_ONE call: two engines in separate processes,
// each with the SDK's audio device modules on its own PulseAudio server. A
// tone played into one side's microphone comes out of the other side's
// speaker (read from the speaker's monitor), both ways; muting stops it. A
// host's system sound (what its default output plays) reaches the controller
// when the host's source is the system's sound or the mix, and not from the
// microphone source.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_call_audio_fixture.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using Side = CallAudioSide;
using namespace std::chrono_literals;

constexpr char kVhost[] = "audio";
constexpr int kOneToOne = 0;
constexpr auto kWait = 40s;
constexpr double kAliceToneHz = 700.0;
constexpr double kBobToneHz = 1100.0;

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

// A microphone lost during a call reaches the application as local audio
// UNAVAILABLE, and its return as AVAILABLE (recovered); the call goes on.
TEST_F(CallAudioTest, AMicrophoneLostDuringTheCallIsReportedAsLocalAudioState) {
  Side aliceSide("alice"), bobSide("bob");
  ASSERT_TRUE(aliceSide.ok() && bobSide.ok());
  ASSERT_TRUE(aliceSide.playIntoMicrophone(kAliceToneHz));
  ASSERT_TRUE(bobSide.listen());
  Host& alice = startAudioHost("alice", aliceSide);
  Host& bob = startAudioHost("bob", bobSide);
  ASSERT_NO_FATAL_FAILURE(joinChannel(alice, kVhost, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinChannel(bob, kVhost, "bob", kOneToOne));
  ASSERT_TRUE(WaitUntil([&] { return bobSide.toneShareDb(kAliceToneHz) > kHeardShareDb; }, kWait))
      << "alice's tone at bob's speaker: " << bobSide.toneShareDb(kAliceToneHz) << " dB";

  constexpr int kAvailable = 0, kUnavailable = 1, kInternal = 0, kRecovered = 2;
  size_t mark = alice.eventCount();
  ASSERT_TRUE(aliceSide.unplugMicrophone());
  EXPECT_FALSE(alice.waitFor(Host::is("localAudioState", {{"state", kUnavailable}, {"reason", kInternal}}), kWait,
                             mark)
                   .is_null())
      << alice.logText();
  mark = alice.eventCount();
  ASSERT_TRUE(aliceSide.plugMicrophone());
  EXPECT_FALSE(alice.waitFor(Host::is("localAudioState", {{"state", kAvailable}, {"reason", kRecovered}}), kWait,
                             mark)
                   .is_null())
      << alice.logText();
  EXPECT_TRUE(WaitUntil([&] { return bobSide.toneShareDb(kAliceToneHz) > kHeardShareDb; }, kWait))
      << "alice's tone after her microphone came back: " << bobSide.toneShareDb(kAliceToneHz) << " dB";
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
