// Sound in a GROUP room of four: each member's engine captures and plays on
// a PulseAudio server of its own, and a tone of its own goes into its
// microphone. Every member's speaker plays the other three tones and not its
// own; muting one member's audio stops what arrives of it (the server stops
// forwarding it and the speaker no longer plays it) while the others go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../engine_call_audio_fixture.h"
#include "group_room.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Voice {
  Member member;
  double hz;
};

const std::vector<Voice> kVoices = {{{"ann", 64, 64}, 500.0},
                                    {{"ben", 64, 192}, 700.0},
                                    {{"cid", 192, 64}, 1100.0},
                                    {{"dot", 192, 192}, 1500.0}};
// Heard: one of three tones of equal level has a third of the power (-4.8 dB);
// gaps and concealment of a loaded machine take some of it.
constexpr double kHeardInRoomDb = -15.0;
// A tone counts within 1% of its frequency (a 200 ms window resolves 5 Hz):
// sound played at another rate than it was made at, or whose packets are
// stretched between sender and receiver, is off by more (forwarding 10 ms
// frames as 20 ms packets once put it 2.4% low).
constexpr double kPitchTolerance = 0.01;
constexpr double kBandStepHz = 5.0;
// Absent: below a thousandth of what the speaker plays.
constexpr double kAbsentDb = -30.0;

class GroupAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ASSERT_TRUE(room_.started());
    for (const Voice& voice : kVoices) {
      auto side = std::make_unique<CallAudioSide>(voice.member.user);
      ASSERT_TRUE(side->ok()) << voice.member.user;
      ASSERT_TRUE(side->playIntoMicrophone(voice.hz));
      ASSERT_TRUE(side->listen());
      sides_.push_back(std::move(side));
    }
    for (size_t i = 0; i < kVoices.size(); ++i) {
      GroupJoin how;
      how.pulseServer = sides_[i]->address();
      how.init = {{"sdkAudio", true}, {"microphone", true}};
      room_.join(kVoices[i].member, how);
    }
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("GROUP_LOGS")) std::cerr << room_.logs();
  }

  // The strongest share of a frequency within the tolerance around `hz`.
  double bandShareDb(size_t listener, double hz) {
    double best = -300.0;
    for (double f = hz * (1 - kPitchTolerance); f <= hz * (1 + kPitchTolerance); f += kBandStepHz) {
      best = std::max(best, sides_[listener]->toneShareDb(f));
    }
    return best;
  }
  // What `listener`'s speaker plays of every voice, for failure messages.
  std::string heard(size_t listener) {
    std::ostringstream text;
    text << kVoices[listener].member.user << " hears";
    for (const Voice& voice : kVoices) {
      text << " " << voice.member.user << "=" << bandShareDb(listener, voice.hz) << "dB";
    }
    return text.str();
  }
  // Waits until `listener` hears exactly the voices `audible` says.
  bool hearsExactly(size_t listener, const std::vector<bool>& audible) {
    return WaitUntil(
        [&] {
          for (size_t i = 0; i < kVoices.size(); ++i) {
            const double db = bandShareDb(listener, kVoices[i].hz);
            if (audible[i] ? db <= kHeardInRoomDb : db >= kAbsentDb) return false;
          }
          return true;
        },
        kGroupWait);
  }
  int64_t audioPackets(const std::string& listener, const std::string& member) {
    const Json stats = room_.host(listener).request({{"cmd", "groupStats"}});
    for (const Json& entry : stats.value("remote", Json::array())) {
      if (entry.value("user", "") == member) return entry.value("audioPackets", int64_t{0});
    }
    return 0;
  }

  // The sound servers outlive the engines playing on them.
  std::vector<std::unique_ptr<CallAudioSide>> sides_;
  GroupRoom room_{{}, "voices"};
};

TEST_F(GroupAudioTest, EachMemberHearsTheOtherThreeAndMutingOneStopsIt) {
  for (size_t listener = 0; listener < kVoices.size(); ++listener) {
    std::vector<bool> others(kVoices.size(), true);
    others[listener] = false;  // its own tone never comes back to it
    EXPECT_TRUE(hearsExactly(listener, others)) << heard(listener);
  }

  // ann stops receiving cid's audio: the server stops forwarding it, ann's
  // speaker loses cid's tone and keeps ben's and dot's.
  ASSERT_EQ(room_.host("ann").request({{"cmd", "muteRemote"}, {"user", "cid"}, {"video", false}, {"mute", true}})
                .value("result", -1),
            0);
  EXPECT_TRUE(hearsExactly(0, {false, true, false, true})) << "cid muted: " << heard(0);
  std::this_thread::sleep_for(3s);  // packets already under way, and a statistics period
  const int64_t cidBefore = audioPackets("ann", "cid");
  const int64_t benBefore = audioPackets("ann", "ben");
  EXPECT_TRUE(WaitUntil([&] { return audioPackets("ann", "ben") > benBefore + 50; }, kGroupWait));
  EXPECT_LE(audioPackets("ann", "cid"), cidBefore + 5) << "cid's audio still arrives";
  // The others still hear cid.
  EXPECT_TRUE(hearsExactly(1, {true, false, true, true})) << heard(1);

  ASSERT_EQ(room_.host("ann").request({{"cmd", "muteRemote"}, {"user", "cid"}, {"video", false}, {"mute", false}})
                .value("result", -1),
            0);
  EXPECT_TRUE(hearsExactly(0, {false, true, true, true})) << "cid unmuted: " << heard(0);
}

}  // namespace
}  // namespace orvan::test
