// SignalingClient against the real signaling server (tools/orvan-signal)
// running as a process on 127.0.0.1.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/client_probe.h"
#include "support/log_capture.h"
#include "signaling/signaling_client.h"
#include "support/signal_server_process.h"

namespace orvan {
namespace {

using json = nlohmann::json;
using test::ClientEvents;
using Event = test::ClientEvents::Event;
using namespace std::chrono_literals;

constexpr char kVhost[] = "vh";
constexpr double kFast = 20.0;

// One signaling client with its own dispatcher and event record.
struct Peer {
  Peer(const test::SignalServerProcess& server, const std::string& userId, CallType callType,
       const std::string& channel = "room1", double speed = kFast)
      : user(userId), client(server.url(), queue.dispatcher(), speed) {
    client.setAuthToken(server.mintToken(kVhost, channel, userId));
    if (!server.caCertPath().empty()) client.setTrustedCaFile(server.caCertPath());
    EnvelopeContext ctx;
    ctx.vhost = kVhost;
    ctx.channelName = channel;
    ctx.userId = userId;
    ctx.callType = callType;
    ctx.sdkVersion = "3.0.3.3";
    client.setEnvelopeContext(ctx);
    events.attach(client);
  }

  bool open() {
    return client.connect() == 0 && events.waitForState(CONNECTION_STATE_CONNECTED);
  }

  // Completion "join" and the forwarded JOIN_OK.
  bool join() {
    client.sendJoin(false, -1, -1, events.completion("join"));
    return events.waitForMessage("JOIN_OK");
  }

  // Destroyed bottom up: the client first, then the queue's thread is joined,
  // and only then the events its callbacks wrote.
  std::string user;
  ClientEvents events;
  test::DispatchQueue queue;
  SignalingClient client;
};

json Payload(const Event& message) { return json::parse(message.raw)["payload"]; }
std::string From(const Event& message) { return json::parse(message.raw)["from"]; }

class SignalingClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(test::SignalServerOptions options) {
    server_ = std::make_unique<test::SignalServerProcess>(ORVAN_SIGNAL_SERVER, options);
    ASSERT_TRUE(server_->started()) << server_->startError();
  }

  std::unique_ptr<test::SignalServerProcess> server_;
};

struct RefusedToken {
  const char* name;
  std::string token;
  int closeCode;
};

TEST_F(SignalingClientServerTest, WrongTokensAreRefusedForGood) {
  test::LogCapture log;
  const RefusedToken cases[] = {
      {"not a token", "garbage", 4401},
      {"no token", "", 4401},
      {"signed with another key",
       test::SignalServerProcess(ORVAN_SIGNAL_SERVER).mintToken(kVhost, "room1", "eve"), 4401},
      {"expired", server_->mintToken(kVhost, "room1", "eve", -60), 4402},
  };
  for (const RefusedToken& tc : cases) {
    Peer eve(*server_, "eve", ONE_TO_ONE);
    eve.client.setAuthToken(tc.token);
    ASSERT_EQ(eve.client.connect(), 0);
    ASSERT_TRUE(eve.events.waitForFinalClose()) << tc.name;
    eve.queue.drain();
    EXPECT_EQ(eve.events.states(), (std::vector<int>{1, 2, 4})) << tc.name;
    const Event failed = eve.events.of(Event::kState).back();
    EXPECT_EQ(failed.info.code, tc.closeCode) << tc.name;
    EXPECT_TRUE(failed.info.terminal) << tc.name;
    EXPECT_FALSE(failed.info.gaveUp) << tc.name;
    auto closes = eve.events.of(Event::kClose);
    ASSERT_EQ(closes.size(), 1u) << tc.name;
    EXPECT_TRUE(closes[0].terminal) << tc.name;
  }
  EXPECT_FALSE(log.contains("Signaling reconnect #"));
}

TEST_F(SignalingClientServerTest, OneToOnePeersGetReadyAndTalkAndAThirdIsTurnedAway) {
  Peer alice(*server_, "alice", ONE_TO_ONE);
  Peer bob(*server_, "bob", ONE_TO_ONE);
  ASSERT_TRUE(alice.open() && alice.join());
  ASSERT_TRUE(bob.open() && bob.join());
  ASSERT_TRUE(alice.events.waitForMessage("READY"));
  ASSERT_TRUE(bob.events.waitForMessage("READY"));
  json aliceReady = Payload(alice.events.messages("READY")[0]);
  json bobReady = Payload(bob.events.messages("READY")[0]);
  EXPECT_EQ(aliceReady["role"], "CALLER");
  EXPECT_EQ(aliceReady["peerId"], "bob");
  EXPECT_EQ(bobReady["role"], "CALLEE");
  EXPECT_EQ(bobReady["peerId"], "alice");

  ASSERT_EQ(alice.client.sendOffer("bob", "v=0\r\no=alice\r\n", "0"), 0);
  ASSERT_TRUE(bob.events.waitForMessage("OFFER"));
  ASSERT_EQ(bob.client.sendAnswer("alice", "v=0\r\no=bob\r\n", ""), 0);
  ASSERT_TRUE(alice.events.waitForMessage("ANSWER"));
  ASSERT_EQ(alice.client.sendIceCandidate("bob", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0),
            0);
  ASSERT_TRUE(bob.events.waitForMessage("ICE"));
  ASSERT_EQ(alice.client.sendMessage("hello", "bob", alice.events.completion("msg"), "chat", true),
            0);
  ASSERT_TRUE(bob.events.waitForMessage("MESSAGE"));
  ASSERT_TRUE(alice.events.waitForCompletion("msg"));

  Event offer = bob.events.messages("OFFER")[0];
  EXPECT_EQ(From(offer), "alice");
  EXPECT_EQ(Payload(offer), json({{"mid", "0"}, {"sdp", "v=0\r\no=alice\r\n"}}));
  EXPECT_EQ(Payload(alice.events.messages("ANSWER")[0])["sdp"], "v=0\r\no=bob\r\n");
  EXPECT_EQ(Payload(bob.events.messages("ICE")[0])["sdpMLineIndex"], 0);
  EXPECT_EQ(Payload(bob.events.messages("MESSAGE")[0]), json({{"ch", "chat"}, {"message", "hello"}}));
  EXPECT_EQ(alice.events.completionOf("msg")->code, 0);

  Peer carol(*server_, "carol", ONE_TO_ONE);
  ASSERT_TRUE(carol.open());
  carol.client.sendJoin(false, -1, -1, carol.events.completion("join"));
  ASSERT_TRUE(carol.events.waitForCompletion("join"));
  EXPECT_EQ(carol.events.completionOf("join")->code, 1001);
  EXPECT_EQ(carol.events.completionOf("join")->text, "call_full: Room is full");
  carol.queue.drain();
  EXPECT_TRUE(carol.events.messages("ERROR").empty());
}

TEST_F(SignalingClientServerTest, AClientCannotSpeakForAnother) {
  Peer alice(*server_, "alice", ONE_TO_ONE);
  Peer bob(*server_, "bob", ONE_TO_ONE);
  ASSERT_TRUE(alice.open() && alice.join());
  ASSERT_TRUE(bob.open() && bob.join());
  EnvelopeContext forged;
  forged.vhost = kVhost;
  forged.channelName = "room1";
  forged.userId = "bob";
  alice.client.setEnvelopeContext(forged);
  ASSERT_EQ(alice.client.sendMessage("from bob, honestly", "bob", nullptr, "", true), 0);
  ASSERT_TRUE(bob.events.waitForMessage("MESSAGE"));
  EXPECT_EQ(From(bob.events.messages("MESSAGE")[0]), "alice");
}

TEST_F(SignalingClientServerTest, GateHoldsRequestsUntilJoinOkThenTheyArriveInOrder) {
  Peer bob(*server_, "bob", ONE_TO_ONE);
  ASSERT_TRUE(bob.open() && bob.join());
  Peer alice(*server_, "alice", ONE_TO_ONE);
  ASSERT_TRUE(alice.open());
  ASSERT_EQ(alice.client.sendMessage("first", "", alice.events.completion("first"), "", true), 0);
  ASSERT_EQ(alice.client.sendControl(true, false, "", "", -1, -1, nullptr), 0);
  EXPECT_EQ(alice.client.sendMessage("dropped", "", nullptr, "", false), -1);

  json connections = json::parse(server_->listConnections().body)["connections"];
  for (const json& c : connections) {
    if (c["userId"] == "alice") {
      EXPECT_FALSE(c["received"].contains("MESSAGE"));
      EXPECT_FALSE(c["received"].contains("CONTROL"));
    }
  }

  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.events.waitForMessage("CONTROL"));
  ASSERT_TRUE(alice.events.waitForCompletion("first"));
  std::vector<std::string> arrived;
  for (const Event& e : bob.events.of(Event::kMessage)) {
    if (From(e) == "alice") arrived.push_back(e.text + ":" + Payload(e).value("message", ""));
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"MESSAGE:first", "CONTROL:"}));
}

TEST_F(SignalingClientServerTest, ANewerControlSupersedesAnUnansweredOne) {
  // Slower clock: the admin calls must land between the client's resends.
  constexpr double kSpeed = 10.0;
  Peer alice(*server_, "alice", GROUP, "room1", kSpeed);
  ASSERT_TRUE(alice.open() && alice.join());

  ASSERT_TRUE(server_->withholdReplies(kVhost, "room1", "alice", {"CONTROL"}).ok());
  alice.client.sendControl(true, true, "", "", 1, 1, alice.events.completion("c1"));
  alice.client.sendControl(false, true, "", "", 1, 1, alice.events.completion("c2"));
  ASSERT_TRUE(server_->releaseReplies(kVhost, "room1", "alice").ok());
  // c2 is resent 3 s (client time) later and answered then.
  ASSERT_TRUE(alice.events.waitForCompletion("c2"));
  EXPECT_EQ(alice.events.completionOf("c2")->code, 0);

  // An audio-only CONTROL supersedes a full one as well (both carry "audio").
  ASSERT_TRUE(server_->withholdReplies(kVhost, "room1", "alice", {"CONTROL"}).ok());
  alice.client.sendControl(true, false, "", "", -1, -1, alice.events.completion("c3"));
  alice.client.sendAudioControl(false);
  ASSERT_TRUE(server_->releaseReplies(kVhost, "room1", "alice").ok());
  // Past the moment c1 and c3 would have timed out (12 s client time).
  EXPECT_FALSE(alice.events.waitFor(
      [&](const std::vector<Event>& events) {
        return alice.events.findCompletion(events, "c1") ||
               alice.events.findCompletion(events, "c3");
      },
      std::chrono::milliseconds(static_cast<int>(15000 / kSpeed))));
}

TEST_F(SignalingClientServerTest, LeaveAnswerArrivesWhileTheDispatcherIsBlocked) {
  Peer alice(*server_, "alice", ONE_TO_ONE);
  ASSERT_TRUE(alice.open() && alice.join());
  std::promise<std::pair<bool, int>> outcome;
  alice.queue.post([&alice, &outcome] {
    // Runs on the dispatcher and blocks it, as a user leave does.
    auto answered = std::make_shared<std::promise<int>>();
    std::future<int> answer = answered->get_future();
    alice.client.sendLeave("CLIENT_LEAVE", [answered](int code, const std::string&) {
      answered->set_value(code);
    });
    bool arrived = answer.wait_for(5s) == std::future_status::ready;
    outcome.set_value({arrived, arrived ? answer.get() : -100});
  });
  auto [arrived, code] = outcome.get_future().get();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(code, 0);
  json rooms = json::parse(server_->listRooms().body)["rooms"];
  EXPECT_TRUE(rooms.empty());
}

struct CloseCase {
  int code;
  bool terminal;
};

TEST_F(SignalingClientServerTest, TerminalCloseCodesEndAtOnceOthersReconnect) {
  const CloseCase cases[] = {{4401, true}, {4410, true}, {4406, false},
                             {4400, false}, {4411, false}, {1000, false}};
  for (const CloseCase& tc : cases) {
    const std::string user = "u" + std::to_string(tc.code);
    Peer peer(*server_, user, ONE_TO_ONE, "room-" + user);
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(server_->closeUser(kVhost, "room-" + user, user, tc.code, "bye " + user).ok());
    const int expected = tc.terminal ? CONNECTION_STATE_FAILED : CONNECTION_STATE_RECONNECTING;
    ASSERT_TRUE(peer.events.waitForKind(Event::kClose)) << tc.code;
    peer.queue.drain();
    auto states = peer.events.of(Event::kState);
    auto reported = std::find_if(states.begin(), states.end(),
                                 [expected](const Event& e) { return e.state == expected; });
    ASSERT_NE(reported, states.end()) << tc.code;
    const Event state = *reported;
    EXPECT_EQ(state.info.code, tc.code);
    EXPECT_EQ(state.info.terminal, tc.terminal) << tc.code;
    EXPECT_FALSE(state.info.gaveUp) << tc.code;
    auto closes = peer.events.of(Event::kClose);
    ASSERT_EQ(closes.size(), 1u) << tc.code;
    EXPECT_EQ(closes[0].code, tc.code);
    EXPECT_EQ(closes[0].text, "bye " + user);
    EXPECT_EQ(closes[0].terminal, tc.terminal) << tc.code;
    if (!tc.terminal) {
      EXPECT_TRUE(peer.events.waitFor([](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) {
                 return e.kind == Event::kState && e.state == CONNECTION_STATE_CONNECTED;
               }) == 2;
      })) << tc.code;
    }
  }
}

TEST_F(SignalingClientServerTest, TlsNeedsATrustedCertificateForTheHost) {
  test::SignalServerOptions tls;
  tls.tls = true;
  startServer(tls);
  ASSERT_EQ(server_->url().rfind("wss://", 0), 0u);

  Peer trusted(*server_, "alice", ONE_TO_ONE);
  ASSERT_TRUE(trusted.open());
  ASSERT_TRUE(trusted.join());

  test::LogCapture log;
  Peer untrusted(*server_, "bob", ONE_TO_ONE);
  untrusted.client.setTrustedCaFile("");
  untrusted.client.setReconnectPolicy(false, 0);
  ASSERT_EQ(untrusted.client.connect(), 0);
  ASSERT_TRUE(untrusted.events.waitForState(CONNECTION_STATE_FAILED));
  EXPECT_EQ(untrusted.events.states(), (std::vector<int>{1, 4}));

  // The certificate names 127.0.0.1 only.
  Peer wrongHost(*server_, "carol", ONE_TO_ONE);
  wrongHost.client.setUrl("wss://localhost:" + std::to_string(server_->port()) + "/ws/signaling");
  wrongHost.client.setReconnectPolicy(false, 0);
  ASSERT_EQ(wrongHost.client.connect(), 0);
  ASSERT_TRUE(wrongHost.events.waitForState(CONNECTION_STATE_FAILED));
  EXPECT_EQ(wrongHost.events.states(), (std::vector<int>{1, 4}));
  EXPECT_EQ(log.matching("WebSocket connection failed").size(), 2u);

  Peer noCaFile(*server_, "dave", ONE_TO_ONE);
  noCaFile.client.setTrustedCaFile("/nonexistent/ca.pem");
  EXPECT_EQ(noCaFile.client.connect(), -1);
  ASSERT_TRUE(noCaFile.events.waitFor([](const std::vector<Event>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return e.kind == Event::kError; });
  }));
  const Event error = noCaFile.events.of(Event::kError)[0];
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(error.text.rfind("Connect failed: ", 0), 0u) << error.text;
}

}  // namespace
}  // namespace orvan
