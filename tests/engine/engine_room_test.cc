// Engines in separate processes in one room of the real signaling server:
// members arriving and leaving, CONTROL announcements, and the server's
// commands (ADMIN_CONTROL, FORCE_LEAVE, TOKEN_*) sent through its admin
// interface, or injected as if a member had spoken them.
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
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "room";
constexpr int kOneToOne = 0;
constexpr int kGroup = 1;
constexpr int kConnecting = 1;
constexpr int kConnected = 2;
constexpr int kReconnecting = 3;
constexpr int kFailed = 4;
constexpr int kInvalidTokenClose = 4401;
constexpr int kDroppedClose = 4000;  // not one of the codes that forbid reconnecting
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kWait = 30s;

class RoomTest : public EngineHostFixture {
 protected:
  // Joins and waits until the server accepted it.
  void join(Host& host, const std::string& user, int callType) {
    const size_t mark = host.eventCount();
    const Json reply = requestJoin(host, kVhost, user, callType);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(Host::is("joinSuccess"), kWait, mark).is_null()) << host.name();
  }

  // A server command with an empty `from`, as the server sends it.
  void send(const std::string& user, const std::string& type, const Json& payload) {
    const AdminResult sent = server_->sendServerMessage(kVhost, channel_, user, type, payload.dump());
    ASSERT_TRUE(sent.ok()) << sent.body;
    ASSERT_EQ(Json::parse(sent.body).value("delivered", 0), 1) << sent.body;
  }

  // The same envelope, but as if the member `from` had sent it.
  void inject(const std::string& user, const std::string& type, const std::string& from,
              const Json& payload) {
    const AdminResult sent = server_->adminRequest("POST", "/inject",
                                                   Json{{"vhost", kVhost},
                                                        {"channel", channel_},
                                                        {"user", user},
                                                        {"type", type},
                                                        {"from", from},
                                                        {"payload", payload}}
                                                       .dump());
    ASSERT_TRUE(sent.ok()) << sent.body;
    ASSERT_EQ(Json::parse(sent.body).value("delivered", 0), 1) << sent.body;
  }

  bool serverLogged(const std::string& text) {
    return WaitUntil([&] { return server_->logText().find(text) != std::string::npos; }, kWait);
  }

  // Index of the first event at or after `from` that `match` accepts, or -1.
  static int indexOf(const Host& host, const Host::Predicate& match, size_t from = 0) {
    const auto events = host.events();
    for (size_t i = from; i < events.size(); ++i) {
      if (match(events[i])) return static_cast<int>(i);
    }
    return -1;
  }

  static Json room(Host& host) { return host.request({{"cmd", "room"}}).value("room", Json::object()); }

  static Json findUser(const Json& list, const std::string& user) {
    for (const Json& entry : list) {
      if (entry.value("user", "") == user) return entry;
    }
    return Json();
  }

  int connectionsOf(const std::string& user) {
    const Json list = Json::parse(server_->listConnections().body, nullptr, false);
    int n = 0;
    for (const Json& c : list.value("connections", Json::array())) {
      n += c.value("userId", "") == user && c.value("channel", "") == channel_;
    }
    return n;
  }
};

TEST_F(RoomTest, MembersArriveAndLeaveWithTheServersReasons) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kOneToOne));
  EXPECT_FALSE(alice.waitFor(Host::is("userJoined", {{"user", "bob"}}), kWait).is_null());
  EXPECT_FALSE(bob.waitFor(Host::is("userJoined", {{"user", "alice"}}), kWait).is_null());

  // A leave of bob's own: "CLIENT_LEAVE", code 0.
  size_t mark = alice.eventCount();
  bob.request({{"cmd", "leave"}});
  EXPECT_FALSE(
      alice.waitFor(Host::is("userLeave", {{"user", "bob"}, {"reason", 0}}), kWait, mark).is_null());
  EXPECT_TRUE(findUser(room(alice)["remoteMedia"], "bob").is_null());

  // A lost connection: "DISCONNECT" (the server keeps no seat), code 1.
  mark = alice.eventCount();
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kOneToOne));
  EXPECT_FALSE(alice.waitFor(Host::is("userJoined", {{"user", "bob"}}), kWait, mark).is_null());
  mark = alice.eventCount();
  ASSERT_TRUE(server_->closeUser(kVhost, channel_, "bob", kInvalidTokenClose).ok());
  EXPECT_FALSE(
      alice.waitFor(Host::is("userLeave", {{"user", "bob"}, {"reason", 1}}), kWait, mark).is_null());
}

TEST_F(RoomTest, ControlAnnouncesAndAppliesMediaStateInOrder) {
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kOneToOne));
  // bob's own announcement: camera on, no microphone.
  EXPECT_FALSE(alice.waitFor(Host::is("remoteVideoEnabled", {{"user", "bob"}, {"enabled", true}}),
                             kWait)
                   .is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("remoteAudioEnabled", {{"user", "bob"}, {"enabled", false}}),
                             kWait)
                   .is_null());

  // Announced in the name of carol, whom nothing else speaks for: bob's own
  // repeated announcements cannot land in between.
  const size_t mark = alice.eventCount();
  ASSERT_NO_FATAL_FAILURE(inject("alice", "CONTROL", "carol",
                                 {{"video", false},
                                  {"videoOffReason", "unavailable"},
                                  {"audio", true},
                                  {"videoSource", "screen"}}));
  ASSERT_FALSE(alice.waitFor(Host::is("remoteScreenShare", {{"user", "carol"}, {"state", 1}}), kWait,
                             mark)
                   .is_null());
  const int video =
      indexOf(alice, Host::is("remoteVideoEnabled", {{"user", "carol"}, {"enabled", false}}), mark);
  const int audio =
      indexOf(alice, Host::is("remoteAudioEnabled", {{"user", "carol"}, {"enabled", true}}), mark);
  const int screen = indexOf(alice, Host::is("remoteScreenShare", {{"user", "carol"}}), mark);
  EXPECT_GE(video, 0);
  EXPECT_LT(video, audio);
  EXPECT_LT(audio, screen);

  const Json media = findUser(room(alice)["remoteMedia"], "carol");
  EXPECT_EQ(media.value("videoEnabled", true), false) << media.dump();
  EXPECT_EQ(media.value("audioEnabled", false), true) << media.dump();
  EXPECT_EQ(media.value("screen", false), true) << media.dump();
}

TEST_F(RoomTest, GroupControlSetsAParticipantsLowStreamAndPublishing) {
  Host& bob = startHost("bob");
  Host& alice = startHost("alice");
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kGroup));
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kGroup));
  ASSERT_FALSE(findUser(room(alice)["participants"], "bob").is_null());

  ASSERT_NO_FATAL_FAILURE(
      inject("alice", "CONTROL", "bob", {{"lowStream", true}, {"publishing", false}}));
  EXPECT_FALSE(alice.waitFor(Host::is("remotePublish", {{"user", "bob"}, {"publishing", false}}),
                             kWait)
                   .is_null());
  const Json participant = findUser(room(alice)["participants"], "bob");
  EXPECT_EQ(participant.value("lowStream", -1), 1) << participant.dump();
  EXPECT_EQ(participant.value("publishing", -1), 0) << participant.dump();
}

TEST_F(RoomTest, AdminControlChangesPermissionsOncePerRevision) {
  Host& alice = startHost("alice");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));

  send("alice", "ADMIN_CONTROL",
       {{"revision", "5-2"}, {"commandId", "c1"}, {"publishVideoAllowed", false}});
  EXPECT_FALSE(alice.waitFor(Host::is("publishPermission",
                                      {{"audio", true}, {"video", false}, {"source", "admin_control"}}),
                             kWait)
                   .is_null());
  EXPECT_TRUE(serverLogged("ADMIN_ACK from alice: commandId=c1 result=applied audio=1 video=0"));

  send("alice", "ADMIN_CONTROL",
       {{"revision", "5-10"}, {"commandId", "c2"}, {"publishVideoAllowed", true}});
  EXPECT_TRUE(serverLogged("ADMIN_ACK from alice: commandId=c2 result=applied audio=1 video=1"));
  // A replay of revision 5-10 is acknowledged with the permissions in force.
  send("alice", "ADMIN_CONTROL",
       {{"revision", "5-10"}, {"commandId", "c3"}, {"publishVideoAllowed", false}});
  EXPECT_TRUE(serverLogged("ADMIN_ACK from alice: commandId=c3 result=applied audio=1 video=1"));

  // Spoken by a member, the command does nothing and gets no answer.
  ASSERT_NO_FATAL_FAILURE(inject("alice", "ADMIN_CONTROL", "bob",
                                 {{"revision", "9"}, {"commandId", "c4"}, {"publishVideoAllowed", false}}));
  send("alice", "ADMIN_CONTROL", {{"commandId", "c5"}, {"publishAudioAllowed", false}});
  EXPECT_FALSE(alice.waitFor(Host::is("publishPermission", {{"audio", false}, {"video", true}}), kWait)
                   .is_null());
  EXPECT_TRUE(serverLogged("ADMIN_ACK from alice: commandId=c5 result=applied audio=0 video=1"));
  // Events arrive in order, so once c5's is in, c2's is too: c1, c2 and c5
  // changed the permissions, the replay c3 and the member's c4 did not.
  EXPECT_EQ(alice.count(Host::is("publishPermission")), 3);
  EXPECT_EQ(server_->logText().find("commandId=c4"), std::string::npos);
  EXPECT_EQ(room(alice).value("videoAllowed", false), true);
}

TEST_F(RoomTest, TokenWarningsReachTheApplicationOnlyFromTheServer) {
  Host& alice = startHost("alice");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(inject("alice", "TOKEN_WILL_EXPIRE", "bob", {{"seconds", 5}}));
  ASSERT_NO_FATAL_FAILURE(inject("alice", "TOKEN_EXPIRED", "bob", Json::object()));
  ASSERT_NO_FATAL_FAILURE(inject("alice", "FORCE_LEAVE", "bob", {{"reason", "KICKED"}}));

  send("alice", "TOKEN_WILL_EXPIRE", {{"seconds", 30}});
  send("alice", "TOKEN_EXPIRED", Json::object());
  ASSERT_FALSE(alice.waitFor(Host::is("tokenExpired"), kWait).is_null());
  EXPECT_EQ(alice.count(Host::is("tokenWillExpire")), 1);
  EXPECT_EQ(alice.count(Host::is("tokenWillExpire", {{"seconds", 30}})), 1);
  EXPECT_EQ(alice.count(Host::is("tokenExpired")), 1);
  EXPECT_EQ(alice.count(Host::is("kicked")), 0);
  // Warnings only: the session goes on.
  EXPECT_EQ(alice.count(Host::is("leave")), 0);
  EXPECT_EQ(room(alice).value("inChannel", false), true);
}

TEST_F(RoomTest, ForceLeaveIsAcknowledgedReportedAndFinal) {
  // Any reconnect would come within a few hundred milliseconds.
  Host& alice = startHost("alice", {{"signalingTimeSpeed", 10.0}});
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob", kOneToOne));

  send("alice", "FORCE_LEAVE", {{"reason", "DUPLICATE_LOGIN"}, {"ruleId", "r7"}});
  ASSERT_FALSE(alice.waitFor(Host::is("leave"), kWait).is_null());
  const int kicked = indexOf(
      alice, Host::is("kicked", {{"reason", "DUPLICATE_LOGIN"}, {"code", 6}, {"ruleId", "r7"}}));
  EXPECT_GE(kicked, 0);
  EXPECT_LT(kicked, indexOf(alice, Host::is("leave")));
  EXPECT_TRUE(serverLogged("ADMIN_ACK from alice: commandId=r7 result=leaving audio=1 video=1"));
  // The others see an ordinary leave.
  EXPECT_FALSE(bob.waitFor(Host::is("userLeave", {{"user", "alice"}, {"reason", 0}}), kWait).is_null());

  ASSERT_TRUE(WaitUntil([&] { return connectionsOf("alice") == 0; }, kWait));
  EXPECT_FALSE(WaitUntil([&] { return connectionsOf("alice") > 0; }, 800ms));
  EXPECT_EQ(alice.count(Host::is("connectionState", {{"state", kReconnecting}})), 0);
  EXPECT_EQ(alice.count(Host::is("error")), 0);

  // Final for that session only: the next one on the same connection
  // reconnects when the server drops it.
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice", kOneToOne));
  const size_t mark = alice.eventCount();
  ASSERT_TRUE(server_->closeUser(kVhost, channel_, "alice", kDroppedClose).ok());
  const auto settled = [](const Json& e) {
    return e.value("event", "") == "connectionState" &&
           (e.value("state", -1) == kConnected || e.value("state", -1) == kFailed);
  };
  ASSERT_FALSE(alice.waitFor(settled, kWait, mark).is_null());
  std::vector<int> states;
  const auto events = alice.events();
  for (size_t i = mark; i < events.size(); ++i) {
    if (events[i].value("event", "") != "connectionState") continue;
    states.push_back(events[i].value("state", -1));
  }
  EXPECT_EQ(states, (std::vector<int>{kReconnecting, kConnecting, kConnected}));
  EXPECT_EQ(alice.count(Host::is("error")), 0);
}

}  // namespace
}  // namespace orvan::test
