// Engines in separate processes calling each other through the real
// signaling server on 127.0.0.1: ONE_TO_ONE and MESH negotiation, media both
// ways, signaling outages, TURN relays, peer failures and refused senders.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/turn_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "peers";
constexpr int kOneToOne = 0;
constexpr int kMesh = 2;
constexpr int kConnected = 2;
constexpr int kReconnecting = 3;
constexpr int kFailed = 4;
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kConnectWait = 40s;
constexpr auto kMediaWait = 30s;
// ICE notices a dead connection this many times sooner than by default.
constexpr double kFastIce = 5.0;

class PeerCallTest : public EngineHostFixture {
 protected:
  SignalServerOptions serverOptions() const override {
    SignalServerOptions options;
    options.verbose = true;
    return options;
  }
  // Audio goes out only with the microphone on.
  Json hostSettings() const override { return {{"microphone", true}}; }

  void join(Host& host, const std::string& user, int callType) {
    const Json reply = host.request({{"cmd", "join"},
                                     {"channel", channel_},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel_, user)},
                                     {"callType", callType}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }

  // The host's connection to `peer` reports "connected" (a null value when not).
  static Json waitConnected(Host& host, const std::string& peer, size_t from = 0) {
    return host.waitFor(Host::is("peerState", {{"peer", peer}, {"state", "connected"}}),
                        kConnectWait, from);
  }

  static Json stats(Host& host, const std::string& peer) {
    const Json reply = host.request({{"cmd", "stats"}, {"peer", peer}});
    return reply.value("stats", Json::object());
  }

  // Waits until the connection to `peer` has sent and received media: audio
  // and video bytes both ways and decoded video frames.
  static bool mediaFlows(Host& host, const std::string& peer) {
    Json last;
    const bool flowing = WaitUntil(
        [&] {
          last = stats(host, peer);
          return last.value("audioBytesSent", 0) > 0 && last.value("audioBytesReceived", 0) > 0 &&
                 last.value("videoBytesSent", 0) > 0 && last.value("videoBytesReceived", 0) > 0 &&
                 last.value("framesDecoded", 0) > 0;
        },
        kMediaWait);
    EXPECT_TRUE(flowing) << host.name() << " -> " << peer << ": " << last.dump();
    return flowing;
  }

  // alice and bob in a ONE_TO_ONE call, connected both ways.
  void connectPair(Host& alice, Host& bob) {
    join(alice, "alice", kOneToOne);
    ASSERT_FALSE(alice.waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
    join(bob, "bob", kOneToOne);
    ASSERT_FALSE(waitConnected(alice, "bob").is_null());
    ASSERT_FALSE(waitConnected(bob, "alice").is_null());
  }
};

TEST_F(PeerCallTest, OneToOneCalleeOffersAndMediaFlowsBothWays) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  bob.request({{"cmd", "watchLog"}, {"text", "CALLEE role: creating offer to alice"}});
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));

  // The second member is the callee: it made the offer.
  EXPECT_FALSE(bob.waitFor(Host::is("log"), 5s).is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("localConnectionState", {{"state", kConnected}}), kConnectWait)
                   .is_null());
  EXPECT_FALSE(bob.waitFor(Host::is("localConnectionState", {{"state", kConnected}}), kConnectWait)
                   .is_null());
  EXPECT_TRUE(mediaFlows(alice, "bob"));
  EXPECT_TRUE(mediaFlows(bob, "alice"));
}

TEST_F(PeerCallTest, OfferFromSomeoneOtherThanTheReadyPeerIsRefused) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  alice.request({{"cmd", "watchLog"}, {"text", "Refusing OFFER from 'mallory'"}});

  const AdminResult injected = server_->adminRequest(
      "POST", "/inject",
      Json{{"vhost", kVhost},
           {"channel", channel_},
           {"user", "alice"},
           {"type", "OFFER"},
           {"from", "mallory"},
           {"payload", {{"sdp", "v=0\r\n"}}}}
          .dump());
  ASSERT_TRUE(injected.ok()) << injected.body;
  EXPECT_EQ(Json::parse(injected.body).value("delivered", 0), 1);

  EXPECT_FALSE(alice.waitFor(Host::is("log"), 10s).is_null());
  const Json peers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
  ASSERT_EQ(peers.size(), 1u) << peers.dump();
  EXPECT_EQ(peers[0].value("peer", ""), "bob");
  EXPECT_EQ(peers[0].value("state", ""), "connected");
}

TEST_F(PeerCallTest, SignalingRestartReconcilesJoinAndKeepsThePeerConnection) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  const int aliceHolder = waitConnected(alice, "bob").value("holder", 0);
  const int bobHolder = waitConnected(bob, "alice").value("holder", 0);
  alice.request({{"cmd", "watchLog"}, {"text", "JOIN_OK after a signaling reconnect"}});
  bob.request({{"cmd", "watchLog"}, {"text", "JOIN_OK after a signaling reconnect"}});
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();

  server_->stop();
  ASSERT_TRUE(server_->restart()) << server_->startError();

  for (Host* host : {&alice, &bob}) {
    const size_t mark = host == &alice ? aliceMark : bobMark;
    EXPECT_FALSE(host->waitFor(Host::is("connectionState", {{"state", kReconnecting}}), kConnectWait,
                               mark)
                     .is_null())
        << host->name();
    EXPECT_FALSE(host->waitFor(Host::is("log"), kConnectWait, mark).is_null()) << host->name();
    EXPECT_FALSE(host->waitFor(Host::is("connectionState", {{"state", kConnected}}), kConnectWait,
                               mark)
                     .is_null())
        << host->name();
    // Counted once every event the reconnect queued has been written.
    ASSERT_TRUE(host->request({{"cmd", "sync"}}).value("ok", false)) << host->name();
    EXPECT_EQ(host->count(Host::is("joinSuccess")), 1) << host->name();
  }
  // The same connections, still connected, still carrying media.
  const Json alicePeers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
  ASSERT_EQ(alicePeers.size(), 1u);
  EXPECT_EQ(alicePeers[0].value("holder", 0), aliceHolder);
  EXPECT_EQ(alicePeers[0].value("state", ""), "connected");
  const Json bobPeers = bob.request({{"cmd", "peers"}}).value("peers", Json::array());
  ASSERT_EQ(bobPeers.size(), 1u);
  EXPECT_EQ(bobPeers[0].value("holder", 0), bobHolder);
  const uint64_t before = stats(alice, "bob").value("bytesReceived", uint64_t{0});
  EXPECT_TRUE(WaitUntil(
      [&] { return stats(alice, "bob").value("bytesReceived", uint64_t{0}) > before; }, kMediaWait));
  EXPECT_EQ(alice.count(Host::is("peerState", {{"peer", "bob"}, {"state", "disconnected"}})), 0);
}

TEST_F(PeerCallTest, RelayOnlyCallConnectsThroughTurn) {
  TurnServerProcess turn;
  ASSERT_TRUE(turn.started()) << turn.startError();
  TempDir dir;
  const std::string config =
      dir.write("orvan_sdk_internal.json", R"({"ice": {"transport_policy": "relay"}})");
  const Json settings = {
      {"internalConfig", config},
      {"iceServers", {{{"url", turn.url()}, {"username", turn.user()}, {"credential", turn.password()}}}}};
  Host& alice = startHost("alice", settings);
  Host& bob = startHost("bob", settings);
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob)) << turn.logText();

  EXPECT_TRUE(mediaFlows(alice, "bob"));
  const Json selected = stats(alice, "bob");
  EXPECT_EQ(selected.value("localCandidateType", ""), "relay") << selected.dump();
  EXPECT_EQ(selected.value("remoteCandidateType", ""), "relay") << selected.dump();
}

// A frozen peer process stops answering ICE checks: the other side sees its
// connection drop to "disconnected" within a few seconds.
TEST_F(PeerCallTest, DisconnectedPeerThatComesBackInTimeKeepsItsConnection) {
  Host& alice = startHost("alice", {{"iceTimeSpeed", kFastIce}});
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  const int holder = waitConnected(alice, "bob").value("holder", 0);
  alice.request({{"cmd", "watchLog"}, {"text", "[peer-recover]"}});
  const size_t mark = alice.eventCount();

  bob.pause();
  const Json reconnecting =
      alice.waitFor(Host::is("localConnectionState", {{"state", kReconnecting}}), kConnectWait, mark);
  bob.resume();
  ASSERT_FALSE(reconnecting.is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("localConnectionState", {{"state", kConnected}}), kConnectWait,
                             mark)
                   .is_null());
  EXPECT_FALSE(alice
                   .waitFor(
                       [](const Json& e) {
                         return e.value("event", "") == "log" &&
                                e.value("text", "").find("deadline cleared (connected)") !=
                                    std::string::npos;
                       },
                       10s, mark)
                   .is_null());
  EXPECT_EQ(alice.count(Host::is("error")), 0);
  const Json peers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].value("holder", 0), holder);
}

TEST_F(PeerCallTest, PeerNotBackWithinTheDeadlineCountsAsFailed) {
  // 15 s pass in one.
  Host& alice = startHost("alice", {{"timeSpeed", 15.0}, {"iceTimeSpeed", kFastIce}});
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(connectPair(alice, bob));
  const int holder = waitConnected(alice, "bob").value("holder", 0);
  const size_t mark = alice.eventCount();

  bob.pause();
  const Json error = alice.waitFor(Host::is("error", {{"code", 400}}), kConnectWait, mark);
  bob.resume();
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error.value("message", ""), "Peer connection not recovered in 15s for bob");
  const Json reconnecting =
      alice.waitFor(Host::is("localConnectionState", {{"state", kReconnecting}}), 1s, mark);
  const Json failed =
      alice.waitFor(Host::is("localConnectionState", {{"state", kFailed}}), 1s, mark);
  ASSERT_FALSE(reconnecting.is_null());
  ASSERT_FALSE(failed.is_null());
  // Disconnected, then failed about one scaled second later.
  EXPECT_LT(failed.value("ms", int64_t{0}) - reconnecting.value("ms", int64_t{0}), 10'000);
  // The lost connection is disposed; bob is still in the channel, so a new
  // one takes its place.
  EXPECT_FALSE(alice
                   .waitFor(
                       [&](const Json& e) {
                         return Host::is("peerState", {{"peer", "bob"}})(e) &&
                                e.value("holder", 0) != holder;
                       },
                       10s, mark)
                   .is_null());
}

// alice is in a GROUP channel on the default connection and in a ONE_TO_ONE
// call with carol on the connection "second", whose peer connection it is.
// Leaving "second" ends that peer connection; leaving the default
// connection leaves the call with carol going on over the one it had.
struct LeaveCase {
  const char* leave;  // the connection alice leaves
  bool callEnds;      // whether the peer connection with carol goes
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.leave; }

class TwoConnectionsTest : public PeerCallTest, public ::testing::WithParamInterface<LeaveCase> {
 protected:
  // `user` joins `channel` on `connection` of `host` (empty: the default one).
  void joinOn(Host& host, const std::string& connection, const std::string& channel,
              const std::string& user, int callType) {
    const size_t mark = host.eventCount();
    const Json reply = host.request({{"cmd", "join"},
                                     {"connection", connection},
                                     {"channel", channel},
                                     {"user", user},
                                     {"token", server_->mintToken(kVhost, channel, user)},
                                     {"callType", callType}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(Host::is("joinSuccess", {{"channel", channel}}), kConnectWait, mark).is_null());
  }
};

TEST_P(TwoConnectionsTest, LeavingAConnectionEndsOnlyItsOwnPeerConnection) {
  constexpr int kGroup = 1;
  const LeaveCase& c = GetParam();
  Host& alice = startHost("alice");
  Host& carol = startHost("carol");
  ASSERT_NO_FATAL_FAILURE(joinOn(alice, "", channel_ + "-group", "alice", kGroup));
  ASSERT_NO_FATAL_FAILURE(joinOn(alice, "second", channel_, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinOn(carol, "", channel_, "carol", kOneToOne));
  const Json holder = waitConnected(alice, "carol");
  ASSERT_FALSE(holder.is_null());
  ASSERT_FALSE(waitConnected(carol, "alice").is_null());
  const size_t mark = alice.eventCount();

  ASSERT_EQ(alice.request({{"cmd", "leave"}, {"connection", c.leave}}).value("result", -1), 0);
  ASSERT_FALSE(alice.waitFor(Host::is("leave"), kConnectWait, mark).is_null());
  // The leave's teardown has run whole: what is left now stays.
  ASSERT_TRUE(alice.request({{"cmd", "sync"}}).value("ok", false));
  const Json peers = alice.request({{"cmd", "peers"}}).value("peers", Json::array());
  if (c.callEnds) {
    EXPECT_TRUE(peers.empty()) << peers.dump();
    EXPECT_FALSE(carol.waitFor(Host::is("userLeave", {{"user", "alice"}}), kConnectWait).is_null());
    return;
  }
  ASSERT_EQ(peers.size(), 1u) << peers.dump();
  EXPECT_EQ(peers[0].value("holder", 0), holder.value("holder", 0)) << "the same connection";
  EXPECT_EQ(peers[0].value("state", ""), "connected");
  // Media still arrive on both ends.
  for (Host* host : {&alice, &carol}) {
    const std::string peer = host == &alice ? "carol" : "alice";
    const uint64_t before = stats(*host, peer).value("bytesReceived", uint64_t{0});
    EXPECT_TRUE(WaitUntil(
        [&] { return stats(*host, peer).value("bytesReceived", uint64_t{0}) > before; }, kMediaWait))
        << host->name();
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, TwoConnectionsTest,
                         ::testing::Values(LeaveCase{"second", true}, LeaveCase{"default", false}),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) {
                           return std::string("Leave_") + info.param.leave;
                         });

// Three MESH members joining one after the other: each newcomer offers to
// everyone already there, who wait for its offer.
class MeshCallTest : public PeerCallTest {
 protected:
  // `settings` go to every member's init.
  void joinMeshOfThree(const Json& settings = Json::object()) {
    for (const char* name : {"a", "b", "c"}) {
      Host& host = startHost(name, settings);
      host.request({{"cmd", "watchLog"}, {"text", "[Mesh]"}});
      mesh_.push_back(&host);
    }
    for (size_t i = 0; i < mesh_.size(); ++i) {
      join(*mesh_[i], mesh_[i]->name(), kMesh);
      ASSERT_FALSE(mesh_[i]->waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
      for (size_t j = 0; j < i; ++j) {
        ASSERT_FALSE(waitConnected(*mesh_[i], mesh_[j]->name()).is_null());
        ASSERT_FALSE(waitConnected(*mesh_[j], mesh_[i]->name()).is_null());
      }
    }
  }

  static bool logged(Host& host, const std::string& text, size_t from = 0,
                     std::chrono::milliseconds timeout = 10s) {
    return !host
                .waitFor(
                    [&](const Json& e) {
                      return e.value("event", "") == "log" &&
                             e.value("text", "").find(text) != std::string::npos;
                    },
                    timeout, from)
                .is_null();
  }

  std::vector<Host*> mesh_;
};

TEST_F(MeshCallTest, NewcomersOfferToTheRosterAndEveryPairConnects) {
  ASSERT_NO_FATAL_FAILURE(joinMeshOfThree());
  Host& a = *mesh_[0];
  Host& b = *mesh_[1];
  Host& c = *mesh_[2];
  EXPECT_TRUE(logged(c, "[Mesh] offering to a"));
  EXPECT_TRUE(logged(c, "[Mesh] offering to b"));
  EXPECT_TRUE(logged(a, "[Mesh] c joined, waiting for their offer"));
  EXPECT_TRUE(logged(b, "[Mesh] c joined, waiting for their offer"));
  EXPECT_FALSE(logged(a, "[Mesh] offering to", 0, 0ms));
  for (Host* host : mesh_) {
    const Json peers = host->request({{"cmd", "peers"}}).value("peers", Json::array());
    EXPECT_EQ(peers.size(), 2u) << host->name() << ": " << peers.dump();
    EXPECT_FALSE(host->waitFor(Host::is("localConnectionState", {{"state", kConnected}}), 5s)
                     .is_null());
  }
  EXPECT_TRUE(mediaFlows(a, "c"));
}

TEST_F(MeshCallTest, KilledPeerConnectionIsReofferedByTheSmallerId) {
  ASSERT_NO_FATAL_FAILURE(joinMeshOfThree({{"iceTimeSpeed", kFastIce}}));
  Host& a = *mesh_[0];
  Host& c = *mesh_[2];
  const int before = waitConnected(a, "c").value("holder", 0);
  const size_t aMark = a.eventCount();
  const size_t cMark = c.eventCount();

  ASSERT_TRUE(c.request({{"cmd", "closePeer"}, {"peer", "a"}}).value("ok", false));

  EXPECT_TRUE(logged(a, "[Mesh] PeerConnection with c failed, re-offering", aMark, kConnectWait));
  const Json again = a.waitFor(
      [&](const Json& e) {
        return Host::is("peerState", {{"peer", "c"}, {"state", "connected"}})(e) &&
               e.value("holder", 0) != before;
      },
      kConnectWait, aMark);
  EXPECT_FALSE(again.is_null());
  EXPECT_TRUE(logged(c, "[Mesh] new offer from a, replacing our PeerConnection", cMark));
  EXPECT_FALSE(waitConnected(c, "a", cMark).is_null());
}

TEST_F(MeshCallTest, CrossingOffersSettleOnTheSmallerUserId) {
  Host& a = startHost("a");
  Host& b = startHost("b");
  for (Host* host : {&a, &b}) {
    host->request({{"cmd", "watchLog"}, {"text", "offer"}});
    host->request({{"cmd", "watchLog"}, {"text", "Sending answer"}});
  }
  join(a, "a", kMesh);
  ASSERT_FALSE(a.waitFor(Host::is("joinSuccess"), kConnectWait).is_null());
  join(b, "b", kMesh);
  ASSERT_FALSE(waitConnected(a, "b").is_null());
  ASSERT_FALSE(waitConnected(b, "a").is_null());
  const size_t aMark = a.eventCount();
  const size_t bMark = b.eventCount();

  // Both connections closed and both members offering again while the
  // server holds every relay: each offer finds the other side waiting for
  // the answer to its own.
  const auto admin = [&](const std::string& path, const std::string& user) {
    const AdminResult result = server_->adminRequest(
        "POST", path, Json{{"vhost", kVhost}, {"channel", channel_}, {"user", user}}.dump());
    EXPECT_TRUE(result.ok()) << path << ": " << result.body;
  };
  admin("/hold-relays", "a");
  admin("/hold-relays", "b");
  for (auto [host, peer] : {std::pair{&a, "b"}, std::pair{&b, "a"}}) {
    ASSERT_TRUE(host->request({{"cmd", "closePeer"}, {"peer", peer}}).value("ok", false));
    ASSERT_TRUE(WaitUntil([&] {
      const Json peers = host->request({{"cmd", "peers"}}).value("peers", Json::array());
      return peers.size() == 1 && peers[0].value("state", "") == "closed";
    }));
    host->request({{"cmd", "meshOffer"}, {"peer", peer}});
  }
  EXPECT_TRUE(logged(a, "Sending offer to b", aMark));
  EXPECT_TRUE(logged(b, "Sending offer to a", bMark));
  admin("/release-relays", "a");
  admin("/release-relays", "b");

  EXPECT_TRUE(logged(a, "[Mesh] offer collision with b, keeping ours", aMark));
  EXPECT_TRUE(logged(b, "[Mesh] new offer from a, replacing our PeerConnection", bMark));
  EXPECT_FALSE(waitConnected(a, "b", aMark).is_null());
  EXPECT_FALSE(waitConnected(b, "a", bMark).is_null());
  // Only b answered; a's offer was the one that stood.
  EXPECT_TRUE(logged(b, "Sending answer to a", bMark));
  EXPECT_FALSE(logged(a, "Sending answer to b", aMark, 0ms));
  EXPECT_FALSE(logged(a, "[Mesh] new offer from b", aMark, 0ms));
}

}  // namespace
}  // namespace orvan::test
