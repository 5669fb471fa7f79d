// AAC in a real call: two engines in separate processes, both configured to
// prefer AAC ([audio] codec "aac"), send each other a tone over MPEG4-GENERIC
// and each hears the other's tone at its frequency.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_call_audio_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kVhost[] = "aac";
constexpr int kOneToOne = 0;
constexpr auto kWait = 40s;
constexpr double kAliceToneHz = 600.0;
constexpr double kBobToneHz = 1300.0;
constexpr char kAacMime[] = "audio/MPEG4-GENERIC";

class AacCallTest : public CallAudioTest {
 protected:
  Json aacSettings() {
    return {{"internalConfig", dir_.write("orvan_sdk_internal.json", R"({"audio": {"codec": "aac"}})")}};
  }

  // The call's audio codecs as `host` sees them towards `peer`.
  Json codecs(EngineHostProcess& host, const std::string& peer) {
    const Json stats = host.request({{"cmd", "stats"}, {"peer", peer}}).value("stats", Json::object());
    return {{"sent", stats.value("audioCodecSent", "")}, {"received", stats.value("audioCodecReceived", "")}};
  }

  TempDir dir_;
};

TEST_F(AacCallTest, EnginesThatPreferAacSendEachOtherTonesOverIt) {
  CallAudioSide aliceSide("alice"), bobSide("bob");
  ASSERT_TRUE(aliceSide.ok() && bobSide.ok());
  ASSERT_TRUE(aliceSide.playIntoMicrophone(kAliceToneHz));
  ASSERT_TRUE(bobSide.playIntoMicrophone(kBobToneHz));
  ASSERT_TRUE(aliceSide.listen() && bobSide.listen());
  EngineHostProcess& alice = startAudioHost("alice", aliceSide, aacSettings());
  EngineHostProcess& bob = startAudioHost("bob", bobSide, aacSettings());
  ASSERT_NO_FATAL_FAILURE(joinChannel(alice, kVhost, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinChannel(bob, kVhost, "bob", kOneToOne));

  EXPECT_TRUE(WaitUntil([&] { return bobSide.toneShareDb(kAliceToneHz) > kHeardShareDb; }, kWait))
      << "alice's tone at bob's speaker: " << bobSide.toneShareDb(kAliceToneHz) << " dB";
  EXPECT_TRUE(WaitUntil([&] { return aliceSide.toneShareDb(kBobToneHz) > kHeardShareDb; }, kWait))
      << "bob's tone at alice's speaker: " << aliceSide.toneShareDb(kBobToneHz) << " dB";

  for (auto [host, peer] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
    // Read until both directions name a codec: one report may come late on a
    // loaded machine.
    Json seen;
    WaitUntil(
        [&] {
          seen = codecs(*host, peer);
          return !seen.value("sent", "").empty() && !seen.value("received", "").empty();
        },
        kWait);
    for (const char* direction : {"sent", "received"}) {
      const std::string codec = seen.value(direction, "");
      EXPECT_EQ(codec.rfind(kAacMime, 0), 0u) << host->name() << " " << direction << ": " << seen.dump();
      EXPECT_NE(codec.find("mode=AAC-hbr"), std::string::npos) << seen.dump();
    }
  }
}

}  // namespace
}  // namespace orvan::test
