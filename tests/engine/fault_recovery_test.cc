// A remote session under the faults that used to leave it stuck for good:
// the signaling server gone for longer than the reconnect window, one side
// frozen (SIGSTOP) past the peer-recover deadline, every UDP datagram lost
// past that deadline (nft in a network namespace of the test's own), and a
// peer that left while its figures stayed behind. "alice" plays the host: she
// joins first and stays; "bob" is the controller. Long windows run on the
// engines' time scales; the conditions end the waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/network_namespace.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "faults";
constexpr int kOneToOne = 0;
constexpr int kConnected = 2;
constexpr int kFailed = 4;
constexpr int kSignalingError = 103;
// Ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kWait = 60s;
// The 15 s recover deadline passes in one second, and ICE notices a silent
// peer five times sooner than by default.
const Json kFastPeers = {{"timeSpeed", 15.0}, {"iceTimeSpeed", 5.0}};

// The ICE agents gather continually: a candidate found while the server is
// gone, or once one side is back before the other, is relayed to a peer not
// yet in the room. The server refuses that relay ("... is not in the room"),
// which reaches the application as a signaling error, not as the call's end.
bool IsRelayToAbsentPeer(const Json& event) {
  const std::string message = event.value("message", "");
  return event.value("code", 0) == kSignalingError &&
         (message.ends_with(" is not in the room") || message.ends_with(" is not connected"));
}

class FaultRecoveryTest : public EngineHostFixture {
 protected:
  SignalServerOptions serverOptions() const override {
    SignalServerOptions options;
    options.verbose = true;
    return options;
  }

  void join(Host& host, const std::string& user) {
    const Json reply = requestJoin(host, kVhost, user, kOneToOne);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  }

  static auto connectedTo(const std::string& peer) {
    return Host::is("peerState", {{"peer", peer}, {"state", "connected"}});
  }

  // Starts the host alice and the controller bob with `settings`; alice
  // joins first, then bob, and both connect.
  void startCall(const Json& settings = Json::object()) {
    alice_ = &startHost("alice", settings);
    bob_ = &startHost("bob", settings);
    join(*alice_, "alice");
    ASSERT_FALSE(alice_->waitFor(Host::is("joinSuccess"), kWait).is_null());
    join(*bob_, "bob");
    const Json a = alice_->waitFor(connectedTo("bob"), kWait);
    const Json b = bob_->waitFor(connectedTo("alice"), kWait);
    ASSERT_FALSE(a.is_null());
    ASSERT_FALSE(b.is_null());
    aliceHolder_ = a.value("holder", 0);
    bobHolder_ = b.value("holder", 0);
  }

  // A connection to `peer` other than `oldHolder` reports "connected"; its serial.
  static int waitNewConnection(Host& host, const std::string& peer, int oldHolder, size_t from) {
    const Json e = host.waitFor(
        [&](const Json& event) {
          return connectedTo(peer)(event) && event.value("holder", 0) != oldHolder;
        },
        kWait, from);
    EXPECT_FALSE(e.is_null()) << host.name() << " has no new connection to " << peer;
    return e.is_null() ? 0 : e.value("holder", 0);
  }

  static uint64_t framesDecoded(Host& host, const std::string& peer) {
    return host.request({{"cmd", "stats"}, {"peer", peer}})
        .value("stats", Json::object())
        .value("framesDecoded", uint64_t{0});
  }

  // Video from alice is decoded by bob again, and bob's input reaches alice
  // over the data channel of the current connection.
  void expectVideoAndInputFlow(Host& alice, Host& bob) {
    const uint64_t before = framesDecoded(bob, "alice");
    EXPECT_TRUE(WaitUntil([&] { return framesDecoded(bob, "alice") > before; }, kWait))
        << "bob decodes no new frame from alice";
    ASSERT_TRUE(DataChannelOpen(bob, "alice", kWait));
    const size_t mark = alice.eventCount();
    const Json move = {{"t", 1}, {"x", 12}, {"y", 34}, {"w", 1920}, {"h", 1080}};
    const Json sent = bob.request({{"cmd", "sendInput"}, {"to", "alice"}, {"event", move}});
    EXPECT_EQ(sent.value("result", -1), 0) << sent.dump();
    const Json got = alice.waitFor(Host::is("input", {{"from", "bob"}}), kWait, mark);
    ASSERT_FALSE(got.is_null()) << "bob's input never reached alice";
    EXPECT_EQ(got.value("json", ""), sent.value("json", ""));
  }

  Host* alice_ = nullptr;
  Host* bob_ = nullptr;
  int aliceHolder_ = 0;  // serial numbers of their first holders
  int bobHolder_ = 0;
};

// The server gone for longer than the 30 s reconnect window (3 s on the
// signaling clocks here) and then back: both stay in the call, rejoin, and
// keep the peer connection that carried the media meanwhile. Neither the
// application's connection state nor its errors say the session ended.
TEST_F(FaultRecoveryTest, SignalingOutageLongerThanTheReconnectWindowKeepsTheCall) {
  const Json settings = {{"signalingTimeSpeed", 10.0}};
  ASSERT_NO_FATAL_FAILURE(startCall(settings));
  Host& alice = *alice_;
  Host& bob = *bob_;
  for (Host* host : {&alice, &bob}) {
    host->request({{"cmd", "watchLog"}, {"text", "Signaling reconnect window used up"}});
  }
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();

  server_->stop();
  for (Host* host : {&alice, &bob}) {
    const size_t mark = host == &alice ? aliceMark : bobMark;
    EXPECT_FALSE(host->waitFor(Host::is("log"), kWait, mark).is_null())
        << host->name() << " never went past the window";
  }
  ASSERT_TRUE(server_->restart()) << server_->startError();

  for (Host* host : {&alice, &bob}) {
    const size_t mark = host == &alice ? aliceMark : bobMark;
    EXPECT_FALSE(
        host->waitFor(Host::is("connectionState", {{"state", kConnected}}), kWait, mark).is_null())
        << host->name();
    ASSERT_TRUE(host->request({{"cmd", "sync"}}).value("ok", false));
    const auto sessionEnded = [](const Json& e) {
      return Host::is("connectionState", {{"state", kFailed}})(e) ||
             (Host::is("error")(e) && !IsRelayToAbsentPeer(e)) || Host::is("leave")(e);
    };
    EXPECT_EQ(host->count(sessionEnded), 0) << host->name() << " was told its session ended";
  }
  const Json peers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
  ASSERT_EQ(peers.size(), 1u) << peers.dump();
  EXPECT_EQ(peers[0].value("holder", 0), aliceHolder_);
  EXPECT_EQ(peers[0].value("state", ""), "connected");
  ASSERT_NO_FATAL_FAILURE(expectVideoAndInputFlow(alice, bob));
}

// One side frozen (SIGSTOP) until the other has given its connection up:
// the side that noticed offers a new one, the frozen side takes it when it
// wakes, and video and input flow again. Both sides are tried.
class FrozenPeerTest : public FaultRecoveryTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(FrozenPeerTest, ConnectionIsRebuiltAndVideoAndInputFlowAgain) {
  ASSERT_NO_FATAL_FAILURE(startCall(kFastPeers));
  Host& alice = *alice_;
  Host& bob = *bob_;
  const bool hostFrozen = std::string(GetParam()) == "host";
  Host& frozen = hostFrozen ? alice : bob;
  Host& awake = hostFrozen ? bob : alice;
  const std::string frozenUser = hostFrozen ? "alice" : "bob";
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();

  frozen.pause();
  const Json lost = awake.waitFor(Host::is("error", {{"code", 400}}), kWait,
                                  hostFrozen ? bobMark : aliceMark);
  frozen.resume();
  ASSERT_FALSE(lost.is_null()) << awake.name() << " never gave the frozen connection up";
  EXPECT_EQ(lost.value("message", ""), "Peer connection not recovered in 15s for " + frozenUser);

  waitNewConnection(alice, "bob", aliceHolder_, aliceMark);
  waitNewConnection(bob, "alice", bobHolder_, bobMark);
  EXPECT_FALSE(
      awake.waitFor(Host::is("localConnectionState", {{"state", kConnected}}), kWait,
                    hostFrozen ? bobMark : aliceMark)
          .is_null());
  ASSERT_NO_FATAL_FAILURE(expectVideoAndInputFlow(alice, bob));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, FrozenPeerTest, ::testing::Values("controller", "host"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Every UDP datagram dropped (nft, in a namespace of this test's own) until
// the connection has been given up: once UDP flows again the call is
// rebuilt, and while nothing flows the figures do not pretend it does.
class LostUdpTest : public FaultRecoveryTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no private network namespace here: " << why;
    FaultRecoveryTest::SetUp();
  }
  void TearDown() override {
    std::string error;
    UnblockAll(&error);  // nothing to remove when the test unblocked already
    FaultRecoveryTest::TearDown();
  }
};

TEST_F(LostUdpTest, CallIsRebuiltOnceUdpFlowsAgain) {
  ASSERT_NO_FATAL_FAILURE(startCall(kFastPeers));
  Host& alice = *alice_;
  Host& bob = *bob_;
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();

  std::string error;
  ASSERT_TRUE(BlockUdp(&error)) << error;
  // The first side to give up offers a new connection, which the other may
  // take before its own deadline: one 400 at least.
  const auto lost = Host::is("error", {{"code", 400}});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !alice.waitFor(lost, 0ms, aliceMark).is_null() ||
               !bob.waitFor(lost, 0ms, bobMark).is_null();
      },
      kWait))
      << "neither side gave the connection up";
  // Nothing is sent while nothing can be: the host's uplink figures say so.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Json local = alice.request({{"cmd", "engineStats"}, {"peer", "bob"}})
                               .value("local", Json::object());
        return local.value("videoBitrateKbps", -1) == 0;
      },
      kWait))
      << "alice's uplink figures stayed those of the lost connection";
  ASSERT_TRUE(UnblockAll(&error)) << error;

  waitNewConnection(alice, "bob", aliceHolder_, aliceMark);
  waitNewConnection(bob, "alice", bobHolder_, bobMark);
  ASSERT_NO_FATAL_FAILURE(expectVideoAndInputFlow(alice, bob));
}

// The controller leaves: the host's figures for the call go with it instead
// of repeating its last sending rates for as long as the host stays.
TEST_F(FaultRecoveryTest, DepartedPeerLeavesNoFiguresBehind) {
  ASSERT_NO_FATAL_FAILURE(startCall());
  Host& alice = *alice_;
  Host& bob = *bob_;
  const auto uplinkKbps = [&] {
    return alice.request({{"cmd", "engineStats"}, {"peer", "bob"}})
        .value("local", Json::object())
        .value("videoBitrateKbps", -1);
  };
  ASSERT_TRUE(WaitUntil([&] { return uplinkKbps() > 0; }, kWait)) << "alice never sent video";
  const size_t mark = alice.eventCount();

  ASSERT_TRUE(bob.request({{"cmd", "leave"}}).value("ok", false));
  ASSERT_FALSE(alice.waitFor(Host::is("peerGone", {{"peer", "bob"}}), kWait, mark).is_null());
  EXPECT_TRUE(WaitUntil([&] { return uplinkKbps() == 0; }, 10s))
      << "alice still reports sending " << uplinkKbps() << " kbps to nobody";
}

}  // namespace
}  // namespace orvan::test
