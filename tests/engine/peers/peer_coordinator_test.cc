// The engine's peer rules in one process: who offers, the local connection
// state per call type, the peer-recover deadline, who may negotiate, and what
// JOIN_OK does to MESH peers. Handlers run on "engine_ctrl" as in a call.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_join_test_support.h"
#include "engine/peers/peer_policy.h"
#include "engine/core/engine_webrtc_context.h"
#include "support/sanitizers.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using State = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr char kChannel[] = "room";

TEST(PeerPolicyTest, TheSmallerUserIdKeepsItsOffer) {
  const struct {
    const char* own;
    const char* remote;
    bool offers;
  } cases[] = {{"a", "b", true}, {"b", "a", false}, {"ab", "abc", true}, {"abc", "ab", false},
               {"B", "a", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(internal::OffersFirst(c.own, c.remote), c.offers) << c.own << " vs " << c.remote;
  }
}

TEST(PeerPolicyTest, MeshLocalStateFollowsTheBestPeer) {
  const struct {
    std::map<std::string, State> peers;
    ConnectionState expected;
  } cases[] = {
      {{}, CONNECTION_STATE_CONNECTED},
      {{{"a", State::kConnecting}, {"c", State::kFailed}}, CONNECTION_STATE_CONNECTING},
      {{{"a", State::kNew}}, CONNECTION_STATE_CONNECTING},
      {{{"a", State::kFailed}, {"c", State::kConnected}}, CONNECTION_STATE_CONNECTED},
      {{{"a", State::kDisconnected}, {"c", State::kFailed}, {"d", State::kClosed}},
       CONNECTION_STATE_RECONNECTING},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::MeshLocalConnectionState(c.peers), c.expected) << c.peers.size();
  }
}

class PeerRecorder : public JoinRecorder {
 public:
  void onLocalConnectionStateChanged(ConnectionState state) override {
    record("local:" + std::to_string(state));
  }
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override {
    record("video:" + userId + ":" + (enabled ? "on" : "off"));
  }
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override {
    record("audio:" + userId + ":" + (enabled ? "on" : "off"));
  }
  std::vector<std::string> localStates() const {
    std::vector<std::string> states;
    for (const auto& event : events()) {
      if (event.rfind("local:", 0) == 0) states.push_back(event);
    }
    return states;
  }
};

std::string Envelope(const std::string& type, const std::string& from, const json& payload,
                     const std::string& to) {
  return json{{"type", type}, {"from", from}, {"to", to}, {"payload", payload}, {"seq", 0}}.dump();
}

class EnginePeersTest : public EngineTest {
 protected:
  void SetUp() override {
    timeSpeed_ = 1000.0;  // the 15 s deadline passes in 15 ms
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
    session_ = engine_->sessions().ensureSession("default");
    engine_->postControl([this] { session_->setJoinIdentity(kChannel, "b", ""); });
    engine_->drainCallbackQueue();
  }
  // A set-up skipped before the engine exists leaves nothing to release.
  void TearDown() override {
    if (engine_) engine_->release();
  }

  void onCtrl(const std::function<void()>& work) {
    std::promise<void> done;
    engine_->postControl([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
    engine_->drainCallbackQueue();
  }
  void enterCall(CallType type) {
    session_->setCallType(type);
    onCtrl([&] { engine_->sessions().setInChannel(session_, true); });
  }
  void peerState(const std::string& peer, State state, uint64_t holderSerial) {
    onCtrl([&] { engine_->peers().onPeerConnectionStateChangedOnQueue(peer, state, holderSerial); });
  }
  void deliver(const std::string& type, const std::string& from, const json& payload) {
    deliverTo(session_, type, from, payload);
  }
  void deliverTo(const InteractiveEngineImpl::SessionPtr& session, const std::string& type,
                 const std::string& from, const json& payload) {
    const std::string text = Envelope(type, from, payload, session->userId());
    onCtrl([&] { engine_->onSignalingMessage(session, type, text); });
  }

  std::unique_ptr<InteractiveEngineImpl> engine_;
  InteractiveEngineImpl::SessionPtr session_;
  PeerRecorder handler_;
};

TEST_F(EnginePeersTest, OneToOneStatesSetTheLocalStateAndOnlyTheLatestDeadlineFires) {
  enterCall(ONE_TO_ONE);
  LogCapture logs;
  const uint64_t holder = 1;  // no holder exists for bob
  // One control task, so that no deadline can fire in between.
  onCtrl([&] {
    for (const State state : {State::kNew, State::kConnecting, State::kConnected,
                              State::kDisconnected,
                              State::kDisconnected,  // the same holder again: no new deadline
                              State::kConnected}) {
      engine_->peers().onPeerConnectionStateChangedOnQueue("bob", state, holder);
    }
  });
  EXPECT_EQ(logs.count("[peer-recover] peer=bob disconnected, waiting up to 15s to recover"), 1);
  EXPECT_TRUE(logs.contains("[peer-recover] peer=bob deadline cleared (connected)"));

  // A second deadline; bob has no holder, so when it fires it only logs.
  peerState("bob", State::kDisconnected, holder);
  ASSERT_TRUE(logs.waitFor("already replaced/disposed, ignore timeout"));
  onCtrl([] {});
  // The first timer found its epoch stale and did nothing.
  EXPECT_EQ(logs.count("ignore timeout"), 1);
  EXPECT_TRUE(logs.contains("deadline cleared (timeout)"));
  EXPECT_EQ(handler_.localStates(),
            (std::vector<std::string>{"local:1", "local:2", "local:3", "local:2", "local:3"}));
  EXPECT_FALSE(handler_.has("error:"));
}

TEST_F(EnginePeersTest, MeshFailureIsReofferedOnlyByTheSmallerId) {
  enterCall(MESH);
  onCtrl([&] {
    session_->setMeshMember("a", "");
    session_->setMeshMember("c", "");
  });
  LogCapture logs;
  const auto mesh = [&](const std::string& peer, State state) {
    onCtrl([&] { engine_->peers().onMeshPeerStateChanged(session_, peer, state); });
  };
  mesh("a", State::kFailed);
  EXPECT_TRUE(logs.contains("[Mesh] PeerConnection with a failed, waiting for its offer"));
  mesh("c", State::kConnecting);
  mesh("c", State::kFailed);
  EXPECT_TRUE(logs.contains("[Mesh] PeerConnection with c failed, re-offering"));
  // No stack in this test, so the re-offer stops at the holder.
  EXPECT_TRUE(logs.contains("Cannot create PeerHolder: WebRTC not initialized"));
  mesh("z", State::kFailed);  // not a member: not recorded
  EXPECT_TRUE(logs.contains("[Mesh] PeerConnection with z failed, waiting for its offer"));
  mesh("a", State::kConnected);
  EXPECT_EQ(handler_.localStates(),
            (std::vector<std::string>{"local:3", "local:1", "local:3", "local:2"}));
  onCtrl([&] { EXPECT_EQ(session_->meshPeerStates().count("z"), 0u); });

  onCtrl([&] { engine_->sessions().setInChannel(session_, false); });
  mesh("c", State::kFailed);
  EXPECT_EQ(logs.count("[Mesh] PeerConnection with c failed, re-offering"), 1);
}

TEST_F(EnginePeersTest, NegotiationIsTakenOnlyFromTheReadyPeerOrAMember) {
  const struct {
    CallType callType;
    const char* type;
    const char* from;
    bool refused;
  } cases[] = {
      {ONE_TO_ONE, "OFFER", "bob", false},   {ONE_TO_ONE, "ANSWER", "bob", false},
      {ONE_TO_ONE, "ICE", "bob", false},     {ONE_TO_ONE, "OFFER", "mallory", true},
      {ONE_TO_ONE, "ANSWER", "mallory", true}, {ONE_TO_ONE, "ICE", "mallory", true},
      {ONE_TO_ONE, "OFFER", "", true},       {MESH, "OFFER", "carol", false},
      {MESH, "ICE", "carol", false},         {MESH, "OFFER", "bob", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " from '" + c.from + "' in call type " +
                 std::to_string(c.callType));
    session_->setCallType(c.callType);
    onCtrl([&] {
      session_->setReadyPeer(std::string());
      session_->clearMeshRoster();
    });
    if (c.callType == ONE_TO_ONE) {
      deliver("READY", "", {{"role", "CALLER"}, {"peerId", "bob"}});
    } else {
      deliver("JOIN", "carol", {{"userId", "carol"}, {"connectionId", "c1"}});
    }
    LogCapture logs;
    deliver(c.type, c.from, {{"sdp", "v=0"}, {"candidate", "candidate:1"}});
    EXPECT_EQ(logs.contains(std::string("Refusing ") + c.type + " from '" + c.from +
                            "': not the READY peer, a participant or a MESH member"),
              c.refused);
    EXPECT_EQ(logs.contains("No PeerHolder for") || logs.contains("Cannot create PeerHolder"),
              !c.refused);
  }
}

// A second peer-call session neither steers the peer session's holders nor
// makes its own, even with its own READY peer: its replies would leave
// through a server that does not know the peer.
TEST_F(EnginePeersTest, NegotiationIsTakenOnlyOnThePeerCallSession) {
  enterCall(ONE_TO_ONE);
  const auto second = engine_->sessions().ensureSession("second");
  onCtrl([&] { second->setUserId("b"); });
  onCtrl([&] { engine_->sessions().setInChannel(second, true); });
  ASSERT_EQ(engine_->media().oneToOneSession(), session_);
  {
    LogCapture logs;
    deliverTo(second, "READY", "", {{"role", "CALLEE"}, {"peerId", "bob"}});
    EXPECT_TRUE(logs.contains("[second] Not negotiating READY with 'bob' here: peer calls run "
                              "on connection default"));
    EXPECT_FALSE(logs.contains("Cannot create PeerHolder"));
  }
  for (const char* type : {"OFFER", "ANSWER", "ICE"}) {
    LogCapture logs;
    deliverTo(second, type, "bob", {{"sdp", "v=0"}, {"candidate", "candidate:1"}});
    EXPECT_TRUE(logs.contains(std::string("[second] Not negotiating ") + type +
                              " with 'bob' here: peer calls run on connection default"))
        << type;
    EXPECT_FALSE(logs.contains("No PeerHolder for") || logs.contains("Cannot create PeerHolder"))
        << type;
  }
  onCtrl([&] { engine_->sessions().setInChannel(second, false); });
}

TEST_F(EnginePeersTest, RemoteTracksReportWhatTheUserAnnounced) {
  enterCall(ONE_TO_ONE);
  const struct {
    const char* user;
    json seed;  // null: no record at all
    const char* video;
    const char* audio;
  } cases[] = {
      {"u1", {{"videoEnabled", false}, {"audioEnabled", false}}, "off", "off"},
      {"u2", {{"videoEnabled", true}, {"audioEnabled", false}}, "on", "off"},
      {"u3", {{"videoSource", "camera"}}, "on", "on"},  // a record, nothing announced
      {"u4", nullptr, "on", "on"},
  };
  for (const auto& c : cases) {
    if (!c.seed.is_null()) {
      onCtrl([&] { engine_->seedRemoteMediaState(session_, c.user, c.seed); });
    }
    engine_->peers().onRemoteVideoTrack(c.user);
    engine_->peers().onRemoteAudioTrack(c.user);
    engine_->drainCallbackQueue();
    const std::string user = c.user;
    EXPECT_TRUE(handler_.has("video:" + user + ":" + c.video)) << user;
    EXPECT_TRUE(handler_.has("audio:" + user + ":" + c.audio)) << user;
  }
}

// Real peer holders on the engine's own WebRTC stack; no call is made.
class EnginePeerHoldersTest : public EnginePeersTest {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    EnginePeersTest::SetUp();
  }

  std::shared_ptr<PeerHolder> holderFor(const std::string& peer) {
    std::shared_ptr<PeerHolder> holder;
    onCtrl([&] {
      if (engine_->initializeWebRTC()) holder = engine_->peers().ensurePeerHolder(nullptr, peer);
    });
    return holder;
  }
  // A named connection in a ONE_TO_ONE call, as user `userId`.
  InteractiveEngineImpl::SessionPtr joinNamedConnection(const std::string& id,
                                                        const std::string& userId) {
    const auto session = engine_->sessions().ensureSession(id);
    onCtrl([&] {
      session->setUserId(userId);
      session->setCallType(ONE_TO_ONE);
      engine_->sessions().setInChannel(session, true);
    });
    return session;
  }
  size_t holderCount() {
    size_t count = 0;
    onCtrl([&] { count = engine_->peers().peerHolderCount(); });
    return count;
  }
};

TEST_F(EnginePeerHoldersTest, AFailedPeerIsDisposedWith400AndStaleReportsAreIgnored) {
  enterCall(ONE_TO_ONE);
  const auto holder = holderFor("bob");
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(engine_->statsTargets()->peers.size(), 1u);
  LogCapture logs;

  peerState("bob", State::kDisconnected, holder->serial() + 1000);
  EXPECT_TRUE(logs.contains("state=3 from a replaced PeerHolder, ignored"));
  EXPECT_TRUE(handler_.localStates().empty());

  peerState("bob", State::kFailed, holder->serial());
  EXPECT_EQ(holderCount(), 0u);
  EXPECT_TRUE(engine_->statsTargets()->peers.empty());
  EXPECT_TRUE(holder->isDisposed());
  EXPECT_TRUE(handler_.has("error:400:Peer connection failed for bob"));
  // The disposed connection's own "closed" report follows, for a user
  // without a holder: disconnected.
  EXPECT_TRUE(WaitUntil([&] { return handler_.localStates().size() == 2; }));
  EXPECT_EQ(handler_.localStates(), (std::vector<std::string>{"local:4", "local:0"}));
}

TEST_F(EnginePeerHoldersTest, AReportOfAReplacedHolderIsIgnoredForTheSamePeer) {
  enterCall(ONE_TO_ONE);
  const uint64_t first = holderFor("bob")->serial();
  onCtrl([&] { engine_->peers().disposePeerHolder("bob"); });
  const auto second = holderFor("bob");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->serial(), first);
  LogCapture logs;
  peerState("bob", State::kFailed, first);
  EXPECT_TRUE(logs.contains("peer=bob state=4 from a replaced PeerHolder, ignored"));
  EXPECT_EQ(holderCount(), 1u);
  EXPECT_FALSE(second->isDisposed());
}

// A connection that joined first made its own peer connection with bob; once
// the default connection is the peer session, its READY for the same user id
// replaces that holder instead of renegotiating it over the other server.
TEST_F(EnginePeerHoldersTest, ThePeerSessionReplacesAnotherConnectionsHolderOfTheSameUser) {
  const auto side = joinNamedConnection("side", "a");
  std::shared_ptr<PeerHolder> sideHolder;
  onCtrl([&] {
    if (engine_->initializeWebRTC()) sideHolder = engine_->peers().ensurePeerHolder(side, "bob");
  });
  ASSERT_NE(sideHolder, nullptr);
  EXPECT_EQ(sideHolder->connectionId(), "side");

  enterCall(ONE_TO_ONE);
  ASSERT_EQ(engine_->media().oneToOneSession(), session_);
  LogCapture logs;
  deliver("READY", "", {{"role", "CALLEE"}, {"peerId", "bob"}});
  EXPECT_TRUE(logs.contains("[default] Replacing the PeerConnection with bob of connection side"));
  EXPECT_TRUE(sideHolder->isDisposed());
  std::shared_ptr<PeerHolder> current;
  onCtrl([&] { current = engine_->peers().peerHolder("bob"); });
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->connectionId(), "default");
  onCtrl([&] { engine_->sessions().setInChannel(side, false); });
}

// The named connection joined first and its READY made a holder for bob,
// whose offer and candidates were still queued when the default connection
// joined and replaced that holder. Those replies must not leave through the
// default connection: bob would answer the replaced holder's offer and the
// new holder's data channel would never open.
TEST_F(EnginePeerHoldersTest, RepliesQueuedByAReplacedHolderAreDropped) {
  const auto side = joinNamedConnection("side", "b");
  ASSERT_NE(holderFor("someone"), nullptr);  // the WebRTC stack a join brings up
  onCtrl([&] { engine_->peers().disposePeerHolder("someone"); });
  ASSERT_EQ(engine_->media().oneToOneSession(), side);
  deliverTo(side, "READY", "", {{"role", "CALLEE"}, {"peerId", "bob"}});
  std::shared_ptr<PeerHolder> sideHolder;
  onCtrl([&] { sideHolder = engine_->peers().peerHolder("bob"); });
  ASSERT_NE(sideHolder, nullptr);
  ASSERT_EQ(sideHolder->connectionId(), "side");

  enterCall(ONE_TO_ONE);
  ASSERT_EQ(engine_->media().oneToOneSession(), session_);
  // The default connection's READY and the side holder's replies, in the
  // order "engine_ctrl" ran them in the failing calls.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine_->postControl([released] { released.wait(); });
  engine_->postControl([&] {
    engine_->onSignalingMessage(session_, "READY",
                                Envelope("READY", "", {{"role", "CALLEE"}, {"peerId", "bob"}}, "b"));
  });
  engine_->peers().onOfferCreated("bob", "v=0 side offer", sideHolder->serial());
  engine_->peers().onAnswerCreated("bob", "v=0 side answer", sideHolder->serial());
  engine_->peers().onIceCandidate("bob", "candidate:side", "0", 0, sideHolder->serial());
  LogCapture logs;
  release.set_value();
  onCtrl([] {});

  std::shared_ptr<PeerHolder> current;
  onCtrl([&] { current = engine_->peers().peerHolder("bob"); });
  ASSERT_TRUE(current && sideHolder->isDisposed());
  EXPECT_EQ(current->connectionId(), "default");
  const std::string serial = std::to_string(sideHolder->serial());
  for (const char* what : {"offer", "answer", "ICE candidate"}) {
    EXPECT_TRUE(logs.contains(std::string("Dropping the ") + what +
                              " for bob of a replaced PeerConnection (serial " + serial + ")"))
        << what;
  }
  // The current holder's own replies still leave.
  LogCapture later;
  engine_->peers().onIceCandidate("bob", "candidate:default", "0", 0, current->serial());
  onCtrl([] {});
  EXPECT_FALSE(later.contains("Dropping the ICE candidate for bob"));
  onCtrl([&] { engine_->sessions().setInChannel(side, false); });
}

// Senders on other threads take holders from the lock-free snapshot while a
// leave disposes them and stops the WebRTC threads: no send may reach a
// stopped thread, and no holder may die after its stack.
TEST_F(EnginePeerHoldersTest, SendsRacingALeaveNeverOutliveTheWebRtcThreads) {
  constexpr int kRounds = 120;
  constexpr int kSenders = 6;
  LogCapture logs;
  const uint8_t byte = 1;
  for (int round = 0; round < kRounds; ++round) {
    enterCall(ONE_TO_ONE);
    ASSERT_NE(holderFor("bob"), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> loops{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        while (!done.load()) {
          engine_->sendMessage("x", "bob", "");
          engine_->sendData(&byte, 1, "", true, "");
          engine_->sendKeyboard("bob", KeyboardEvent{65, 1, 0}, "");
          engine_->sendCursorUpdate(CursorUpdate{});
          ++loops;
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return loops.load() >= kSenders; }));
    onCtrl([&] {
      engine_->endSessionOnCtrl(session_, InteractiveEngineImpl::SESSION_END_USER_LEFT, 0, "",
                                ERR_OK);
    });
    EXPECT_EQ(engine_->webrtcContext(), nullptr);
    done = true;
    for (auto& sender : senders) sender.join();
  }
  EXPECT_FALSE(logs.contains("disposed PeerHolder(s) are still referenced"));
}

TEST_F(EnginePeerHoldersTest, APeerNotBackInTimeIsDisposedWith400) {
  enterCall(ONE_TO_ONE);
  const auto holder = holderFor("bob");
  ASSERT_NE(holder, nullptr);

  peerState("bob", State::kDisconnected, holder->serial());
  ASSERT_TRUE(handler_.waitFor("error:400:Peer connection not recovered in 15s for bob"));
  EXPECT_EQ(holderCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return handler_.localStates().size() == 3; }));
  EXPECT_EQ(handler_.localStates(), (std::vector<std::string>{"local:3", "local:4", "local:0"}));
}

TEST_F(EnginePeerHoldersTest, IceCandidatesAreReadLeniently) {
  enterCall(ONE_TO_ONE);
  deliver("READY", "", {{"role", "CALLER"}, {"peerId", "bob"}});
  ASSERT_NE(holderFor("bob"), nullptr);
  const struct {
    json payload;
    const char* logged;
  } cases[] = {
      {{{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}, "ICE candidate: mid= idx=0"},
      {{{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", nullptr},
        {"sdpMLineIndex", 1}},
       "ICE candidate: mid= idx=1"},
      {{{"candidate", "candidate:1"}, {"sdpMLineIndex", "0"}}, "Failed to parse ICE candidate JSON"},
      {{{"candidate", "candidate:1"}, {"sdpMLineIndex", 0.5}}, "Failed to parse ICE candidate JSON"},
      {{{"candidate", "candidate:1"}, {"sdpMid", 3}}, "Failed to parse ICE candidate JSON"},
      {{{"candidate", ""}, {"sdpMid", "0"}}, "Empty ICE candidate from bob"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    deliver("ICE", "bob", c.payload);
    EXPECT_TRUE(logs.contains(c.logged)) << c.payload.dump();
  }
}

TEST_F(EnginePeerHoldersTest, RepeatedMeshJoinOkKeepsPeersOnlyForReplacedOrAlreadyJoined) {
  session_->setCallType(MESH);
  const auto joinOk = [&](const json& payload) {
    const std::string text = json{{"type", "JOIN_OK"}, {"payload", payload}}.dump();
    onCtrl([&] { engine_->onJoinOk(session_, text); });
  };
  const json roster = json::array({{{"userId", "x"}, {"connectionId", "cx"}}, {{"userId", "b"}}});
  joinOk({{"participants", roster}, {"joinStatus", "JOINED"}});
  // The newcomer offered to the roster, itself left out.
  std::shared_ptr<PeerHolder> first;
  onCtrl([&] { first = engine_->peers().peerHolder("x"); });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holderCount(), 1u);
  EXPECT_TRUE(session_->callSession()->hasParticipant("x"));
  onCtrl([&] {
    EXPECT_EQ(session_->meshRoster(), (std::map<std::string, std::string>{{"x", "cx"}}));
  });

  const auto current = [&] {
    std::shared_ptr<PeerHolder> holder;
    onCtrl([&] { holder = engine_->peers().peerHolder("x"); });
    return holder;
  };
  onCtrl([&] { session_->setMeshPeerState("x", State::kConnected); });
  for (const char* status : {"REPLACED", "ALREADY_JOINED"}) {
    joinOk({{"participants", roster}, {"joinStatus", status}});
    EXPECT_EQ(current(), first) << status;
  }
  LogCapture logs;
  joinOk({{"participants", roster}, {"joinStatus", "JOINED"}});
  EXPECT_TRUE(logs.contains("[Mesh] re-join as a new member (joinStatus=JOINED), rebuilding every "
                            "PeerConnection"));
  const auto rebuilt = current();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, first);
  EXPECT_TRUE(first->isDisposed());
  onCtrl([&] { EXPECT_TRUE(session_->meshPeerStates().empty()); });
  EXPECT_EQ(handler_.count("joinSuccess:"), 1);
}

// A ONE_TO_ONE connection that failed while the peer is still a participant is
// reported and replaced by a new one that this side offers at once.
TEST_F(EnginePeerHoldersTest, AFailedPeerStillInTheChannelIsOfferedANewConnection) {
  enterCall(ONE_TO_ONE);
  onCtrl([&] { session_->ensureCallSession(); });  // as JOIN_OK makes it
  deliver("READY", "", {{"role", "CALLER"}, {"peerId", "c"}});
  const auto lost = holderFor("c");
  ASSERT_NE(lost, nullptr);
  LogCapture logs;

  peerState("c", State::kFailed, lost->serial());
  EXPECT_TRUE(handler_.has("error:400:Peer connection failed for c"));
  EXPECT_TRUE(lost->isDisposed());
  EXPECT_TRUE(logs.contains("[peer-recover] peer=c is still in the channel, offering a new "
                            "PeerConnection"));
  const auto fresh = holderFor("c");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->serial(), lost->serial());
  EXPECT_TRUE(WaitUntil([&] { return fresh->isInHaveLocalOfferState(); }));
}

// Both sides offered a new ONE_TO_ONE connection: the smaller user id keeps
// its offer and drops the peer's; the larger one answers the peer's instead.
TEST_F(EnginePeerHoldersTest, CrossingOneToOneOffersKeepTheSmallerIdsOffer) {
  enterCall(ONE_TO_ONE);  // as "b"
  const struct {
    const char* peer;
    bool keepsOurs;
  } cases[] = {{"c", true}, {"a", false}};
  for (const auto& c : cases) {
    deliver("READY", "", {{"role", "CALLER"}, {"peerId", c.peer}});
    const auto ours = holderFor(c.peer);
    ASSERT_NE(ours, nullptr);
    ours->createOffer();
    ASSERT_TRUE(WaitUntil([&] { return ours->isInHaveLocalOfferState(); })) << c.peer;
    LogCapture logs;

    deliver("OFFER", c.peer, {{"sdp", "v=0\r\n"}});
    EXPECT_EQ(logs.contains(std::string("Offer collision with ") + c.peer + ", keeping ours"),
              c.keepsOurs)
        << c.peer;
    EXPECT_EQ(ours->isDisposed(), !c.keepsOurs) << c.peer;
    EXPECT_EQ(holderFor(c.peer) == ours, c.keepsOurs) << c.peer;
  }
}

}  // namespace
}  // namespace orvan::test
