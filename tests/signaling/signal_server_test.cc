// The signaling server (tools/orvan-signal) as a real process on 127.0.0.1,
// driven by raw WebSocket clients.
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "signal_peer.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"

namespace orvan::test {
namespace {

using nlohmann::json;
using signal_peer::kGroup;
using signal_peer::kMesh;
using signal_peer::kOneToOne;
using signal_peer::kVhost;
using signal_peer::Peer;


std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
  return out;
}

// A MESSAGE envelope whose JSON is `depth` levels deep, written by hand: the
// library's own writer recurses and would not survive the deepest ones.
std::string NestedMessage(const std::string& channel, const std::string& user, int depth) {
  const int arrays = depth - 2;  // inside the envelope and its payload
  return R"({"callType":2,"channelName":")" + channel + R"(","from":")" + user +
         R"(","payload":{"message":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         R"(},"protocolVersion":1,"seq":7,"timestamp":0,"to":"","type":"MESSAGE","vhost":")" +
         kVhost + R"("})";
}

SignalServerOptions WithIdleTimeout(int seconds) {
  SignalServerOptions options;
  options.idleTimeoutSeconds = seconds;
  return options;
}

class SignalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SignalServerProcess(ORVAN_SIGNAL_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->startError(); }

  // A channel name of its own for each test.
  static std::string channel() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  std::unique_ptr<Peer> peer(const std::string& user, const std::string& ch = channel()) {
    auto p = std::make_unique<Peer>(*server_, ch, user);
    EXPECT_TRUE(p->open()) << p->ws().error();
    return p;
  }

  static SignalServerProcess* server_;
};

SignalServerProcess* SignalServerTest::server_ = nullptr;

TEST_F(SignalServerTest, TokenProblemsCloseTheConnectionWithTerminalCodes) {
  std::string good = server_->mintToken(kVhost, "c", "u");
  std::string decoded = Unbase64(good);
  std::string tampered = decoded;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherUser = decoded;
  otherUser.replace(otherUser.find("|u|"), 3, "|v|");
  struct Case {
    const char* name;
    std::string authorization;
    int code;
  } cases[] = {
      {"no header", "", 4401},
      {"not bearer", "Basic " + good, 4401},
      {"not base64", "Bearer ***", 4401},
      {"five fields", "Bearer " + Base64(decoded.substr(0, decoded.rfind('|'))), 4401},
      {"wrong signature", "Bearer " + Base64(tampered), 4401},
      {"signature of another user", "Bearer " + Base64(otherUser), 4401},
      {"expired", "Bearer " + server_->mintToken(kVhost, "c", "u", -5), 4402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient ws;
    ASSERT_TRUE(ws.connect(server_->url(), WsTestClient::Options{c.authorization, "", 5000})) << ws.error();
    WsCloseInfo closed = ws.waitForClose();
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(closed.code, c.code);
    EXPECT_FALSE(closed.reason.empty());
  }

  // The same token in the URL-safe alphabet without padding is accepted.
  std::string urlSafe = good;
  for (char& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!urlSafe.empty() && urlSafe.back() == '=') urlSafe.pop_back();
  WsTestClient ws;
  ASSERT_TRUE(ws.connect(server_->url(), urlSafe));
  ws.sendText(R"({"type":"PING","seq":7})");
  std::optional<std::string> pong = ws.receiveText();
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::parse(*pong)["type"], "PONG");
}

TEST_F(SignalServerTest, JoinIsAnsweredWithJoinOkInTheEnvelopeForm) {
  auto alice = peer("alice");
  int64_t seq = alice->send("JOIN", {{"reconnect", false}}, "", kMesh);
  json ok = alice->next("JOIN_OK");
  ASSERT_FALSE(ok.is_null());

  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"callType", "channelName", "from", "payload", "protocolVersion",
                                            "seq", "timestamp", "to", "type", "vhost"}));
  EXPECT_EQ(ok["seq"], seq);
  EXPECT_EQ(ok["from"], "");
  EXPECT_EQ(ok["to"], "alice");
  EXPECT_EQ(ok["callType"], kMesh);
  EXPECT_EQ(ok["channelName"], channel());
  EXPECT_EQ(ok["protocolVersion"], 1);
  const json& p = ok["payload"];
  EXPECT_EQ(p["role"], "PARTICIPANT");
  EXPECT_EQ(p["joinStatus"], "JOINED");
  EXPECT_EQ(p["maxParticipants"], 6);
  EXPECT_EQ(p["participants"], json::array());
  EXPECT_EQ(p["publishAudioAllowed"], true);
  EXPECT_EQ(p["publishVideoAllowed"], true);

  // JOIN again on the same connection: the same seat, acknowledged again.
  alice->send("JOIN", json::object(), "", kMesh);
  EXPECT_EQ(alice->next("JOIN_OK")["payload"]["joinStatus"], "ALREADY_JOINED");

  // A view-only token joins without publish permissions; the MESH member
  // already present learns of it with its connection id.
  Peer viewer(*server_, channel(), "viewer");
  ASSERT_TRUE(viewer.ws().connect(server_->url(), server_->mintToken(kVhost, channel(), "viewer", 60, false)));
  json viewerOk = viewer.join(kMesh);
  EXPECT_EQ(viewerOk["payload"]["publishAudioAllowed"], false);
  EXPECT_EQ(viewerOk["payload"]["participants"][0]["userId"], "alice");
  json joined = alice->next("JOIN");
  EXPECT_EQ(joined["from"], "viewer");
  EXPECT_EQ(joined["payload"]["connectionId"], viewerOk["payload"]["connectionId"]);
}

TEST_F(SignalServerTest, RequestsGetTheirReplyOrAnError) {
  struct Case {
    const char* name;
    bool joinFirst;
    std::string type;
    json payload;
    std::string to;
    std::string replyType;
    std::string code;  // ERROR code
  } cases[] = {
      {"ping", false, "PING", json::object(), "", "PONG", ""},
      {"relay before join", false, "MESSAGE", {{"message", "x"}}, "", "ERROR", "not_joined"},
      {"room sync outside GROUP", true, "ROOM_SYNC", {{"roomEpoch", ""}, {"needVer", 0}, {"fresh", true}}, "", "ERROR", "not_supported"},
      {"unknown type", true, "JOIN_OK", json::object(), "", "ERROR", "unsupported_type"},
      {"offline target", true, "OFFER", {{"sdp", "v=0"}}, "nobody", "ERROR", "user_offline"},
      {"offer without target in MESH", true, "OFFER", {{"sdp", "v=0"}}, "", "ERROR", "bad_request"},
      {"admin ack", true, "ADMIN_ACK", {{"commandId", "c1"}, {"result", "applied"}}, "", "MESSAGE_ACK", ""},
      {"leave", true, "LEAVE", {{"reason", "CLIENT_LEAVE"}}, "", "MESSAGE_ACK", ""},
      {"renewed token", true, "AUTH", {{"token", server_->mintToken(kVhost, "RequestsGetTheirReplyOrAnError", "u")}}, "", "AUTH_OK", ""},
      {"token of another user", true, "AUTH", {{"token", server_->mintToken(kVhost, "RequestsGetTheirReplyOrAnError", "v")}}, "", "ERROR", "forbidden"},
      {"bad token", true, "AUTH", {{"token", "nope"}}, "", "ERROR", "invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = peer("u");
    if (c.joinFirst) {
      ASSERT_FALSE(user->join(kMesh).is_null());
    }
    int64_t seq = user->send(c.type, c.payload, c.to, kMesh);
    json reply = user->next(c.replyType);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["seq"], seq);
    EXPECT_EQ(reply["from"], "");
    if (!c.code.empty()) {
      EXPECT_EQ(reply["payload"]["code"], c.code);
    }
    user->send("LEAVE", json::object(), "", kMesh);
    user->next("MESSAGE_ACK");
  }
}

TEST_F(SignalServerTest, OneToOneRoomPairsCallerAndCalleeAndRefusesAThird) {
  auto first = peer("first");
  auto second = peer("second");
  ASSERT_EQ(first->join(kOneToOne)["payload"]["role"], "CALLER");
  json secondOk = second->join(kOneToOne);
  EXPECT_EQ(secondOk["payload"]["role"], "CALLEE");
  EXPECT_EQ(secondOk["payload"]["participants"][0]["userId"], "first");

  json readyFirst = first->next("READY");
  json readySecond = second->next("READY");
  EXPECT_EQ(readyFirst["payload"], json({{"role", "CALLER"}, {"peerId", "second"}}));
  EXPECT_EQ(readySecond["payload"], json({{"role", "CALLEE"}, {"peerId", "first"}}));
  EXPECT_EQ(readyFirst["from"], "");

  auto third = peer("third");
  int64_t seq = third->send("JOIN", json::object(), "", kOneToOne);
  json refused = third->next("ERROR");
  EXPECT_EQ(refused["seq"], seq);
  EXPECT_EQ(refused["payload"]["code"], "call_full");

  // A channel's call type is fixed by its first member.
  auto other = peer("other", channel() + "-mesh");
  ASSERT_FALSE(other->join(kMesh).is_null());
  auto wrongType = peer("wrong", channel() + "-mesh");
  wrongType->send("JOIN", json::object(), "", kGroup);
  EXPECT_EQ(wrongType->next("ERROR")["payload"]["code"], "call_type_mismatch");
}

TEST_F(SignalServerTest, RelayedMessagesCarryTheAuthenticatedSender) {
  auto alice = peer("alice");
  auto bob = peer("bob");
  alice->join(kOneToOne);
  bob->join(kOneToOne);
  int64_t seq_ = 100;
  struct Case {
    std::string type;
    json payload;
    std::string to;
  } cases[] = {
      {"OFFER", {{"sdp", "v=0 offer"}}, "bob"},
      {"ANSWER", {{"sdp", "v=0 answer"}, {"mid", "0"}}, "bob"},
      {"ICE", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMLineIndex", 0}}, ""},
      {"MESSAGE", {{"message", "héllo"}, {"ch", "user"}}, ""},
      {"CONTROL", {{"audio", true}, {"video", false}, {"videoOffReason", "user"}}, ""},
      {"BYE", json::object(), "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int64_t seq = ++seq_;
    json forged = {{"callType", 0}, {"channelName", "elsewhere"}, {"from", "mallory"}, {"payload", c.payload},
                   {"protocolVersion", 1}, {"seq", seq}, {"timestamp", 0}, {"to", c.to},
                   {"type", c.type}, {"vhost", "other"}};
    alice->ws().sendText(forged.dump());
    json relayed = bob->next(c.type);
    ASSERT_FALSE(relayed.is_null());
    EXPECT_EQ(relayed["from"], "alice");
    EXPECT_EQ(relayed["vhost"], kVhost);
    EXPECT_EQ(relayed["channelName"], channel());
    EXPECT_EQ(relayed["payload"], c.payload);
    EXPECT_EQ(relayed["seq"], 0) << "a relayed message must never complete the receiver's own request";
    json ack = alice->next("MESSAGE_ACK");
    EXPECT_EQ(ack["seq"], seq);
    EXPECT_EQ(ack["from"], "");
  }
  // The media state a member announced seeds its peer's READY after a rejoin.
  bob->ws().close();
  auto bobAgain = peer("bob");
  bobAgain->join(kOneToOne);
  json ready = bobAgain->next("READY");
  EXPECT_EQ(ready["payload"]["peerAudioEnabled"], true);
  EXPECT_EQ(ready["payload"]["peerVideoEnabled"], false);
}

// Relaying means writing the message again, recursively: nesting beyond 64
// levels closes the sender with 1007 instead of reaching (or crashing) anyone.
TEST_F(SignalServerTest, DeeplyNestedMessagesAreRefusedNotRelayed) {
  auto bystander = peer("bystander");
  ASSERT_FALSE(bystander->join(kMesh).is_null());
  struct Case {
    int depth;
    bool relayed;
  } cases[] = {{64, true}, {65, false}, {100000, false}};  // the last one is 200 KB
  std::vector<std::unique_ptr<Peer>> senders;  // a sender that stays must not leave
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string user = "sender" + std::to_string(c.depth);
    senders.push_back(peer(user));
    Peer* sender = senders.back().get();
    ASSERT_FALSE(sender->join(kMesh).is_null());
    sender->ws().sendText(NestedMessage(channel(), user, c.depth));
    if (c.relayed) {
      EXPECT_EQ(bystander->next("MESSAGE")["from"], user);
      EXPECT_EQ(sender->next("MESSAGE_ACK")["seq"], 7);
    } else {
      EXPECT_EQ(sender->ws().waitForClose().code, 1007);
      EXPECT_EQ(bystander->next("LEAVE")["from"], user);
    }
  }
  EXPECT_TRUE(bystander->nothingOf("MESSAGE"));
}

TEST_F(SignalServerTest, DisconnectCountsAsLeaving) {
  auto alice = peer("alice");
  auto bob = peer("bob");
  alice->join(kMesh);
  bob->join(kMesh);
  bob->ws().close();
  json left = alice->next("LEAVE");
  EXPECT_EQ(left["from"], "bob");
  EXPECT_EQ(left["payload"]["reason"], "DISCONNECT");

  auto carol = peer("carol");
  carol->join(kMesh);
  carol->send("LEAVE", {{"reason", "CLIENT_LEAVE"}}, "", kMesh);
  EXPECT_EQ(alice->next("LEAVE")["payload"]["reason"], "CLIENT_LEAVE");
}

TEST_F(SignalServerTest, TokensAreWarnedBeforeExpiryRenewedAndEnforced) {
  Peer alice(*server_, channel(), "alice");
  Peer carol(*server_, channel(), "carol");
  auto bob = peer("bob");
  ASSERT_TRUE(alice.open(20));
  ASSERT_TRUE(carol.open(2));
  alice.join(kMesh);
  bob->join(kMesh);
  carol.join(kMesh);

  json warning = alice.next("TOKEN_WILL_EXPIRE");
  EXPECT_EQ(warning["from"], "");
  EXPECT_GT(warning["payload"]["seconds"], 0);
  EXPECT_LE(warning["payload"]["seconds"], 20);
  int64_t seq = alice.send("AUTH", {{"token", server_->mintToken(kVhost, channel(), "alice", 3600)}});
  EXPECT_EQ(alice.next("AUTH_OK")["seq"], seq);

  EXPECT_FALSE(carol.next("TOKEN_EXPIRED", 5000).is_null());
  EXPECT_EQ(carol.ws().waitForClose().code, 4402);
  json left = bob->next("LEAVE");
  EXPECT_EQ(left["from"], "carol");
  EXPECT_EQ(left["payload"]["reason"], "TOKEN_EXPIRED");
  EXPECT_TRUE(alice.nothingOf("TOKEN_EXPIRED"));
}

TEST_F(SignalServerTest, AdminInterfaceNeedsItsKey) {
  EXPECT_EQ(server_->rawAdminRequest("GET", "/rooms", "", "").status, 401);
  EXPECT_EQ(server_->rawAdminRequest("GET", "/rooms", "", "Bearer wrong").status, 401);
  EXPECT_EQ(server_->rawAdminRequest("GET", "/rooms", "", "Bearer " + server_->tokenKey()).status, 401);
  EXPECT_EQ(server_->listRooms().status, 200);
  EXPECT_EQ(server_->adminRequest("GET", "/nothing").status, 404);
  EXPECT_EQ(server_->adminRequest("GET", "/send").status, 405);
  EXPECT_EQ(server_->adminRequest("POST", "/send", "[1]").status, 400);
  EXPECT_EQ(server_->sendServerMessage(kVhost, "c", "u", "OFFER").status, 400);
  EXPECT_EQ(server_->closeUser(kVhost, "c", "u", 1006).status, 400);
}

TEST_F(SignalServerTest, AdminMessagesReachClientsWithEmptySender) {
  auto alice = peer("alice");
  auto bob = peer("bob");
  alice->join(kGroup);
  bob->join(kGroup);
  struct Case {
    std::string type;
    std::string payload;
    std::string user;  // empty: the whole room
    int delivered;
  } cases[] = {
      {"ADMIN_CONTROL", R"({"revision":"1","commandId":"c1","publishVideoAllowed":false})", "bob", 1},
      {"FORCE_LEAVE", R"({"reason":"KICKED","ruleId":"r1"})", "bob", 1},
      {"TOKEN_WILL_EXPIRE", R"({"seconds":30})", "", 2},
      {"TOKEN_EXPIRED", "{}", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    AdminResult sent = server_->sendServerMessage(kVhost, channel(), c.user, c.type, c.payload);
    ASSERT_TRUE(sent.ok()) << sent.body;
    EXPECT_EQ(json::parse(sent.body)["delivered"], c.delivered);
    json got = bob->next(c.type);
    EXPECT_EQ(got["from"], "");
    EXPECT_EQ(got["payload"], json::parse(c.payload));
    if (c.user.empty()) {
      EXPECT_EQ(alice->next(c.type)["from"], "");
    }
  }
  EXPECT_TRUE(alice->nothingOf("ADMIN_CONTROL"));

  // The permission survives in the room, and the member's acknowledgement shows.
  bob->send("ADMIN_ACK", {{"commandId", "c1"}, {"result", "applied"}, {"publishAudioAllowed", true},
                          {"publishVideoAllowed", false}}, "", kGroup);
  bob->next("MESSAGE_ACK");
  json rooms = json::parse(server_->listRooms().body)["rooms"];
  json bobRow;
  for (const auto& room : rooms) {
    if (room["channel"] != channel()) continue;
    for (const auto& member : room["members"]) {
      if (member["userId"] == "bob") bobRow = member;
    }
  }
  EXPECT_EQ(bobRow["publishVideoAllowed"], false);
  EXPECT_EQ(bobRow["lastAdminAck"]["commandId"], "c1");

  AdminResult closed = server_->closeUser(kVhost, channel(), "bob", 4403, "removed by admin");
  EXPECT_EQ(json::parse(closed.body)["closed"], 1);
  WsCloseInfo info = bob->ws().waitForClose();
  EXPECT_EQ(info.code, 4403);
  EXPECT_EQ(info.reason, "removed by admin");
}

TEST_F(SignalServerTest, WithheldRepliesAreDroppedUntilReleased) {
  auto alice = peer("alice");
  auto bob = peer("bob");
  alice->join(kOneToOne);
  bob->join(kOneToOne);
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"MESSAGE"}).ok());

  alice->send("MESSAGE", {{"message", "one"}});
  alice->send("MESSAGE", {{"message", "one"}});  // a retransmission, also unanswered
  EXPECT_EQ(bob->next("MESSAGE")["payload"]["message"], "one");
  EXPECT_TRUE(alice->nothingOf("MESSAGE_ACK"));

  ASSERT_TRUE(server_->releaseReplies(kVhost, channel(), "alice").ok());
  int64_t seq = alice->send("MESSAGE", {{"message", "two"}});
  EXPECT_EQ(alice->next("MESSAGE_ACK")["seq"], seq);

  // Without types every reply is withheld, JOIN_OK included.
  auto carol = peer("carol", channel() + "-all");
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel() + "-all", "carol").ok());
  carol->send("JOIN", json::object(), "", kMesh);
  carol->send("PING");
  EXPECT_TRUE(carol->next("PONG", 300).is_null());
  EXPECT_TRUE(carol->next("JOIN_OK", 1).is_null());

  json connections = json::parse(server_->listConnections().body)["connections"];
  int64_t messagesFromAlice = 0;
  for (const auto& c : connections) {
    if (c["userId"] == "alice" && c["channel"] == channel()) messagesFromAlice = c["received"]["MESSAGE"];
  }
  EXPECT_EQ(messagesFromAlice, 3);
}

TEST_F(SignalServerTest, InjectedAndHeldRelaysAreFaultsForTests) {
  auto alice = peer("alice");
  auto bob = peer("bob");
  alice->join(kOneToOne);
  bob->join(kOneToOne);
  const auto admin = [&](const std::string& path, json body) {
    body["vhost"] = kVhost;
    body["channel"] = channel();
    return server_->adminRequest("POST", path, body.dump());
  };

  AdminResult injected =
      admin("/inject", {{"user", "alice"}, {"type", "OFFER"}, {"from", "mallory"},
                        {"payload", {{"sdp", "v=0"}}}});
  ASSERT_TRUE(injected.ok()) << injected.body;
  EXPECT_EQ(json::parse(injected.body)["delivered"], 1);
  json offer = alice->next("OFFER");
  EXPECT_EQ(offer["from"], "mallory");
  EXPECT_EQ(offer["seq"], 0);
  EXPECT_EQ(offer["payload"]["sdp"], "v=0");
  EXPECT_EQ(admin("/inject", {{"user", "alice"}, {"type", "JOIN"}, {"from", "x"}}).status, 400);
  EXPECT_EQ(admin("/inject", {{"user", "alice"}, {"type", "OFFER"}}).status, 400);

  ASSERT_TRUE(admin("/hold-relays", {{"user", "bob"}}).ok());
  alice->send("ICE", {{"candidate", "one"}}, "bob");
  alice->send("ICE", {{"candidate", "two"}}, "bob");
  EXPECT_TRUE(alice->nothingOf("ERROR"));
  EXPECT_TRUE(bob->nothingOf("ICE"));
  AdminResult released = admin("/release-relays", {{"user", "bob"}});
  ASSERT_TRUE(released.ok()) << released.body;
  EXPECT_EQ(json::parse(released.body)["released"], 2);
  EXPECT_EQ(bob->next("ICE")["payload"]["candidate"], "one");
  EXPECT_EQ(bob->next("ICE")["payload"]["candidate"], "two");
}

TEST_F(SignalServerTest, GroupRoomIsFollowedThroughEventsAndSnapshots) {
  json sync = {{"roomSync", 2}, {"publishing", true}, {"lowStream", false}};
  auto alice = peer("alice");
  auto bob = peer("bob");
  auto legacy = peer("legacy");
  json aliceOk = alice->join(kGroup, sync);
  ASSERT_EQ(aliceOk["payload"]["roomSync"], 2);
  std::string epoch = aliceOk["payload"]["roomEpoch"];
  int64_t ver = aliceOk["payload"]["roomVer"];
  EXPECT_FALSE(epoch.empty());

  json bobOk = bob->join(kGroup, sync);
  EXPECT_EQ(bobOk["payload"]["roomVer"], ver + 1);
  EXPECT_EQ(bobOk["payload"]["participants"][0]["userId"], "alice");
  EXPECT_EQ(bobOk["payload"]["participants"][0]["pubDeclared"], true);
  json update = alice->next("ROOM_UPDATE");
  EXPECT_EQ(update["payload"]["roomEpoch"], epoch);
  json event = update["payload"]["events"][0];
  EXPECT_EQ(event["type"], "JOIN");
  EXPECT_EQ(event["ver"], ver + 1);
  EXPECT_EQ(event["userId"], "bob");
  EXPECT_EQ(event["publishing"], true);

  // A member without the room model gets the direct JOIN instead.
  json legacyOk = legacy->join(kGroup);
  EXPECT_FALSE(legacyOk["payload"].contains("roomSync"));
  EXPECT_EQ(alice->next("ROOM_UPDATE")["payload"]["events"][0]["ver"], ver + 2);

  bob->send("CONTROL", {{"audio", false}, {"video", true}, {"videoSource", "screen"}}, "", kGroup);
  json state = alice->next("ROOM_UPDATE")["payload"]["events"][0];
  EXPECT_EQ(state["type"], "STATE");
  EXPECT_EQ(state["ver"], ver + 3);
  EXPECT_EQ(state["groups"], json::array({"audio", "video"}));
  EXPECT_EQ(state["audioEnabled"], false);
  EXPECT_EQ(state["videoSource"], "screen");
  EXPECT_EQ(legacy->next("CONTROL")["from"], "bob");
  // Every follower sees every version in order, its own change included.
  EXPECT_EQ(bob->next("ROOM_UPDATE")["payload"]["events"][0]["ver"], ver + 2);
  json own = bob->next("ROOM_UPDATE")["payload"]["events"][0];
  EXPECT_EQ(own["ver"], ver + 3);
  EXPECT_EQ(own["userId"], "bob");

  bob->send("LEAVE", {{"reason", "CLIENT_LEAVE"}}, "", kGroup);
  json leave = alice->next("ROOM_UPDATE")["payload"]["events"][0];
  EXPECT_EQ(leave["type"], "LEAVE");
  EXPECT_EQ(leave["ver"], ver + 4);
  EXPECT_EQ(leave["presenceVer"], event["presenceVer"]);
  EXPECT_EQ(legacy->next("LEAVE")["from"], "bob");

  int64_t seq = alice->send("ROOM_SYNC", {{"roomEpoch", epoch}, {"needVer", ver + 4}, {"fresh", false}}, "", kGroup);
  json snapshot = alice->next("ROOM_SNAPSHOT");
  EXPECT_EQ(snapshot["seq"], seq);
  EXPECT_EQ(snapshot["payload"]["roomVer"], ver + 4);
  ASSERT_EQ(snapshot["payload"]["participants"].size(), 2u);
  EXPECT_EQ(snapshot["payload"]["participants"][0]["userId"], "alice");
  EXPECT_EQ(snapshot["payload"]["participants"][1]["userId"], "legacy");

  seq = alice->send("PING", json::object(), "", kGroup);
  json pong = alice->next("PONG");
  EXPECT_EQ(pong["seq"], seq);
  EXPECT_EQ(pong["payload"], json({{"roomEpoch", epoch}, {"roomVer", ver + 4}}));

  // A test fault: room events to alice are lost while withheld; her requests are still answered.
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel(), "alice", {"ROOM_UPDATE"}).ok());
  legacy->send("CONTROL", {{"audio", false}}, "", kGroup);
  ASSERT_FALSE(legacy->next("MESSAGE_ACK").is_null());
  EXPECT_TRUE(alice->nothingOf("ROOM_UPDATE"));
  ASSERT_TRUE(server_->releaseReplies(kVhost, channel(), "alice").ok());
  legacy->send("CONTROL", {{"audio", true}}, "", kGroup);
  EXPECT_EQ(alice->next("ROOM_UPDATE")["payload"]["events"][0]["ver"], ver + 6);
}

// With --publish-limit 2 a GROUP room refuses a third publisher, whether it
// asks in its JOIN or later in a CONTROL, with "publish_full"; a refused
// CONTROL changes nothing, and a seat freed by a member that stops publishing
// can be taken.
TEST(SignalServerPublishLimit, PublishersBeyondTheLimitAreRefusedWithPublishFull) {
  SignalServerOptions options;
  options.publishLimit = 2;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  std::map<std::string, std::unique_ptr<Peer>> peers;
  for (const char* user : {"ann", "ben", "cid", "dot"}) {
    peers[user] = std::make_unique<Peer>(server, "limit", user);
    ASSERT_TRUE(peers[user]->open()) << user;
  }
  struct Step {
    const char* user;
    const char* type;  // JOIN or CONTROL
    json payload;
    const char* reply;  // JOIN_OK, MESSAGE_ACK or ERROR (publish_full)
  };
  const json publish = {{"publishing", true}};
  const json watch = {{"publishing", false}};
  const std::vector<Step> steps = {
      {"ann", "JOIN", publish, "JOIN_OK"},
      {"ben", "JOIN", publish, "JOIN_OK"},
      {"cid", "JOIN", publish, "ERROR"},            // a third publisher
      {"cid", "JOIN", watch, "JOIN_OK"},            // comes in watching
      {"dot", "JOIN", {{"roomSync", 2}}, "JOIN_OK"},  // says nothing of publishing
      {"cid", "CONTROL", publish, "ERROR"},         // asks later
      {"ben", "CONTROL", {{"publishing", true}, {"audio", false}}, "MESSAGE_ACK"},  // already publishes
      {"ann", "CONTROL", watch, "MESSAGE_ACK"},     // frees a seat
      {"cid", "CONTROL", publish, "MESSAGE_ACK"},   // takes it
      {"ann", "CONTROL", publish, "ERROR"},         // cannot take it back
      {"dot", "CONTROL", {{"audio", true}}, "MESSAGE_ACK"},
  };
  for (const Step& step : steps) {
    Peer& peer = *peers[step.user];
    const int64_t seq = peer.send(step.type, step.payload, "", kGroup);
    const json reply = peer.next(step.reply);
    ASSERT_FALSE(reply.is_null()) << step.user << " " << step.type << " " << step.payload << " expected "
                                  << step.reply;
    EXPECT_EQ(reply["seq"], seq) << step.user << " " << step.type << " " << step.payload;
    if (std::string(step.reply) == "ERROR") {
      EXPECT_EQ(reply["payload"]["code"], "publish_full") << step.user << " " << step.payload;
    }
    if (std::string(step.reply) == "JOIN_OK") {
      EXPECT_EQ(reply["payload"]["features"]["publishLimit"], 2);
    }
  }
  // The refused CONTROL of ann left her not publishing, as the room shows.
  const int64_t seq = peers["dot"]->send("ROOM_SYNC", {{"roomEpoch", ""}, {"needVer", 0}, {"fresh", true}}, "", kGroup);
  const json snapshot = peers["dot"]->next("ROOM_SNAPSHOT");
  EXPECT_EQ(snapshot["seq"], seq);
  std::map<std::string, bool> publishing;
  for (const json& p : snapshot["payload"]["participants"]) {
    publishing[p.value("userId", "")] = p.value("publishing", false);
  }
  EXPECT_EQ(publishing, (std::map<std::string, bool>{{"ann", false}, {"ben", true}, {"cid", true}, {"dot", false}}));
}


TEST(SignalServerFrames, BadFramesCloseOnlyThatClient) {
  SignalServerOptions options;
  options.maxFrameBytes = 4096;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  Peer bystander(server, "frames", "bystander");
  ASSERT_TRUE(bystander.open());
  ASSERT_FALSE(bystander.join(kMesh).is_null());

  struct Case {
    const char* name;
    int opcode;
    std::string bytes;
    int code;
  } cases[] = {
      {"malformed JSON", WsTestClient::kText, "{\"type\":", 1007},
      {"not an object", WsTestClient::kText, "[1,2,3]", 1007},
      {"binary frame", WsTestClient::kBinary, std::string("\x00\x01", 2), 1003},
      {"oversized frame", WsTestClient::kText, std::string(5000, ' '), 1009},
      {"invalid UTF-8", WsTestClient::kText, "\"\xff\xfe\"", 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer offender(server, "frames", "offender");
    ASSERT_TRUE(offender.open());
    ASSERT_FALSE(offender.join(kMesh).is_null());
    offender.ws().sendFrame(c.opcode, c.bytes);
    EXPECT_EQ(offender.ws().waitForClose().code, c.code);
    EXPECT_EQ(bystander.next("LEAVE")["from"], "offender");
    EXPECT_TRUE(bystander.nothingOf("ERROR"));
  }
  EXPECT_EQ(server.logText().find("\xff\xfe"), std::string::npos);
}

TEST(SignalServerSeats, DroppedMemberKeepsItsSeatUntilItRejoins) {
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, WithIdleTimeout(30));
  ASSERT_TRUE(server.started()) << server.startError();
  Peer alice(server, "seats", "alice");
  Peer bob(server, "seats", "bob");
  ASSERT_TRUE(alice.open() && bob.open());
  EXPECT_EQ(alice.join(kOneToOne)["payload"]["idleTimeoutSeconds"], 30);
  bob.join(kOneToOne);
  alice.next("READY");

  bob.ws().close();
  Peer bobAgain(server, "seats", "bob");
  ASSERT_TRUE(bobAgain.open());
  json ok = bobAgain.join(kOneToOne);
  EXPECT_EQ(ok["payload"]["joinStatus"], "REPLACED");
  EXPECT_EQ(ok["payload"]["role"], "CALLEE");
  EXPECT_EQ(alice.next("READY")["payload"]["peerId"], "bob");
  EXPECT_TRUE(alice.nothingOf("LEAVE"));

  // A second live connection of the same user takes the seat over; the first
  // is closed with a code that stops its reconnecting.
  Peer bobThird(server, "seats", "bob");
  ASSERT_TRUE(bobThird.open());
  EXPECT_EQ(bobThird.join(kOneToOne)["payload"]["joinStatus"], "REPLACED");
  EXPECT_EQ(bobAgain.ws().waitForClose().code, 4409);
  EXPECT_TRUE(alice.nothingOf("LEAVE"));
}

// The room's owner (--room-owner-user) has a member removed: the member is
// told with an empty sender, its connection closed with a code that stops its
// reconnecting, the others see it leave, and it cannot join again at once.
// Nobody else may remove anyone.
TEST(SignalServerSeats, OwnerRemovesAMemberThatCannotComeBackAtOnce) {
  SignalServerOptions options;
  options.roomOwnerUser = "owner";
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  Peer owner(server, "kick", "owner");
  Peer squatter(server, "kick", "squatter");
  ASSERT_TRUE(owner.open() && squatter.open());
  owner.join(kOneToOne);
  squatter.join(kOneToOne);

  const struct {
    Peer* from;
    std::string target;
    std::string code;
  } refused[] = {{&squatter, "owner", "forbidden"}, {&owner, "nobody", "user_offline"},
                 {&owner, "owner", "bad_request"}, {&owner, "", "bad_request"}};
  for (const auto& r : refused) {
    const int64_t seq = r.from->send("KICK", json::object(), r.target);
    const json error = r.from->next("ERROR");
    EXPECT_EQ(error["seq"], seq) << r.target;
    EXPECT_EQ(error["payload"]["code"], r.code) << r.target;
  }

  const int64_t seq = owner.send("KICK", json::object(), "squatter");
  EXPECT_EQ(owner.next("MESSAGE_ACK")["seq"], seq);
  const json order = squatter.next("FORCE_LEAVE");
  EXPECT_EQ(order["from"], "");
  EXPECT_EQ(order["payload"]["reason"], "KICKED");
  EXPECT_EQ(squatter.ws().waitForClose().code, 4403);
  const json leave = owner.next("LEAVE");
  EXPECT_EQ(leave["from"], "squatter");
  EXPECT_EQ(leave["payload"]["reason"], "KICKED");

  Peer back(server, "kick", "squatter");
  ASSERT_TRUE(back.open());
  back.send("JOIN", json::object(), "", kOneToOne);
  EXPECT_EQ(back.next("ERROR")["payload"]["code"], "forbidden");
  Peer rightful(server, "kick", "rightful");
  ASSERT_TRUE(rightful.open());
  EXPECT_EQ(rightful.join(kOneToOne)["payload"]["joinStatus"], "JOINED");

  // Without --room-owner-user nobody may remove anyone.
  SignalServerProcess plain(ORVAN_SIGNAL_SERVER);
  ASSERT_TRUE(plain.started()) << plain.startError();
  Peer host(plain, "kick", "owner");
  Peer member(plain, "kick", "member");
  ASSERT_TRUE(host.open() && member.open());
  host.join(kOneToOne);
  member.join(kOneToOne);
  host.send("KICK", json::object(), "member");
  EXPECT_EQ(host.next("ERROR")["payload"]["code"], "forbidden");
}

TEST(SignalServerTls, ServesWssToClientsThatTrustItsCertificate) {
  SignalServerOptions options;
  options.tls = true;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  ASSERT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u);

  Peer alice(server, "tls", "alice");
  ASSERT_TRUE(alice.open()) << alice.ws().error();
  EXPECT_FALSE(alice.join(kMesh).is_null());

  SignalServerOptions otherOptions;
  otherOptions.tls = true;
  SignalServerProcess other(ORVAN_SIGNAL_SERVER, otherOptions);
  WsTestClient untrusting;
  EXPECT_FALSE(untrusting.connect(server.url(), server.mintToken(kVhost, "tls", "x"), other.caCertPath()));
}

TEST(SignalServerTurn, ReadyCarriesTurnCredentialsThatTheLogNeverShows) {
  SignalServerOptions options;
  options.turnUris = {"turn:127.0.0.1:3478?transport=udp"};
  options.turnUser = "turnuser";
  options.turnCredential = "turn-secret-4711";
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  Peer alice(server, "turn", "alice");
  Peer bob(server, "turn", "bob");
  ASSERT_TRUE(alice.open() && bob.open());
  alice.join(kOneToOne);
  bob.join(kOneToOne);
  json turn = alice.next("READY")["payload"]["turn"];
  EXPECT_EQ(turn, json({{"uris", options.turnUris}, {"username", "turnuser"}, {"credential", "turn-secret-4711"}}));
  alice.send("MESSAGE", {{"message", "body-text-0815"}});
  EXPECT_EQ(bob.next("MESSAGE")["payload"]["message"], "body-text-0815");

  std::string log = server.logText();
  EXPECT_NE(log.find("MESSAGE"), std::string::npos);
  for (const std::string& secret : {std::string("turn-secret-4711"), std::string("body-text-0815"),
                                    server.mintToken(kVhost, "turn", "alice").substr(0, 24),
                                    server.tokenKey()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

int RunCommand(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignalServerCommands, TokenToolAndServerCheckTheirArguments) {
  TempDir dir;
  std::string key = dir.write("key", "k3y-for-the-tests\n");
  const std::string shortKey = dir.write("short", std::string(15, 'k') + "\n");
  std::string tool = std::string(ORVAN_SIGNAL_TOKEN) + " --token-key-file " + key;
  struct Case {
    const char* name;
    std::string command;
    int exitCode;
  } cases[] = {
      {"token help", std::string(ORVAN_SIGNAL_TOKEN) + " --help", 0},
      {"token", tool + " --vhost v --channel c --user u --ttl 60", 0},
      {"token pipe in a field", tool + " --vhost v --channel 'c|x' --user u", 2},
      {"token without user", tool + " --vhost v --channel c", 2},
      {"token bad mode", tool + " --vhost v --channel c --user u --mode x", 2},
      {"token missing key", std::string(ORVAN_SIGNAL_TOKEN) + " --token-key-file /nonexistent --vhost v --channel c --user u", 1},
      {"server help", std::string(ORVAN_SIGNAL_SERVER) + " --help", 0},
      {"server without key", std::string(ORVAN_SIGNAL_SERVER) + " --listen 127.0.0.1:0", 2},
      {"server unknown option", std::string(ORVAN_SIGNAL_SERVER) + " --token-key-file " + key + " --bogus 1", 2},
      {"server public admin", std::string(ORVAN_SIGNAL_SERVER) + " --listen 127.0.0.1:0 --token-key-file " + key +
                                  " --admin-listen 0.0.0.0:0 --admin-key-file " + key, 1},
      {"server admin without key", std::string(ORVAN_SIGNAL_SERVER) + " --token-key-file " + key +
                                       " --admin-listen 127.0.0.1:0", 2},
      {"server media key without media url", std::string(ORVAN_SIGNAL_SERVER) + " --token-key-file " + key +
                                                 " --media-token-key-file " + key, 2},
      // A short media key would let anyone sign publish tokens for any stream.
      {"server short media key", "timeout 10 " + std::string(ORVAN_SIGNAL_SERVER) + " --listen 127.0.0.1:0" +
                                     " --token-key-file " + key + " --media-url http://127.0.0.1:9" +
                                     " --media-token-key-file " + shortKey, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(c.command), c.exitCode) << c.name;
  }
  // A key of 15 bytes, which anyone could find by trying and then sign any
  // token with, is refused (a server that took it would run on until timeout
  // ends it with 124).
  const std::string said = dir.file("said");
  const std::string command = std::string("timeout 10 ") + ORVAN_SIGNAL_SERVER +
                              " --listen 127.0.0.1:0 --token-key-file " + shortKey + " 2>" + said;
  const int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_NE(orvan::test::ReadFile(said).find(shortKey + " holds a key of 15 bytes; a token key needs at least 16"),
            std::string::npos)
      << orvan::test::ReadFile(said);
}

TEST(SignalServerCommands, MintedTokenIsAcceptedByTheServer) {
  SignalServerProcess server(ORVAN_SIGNAL_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  TempDir dir;
  std::string key = dir.write("key", server.tokenKey() + "\n");
  std::string command = std::string(ORVAN_SIGNAL_TOKEN) + " --token-key-file " + key +
                        " --vhost vh --channel minted --user mia --ttl 60";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_EQ(pclose(pipe), 0);
  std::string token(line);
  while (!token.empty() && token.back() == '\n') token.pop_back();

  WsTestClient ws;
  ASSERT_TRUE(ws.connect(server.url(), token));
  ws.sendText(R"({"type":"JOIN","seq":1,"callType":2,"payload":{}})");
  std::optional<std::string> reply = ws.receiveText();
  ASSERT_TRUE(reply);
  json ok = json::parse(*reply);
  EXPECT_EQ(ok["type"], "JOIN_OK");
  EXPECT_EQ(ok["to"], "mia");
  EXPECT_EQ(ok["channelName"], "minted");
}

}  // namespace
}  // namespace orvan::test
