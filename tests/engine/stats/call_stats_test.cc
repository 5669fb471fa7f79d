// Statistics, network grades and media-state events of real ONE_TO_ONE calls:
// engines in separate processes through the real signaling server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "stats";
constexpr int kOneToOne = 0;
constexpr int kMesh = 2;
// Generous ceilings for a loaded machine; conditions end the waits.
constexpr auto kConnectWait = 40s;
constexpr auto kMediaWait = 30s;
constexpr auto kGradeWait = 40s;
// The sender's camera.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
// Remote video states and reasons.
constexpr int kFrozen = 1;
constexpr int kDecoding = 2;
constexpr int kNoProgress = 4;
constexpr int kRecovered = 5;
constexpr int kPoorGrade = 3;
constexpr int kGoodGrade = 2;

class CallStatsTest : public EngineHostFixture {
 protected:
  Host& startCaller(const std::string& name, Json settings = Json::object()) {
    settings["camera"] = {{"width", kWidth}, {"height", kHeight}, {"fps", kFps}, {"noisy", true}};
    return startHost(name, settings);
  }

  void join(Host& host, const std::string& user, int callType = kOneToOne) {
    const Json reply = host.request({{"cmd", "join"},
                                     {"channel", channel_},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel_, user)},
                                     {"callType", callType}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }

  static bool connected(Host& host, const std::string& peer) {
    return !host.waitFor(Host::is("peerState", {{"peer", peer}, {"state", "connected"}}),
                         kConnectWait)
                .is_null();
  }

  // alice and bob in a ONE_TO_ONE call, connected both ways.
  void connectPair(Host& alice, Host& bob) {
    join(alice, "alice");
    ASSERT_FALSE(alice.waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
    join(bob, "bob");
    ASSERT_TRUE(connected(alice, "bob"));
    ASSERT_TRUE(connected(bob, "alice"));
  }

  static Json engineStats(Host& host, const std::string& peer) {
    return host.request({{"cmd", "engineStats"}, {"peer", peer}});
  }

  // libwebrtc's own counters of the connection, read past the engine.
  static Json rawStats(Host& host, const std::string& peer) {
    return host.request({{"cmd", "stats"}, {"peer", peer}});
  }

  // The engine reports received video at a steady rate.
  static bool videoArrives(Host& host, const std::string& peer) {
    return WaitUntil(
        [&] {
          const Json remote = engineStats(host, peer).value("remote", Json::object());
          return remote.value("videoBitrateKbps", 0) > 0 && remote.value("framesDecoded", 0) > 0 &&
                 remote.value("fps", 0.0) > 0;
        },
        kMediaWait);
  }

  // The video libwebrtc sent on one connection between two raw reads.
  static double sentVideoKbps(const Json& before, const Json& after) {
    const auto bytes = [](const Json& raw) {
      return raw.value("stats", Json::object()).value("videoBytesSent", uint64_t{0});
    };
    const double seconds =
        static_cast<double>(after.value("ms", 0) - before.value("ms", 0)) / 1000.0;
    return static_cast<double>(bytes(after) - bytes(before)) * 8 / 1000.0 / seconds;
  }

  static Json::number_integer_t sum(const std::vector<Json>& samples, const char* key) {
    Json::number_integer_t total = 0;
    for (const Json& s : samples) total += s.value(key, 0);
    return total;
  }
};

TEST_F(CallStatsTest, OneToOneStatisticsMatchWhatWasSentAndFollowTheCap) {
  Host& alice = startCaller("alice");
  Host& bob = startCaller("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  ASSERT_TRUE(videoArrives(bob, "alice"));
  ASSERT_EQ(alice.request({{"cmd", "sendCap"}, {"bps", 500'000}}).value("peers", 0), 1);
  std::this_thread::sleep_for(3s);

  // Five seconds: the bytes libwebrtc sent, against what the receiving
  // engine reported once a second.
  const Json before = rawStats(alice, "bob");
  std::vector<Json> received;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    received.push_back(engineStats(bob, "alice").value("remote", Json::object()));
  }
  const Json after = rawStats(alice, "bob");
  const Json sent = engineStats(alice, "bob").value("local", Json::object());
  const double sentKbps = sentVideoKbps(before, after);
  const double receivedKbps = static_cast<double>(sum(received, "videoBitrateKbps")) / 5.0;
  ASSERT_GT(sentKbps, 0);
  EXPECT_NEAR(receivedKbps, sentKbps, sentKbps * 0.10) << Json(received).dump();

  const Json& last = received.back();
  EXPECT_NEAR(last.value("fps", 0.0), sent.value("fps", 0.0), 1.0) << sent.dump();
  EXPECT_NEAR(sent.value("fps", 0.0), kFps, 1.0) << sent.dump();
  EXPECT_EQ(last.value("width", 0), sent.value("width", -1));
  EXPECT_EQ(last.value("height", 0), sent.value("height", -1));
  EXPECT_EQ(last.value("videoCodec", ""), sent.value("videoCodec", "-"));
  EXPECT_EQ(last.value("videoCodec", ""), "H264");
  EXPECT_EQ(last.value("userId", ""), "alice");
  EXPECT_EQ(last.value("localCandidateType", ""), "host");
  // Loopback round trips stay under a millisecond: libwebrtc reports 0.
  EXPECT_GE(last.value("rttMs", -1.0), 0.0);
  EXPECT_GE(last.value("jitterMs", -1.0), 0.0);
  EXPECT_GE(last.value("packets", -1), 1);
  EXPECT_GE(sent.value("packets", -1), 1);
  EXPECT_LE(sent.value("targetBitrateKbps", 0), 500);

  // A lower cap: the target and what arrives follow it.
  const double capped = receivedKbps;
  constexpr int kLowCapKbps = 120;
  alice.request({{"cmd", "sendCap"}, {"bps", kLowCapKbps * 1000}});
  std::vector<Json> low;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        low.push_back(engineStats(bob, "alice").value("remote", Json::object()));
        if (low.size() < 3) return false;
        const std::vector<Json> lastThree(low.end() - 3, low.end());
        return static_cast<double>(sum(lastThree, "videoBitrateKbps")) / 3.0 <= kLowCapKbps * 1.15;
      },
      kMediaWait))
      << "before " << capped << " kbps, then " << Json(low).dump();
  EXPECT_LE(engineStats(alice, "bob")["local"].value("targetBitrateKbps", 1000), kLowCapKbps);
  EXPECT_GT(capped, kLowCapKbps * 1.3) << "the first cap left nothing to lower";
}

TEST_F(CallStatsTest, MeshUplinkIsTheSumOverThePeersAndEachPeerHasItsRecord) {
  Host& alice = startCaller("alice");
  Host& bob = startCaller("bob");
  Host& carol = startCaller("carol");
  join(alice, "alice", kMesh);
  ASSERT_FALSE(alice.waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
  join(bob, "bob", kMesh);
  ASSERT_TRUE(connected(alice, "bob"));
  join(carol, "carol", kMesh);
  ASSERT_TRUE(connected(alice, "carol"));
  for (auto [host, peer] : {std::pair{&bob, "alice"}, std::pair{&carol, "alice"},
                            std::pair{&alice, "bob"}, std::pair{&alice, "carol"}}) {
    ASSERT_TRUE(videoArrives(*host, peer))
        << host->name() << " from " << peer << ": " << engineStats(*host, peer).dump() << "\n"
        << rawStats(*host, peer).dump();
  }
  std::this_thread::sleep_for(2s);

  const Json toBob = rawStats(alice, "bob");
  const Json toCarol = rawStats(alice, "carol");
  std::vector<Json> uplink;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    uplink.push_back(engineStats(alice, "bob").value("local", Json::object()));
  }
  const double sentKbps = sentVideoKbps(toBob, rawStats(alice, "bob")) +
                          sentVideoKbps(toCarol, rawStats(alice, "carol"));
  const double uplinkKbps = static_cast<double>(sum(uplink, "videoBitrateKbps")) / 5.0;
  EXPECT_NEAR(uplinkKbps, sentKbps, sentKbps * 0.10) << Json(uplink).dump();
  EXPECT_EQ(uplink.back().value("videoCodec", ""), "H264");

  // What arrives from each member is that member's own record.
  for (const char* peer : {"bob", "carol"}) {
    const Json remote = engineStats(alice, peer).value("remote", Json::object());
    EXPECT_EQ(remote.value("userId", ""), peer);
    EXPECT_EQ(remote.value("width", 0), kWidth) << remote.dump();
    EXPECT_GT(remote.value("videoBitrateKbps", 0), 0) << remote.dump();
  }
  // MESH statistics have no downlink aggregate.
  EXPECT_EQ(engineStats(alice, "bob")["downlink"].value("videoBitrateKbps", -1), 0);
}

TEST_F(CallStatsTest, QualityGradeFallsUnderLossAndComesBack) {
  Host& alice = startCaller("alice");
  Host& bob = startCaller("bob", {{"packetDropper", true}});
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  const auto downlinkAtMost = [](int grade) {
    return [grade](const Json& e) {
      const int d = e.value("downlink", 0);
      return e.value("event", "") == "networkQuality" && d >= 1 && d <= grade;
    };
  };
  const auto downlinkAtLeast = [](int grade) {
    return [grade](const Json& e) {
      return e.value("event", "") == "networkQuality" && e.value("downlink", 0) >= grade;
    };
  };
  const Json good = alice.waitFor(downlinkAtMost(kGoodGrade), kGradeWait);
  ASSERT_FALSE(good.is_null());
  // ONE_TO_ONE reports carry no user id.
  EXPECT_EQ(good.value("user", "-"), "");

  size_t mark = alice.eventCount();
  bob.request({{"cmd", "loss"}, {"percent", 30}});
  const Json poor = alice.waitFor(downlinkAtLeast(kPoorGrade), kGradeWait, mark);
  EXPECT_FALSE(poor.is_null());
  const Json remote = engineStats(alice, "bob").value("remote", Json::object());
  EXPECT_GT(remote.value("packetsLost", 0), 0) << remote.dump();

  mark = alice.eventCount();
  bob.request({{"cmd", "loss"}, {"percent", 0}});
  EXPECT_FALSE(alice.waitFor(downlinkAtMost(kGoodGrade), kGradeWait, mark).is_null());
}

TEST_F(CallStatsTest, SamplerReportsFirstFramesFreezeRecoveryAndSizeChange) {
  Host& alice = startCaller("alice");
  Host& bob = startCaller("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));

  const Json alicePeer = {{"user", "alice"}};
  const auto state = [](const char* event, int value, int reason) {
    return Host::is(event, {{"user", "alice"}, {"state", value}, {"reason", reason}});
  };
  EXPECT_FALSE(bob.waitFor(Host::is("firstRemoteVideo", alicePeer), kMediaWait).is_null());
  EXPECT_FALSE(bob.waitFor(state("remoteVideoState", kDecoding, 0), kMediaWait).is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("firstLocalVideo"), kMediaWait).is_null());
  EXPECT_FALSE(bob.waitFor(Host::is("remoteVideoSize",
                                    {{"user", "alice"}, {"width", kWidth}, {"height", kHeight}}),
                           kMediaWait)
                   .is_null());
  // Audio counts only when alice announced it: packets of a microphone she
  // called off are no news.
  bool audioAnnounced = false;
  for (const Json& remote : bob.request({{"cmd", "room"}})["room"].value("remoteMedia", Json::array())) {
    if (remote.value("user", "") == "alice") audioAnnounced = remote.value("audioEnabled", false);
  }
  if (audioAnnounced) {
    EXPECT_FALSE(bob.waitFor(Host::is("firstRemoteAudio", alicePeer), kMediaWait).is_null());
    EXPECT_FALSE(bob.waitFor(state("remoteAudioState", kDecoding, 0), kMediaWait).is_null());
  }

  // A stalled sender: nothing arrives for two samples.
  size_t mark = bob.eventCount();
  alice.pause();
  const Json frozen = bob.waitFor(state("remoteVideoState", kFrozen, kNoProgress), 15s, mark);
  const Json audioFrozen =
      audioAnnounced ? bob.waitFor(state("remoteAudioState", kFrozen, kNoProgress), 5s, mark) : Json();
  alice.resume();
  ASSERT_FALSE(frozen.is_null());
  EXPECT_NE(audioFrozen.is_null(), audioAnnounced);
  EXPECT_FALSE(bob.waitFor(state("remoteVideoState", kDecoding, kRecovered), kMediaWait, mark).is_null());
  if (audioAnnounced) {
    EXPECT_FALSE(bob.waitFor(state("remoteAudioState", kDecoding, kRecovered), kMediaWait, mark).is_null());
  }
  // First frames are reported once; unannounced audio never.
  EXPECT_EQ(bob.count(Host::is("firstRemoteVideo")), 1);
  EXPECT_EQ(bob.count(Host::is("firstRemoteAudio")), audioAnnounced ? 1 : 0);
  EXPECT_EQ(bob.count(Host::is("remoteAudioState")) > 0, audioAnnounced);

  // Half the size on the wire.
  mark = bob.eventCount();
  alice.request({{"cmd", "sendCap"}, {"bps", 800'000}, {"scaleDownBy", 2.0}});
  EXPECT_FALSE(bob.waitFor(Host::is("remoteVideoSize",
                                    {{"user", "alice"}, {"width", kWidth / 2}, {"height", kHeight / 2}}),
                           kMediaWait, mark)
                   .is_null());
}

}  // namespace
}  // namespace orvan::test
