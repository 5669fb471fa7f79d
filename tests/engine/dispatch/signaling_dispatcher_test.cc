// The inbound dispatcher: envelopes fed straight into onSignalingMessage on
// "engine_ctrl", as the signaling client would deliver them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine_join_test_support.h"
#include "engine/dispatch/signaling_json.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;

constexpr char kSelf[] = "alice";
constexpr char kChannel[] = "room";

std::string Envelope(const std::string& type, const std::string& from, const json& payload,
                     const std::string& to = kSelf, const std::string& channel = kChannel) {
  return json{{"type", type},       {"from", from},        {"to", to},
              {"payload", payload}, {"channelName", channel}, {"seq", 0}}
      .dump();
}

class EngineDispatchTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
    session_ = engine_->sessions().ensureSession("default");
    engine_->postControl([this] { session_->setJoinIdentity(kChannel, kSelf, ""); });
    engine_->drainCallbackQueue();
  }
  void TearDown() override { engine_->release(); }

  void onCtrl(std::function<void()> work) {
    std::promise<void> done;
    engine_->postControl([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
    engine_->drainCallbackQueue();
  }
  void deliver(CallType callType, const std::string& type, const std::string& text) {
    session_->setCallType(callType);
    onCtrl([&] { engine_->dispatcher().onSignalingMessage(session_, type, text); });
  }

  std::unique_ptr<InteractiveEngineImpl> engine_;
  InteractiveEngineImpl::SessionPtr session_;
  JoinRecorder handler_;
};

struct RouteCase {
  CallType callType;
  const char* type;
  const char* from;
  const char* payload;
  const char* logged;  // a line the route writes, or empty
  const char* event;   // an event the route posts, or empty
};

TEST_F(EngineDispatchTest, EveryInboundTypeReachesItsHandler) {
  const RouteCase cases[] = {
      {ONE_TO_ONE, "AUTH_OK", "", "{}", "Auth OK (token renewed)", ""},
      // Room messages without room sync change nothing (tests/engine/roomsync/).
      {ONE_TO_ONE, "ROOM_UPDATE", "", "{}", "", ""},
      {ONE_TO_ONE, "ROOM_SNAPSHOT", "", "{}", "", ""},
      {ONE_TO_ONE, "PONG", "", R"({"roomVer":3})", "", ""},
      {ONE_TO_ONE, "READY", "", R"({"role":"CALLER","peerId":"bob"})", "Ready: role=CALLER",
       "joined:bob"},
      {ONE_TO_ONE, "OFFER", "bob", R"({"sdp":"v=0"})", "Received offer from: bob", ""},
      {ONE_TO_ONE, "ANSWER", "bob", R"({"sdp":"v=0"})", "Received answer from: bob", ""},
      {ONE_TO_ONE, "ICE", "bob", R"({"candidate":"c"})", "Received ICE candidate from: bob", ""},
      {ONE_TO_ONE, "JOIN", "bob", "{}", "User joined: bob", "joined:bob"},
      {ONE_TO_ONE, "LEAVE", "bob", R"({"reason":"CLIENT"})", "User left: bob, reason: 0", ""},
      {ONE_TO_ONE, "BYE", "bob", "{}", "User left: bob, reason: 6", ""},
      {ONE_TO_ONE, "CONTROL", "bob", R"({"audio":true})",
       "Remote control from bob: videoChanged=0 video=0 audioChanged=1 audio=1", ""},
      {ONE_TO_ONE, "MESSAGE", "bob", R"({"message":"hi"})", "Message from bob: 2 bytes", ""},
      {ONE_TO_ONE, "ADMIN_CONTROL", "", "{}", "[Admin] ADMIN_CONTROL audioAllowed=1 videoAllowed=1",
       ""},
      {ONE_TO_ONE, "FORCE_LEAVE", "", "{}", "[Admin] FORCE_LEAVE reason=KICKED code=3", ""},
      {ONE_TO_ONE, "TOKEN_WILL_EXPIRE", "", R"({"seconds":30})", "Token will expire in 30 seconds",
       ""},
      {ONE_TO_ONE, "TOKEN_EXPIRED", "", "{}", "Token expired", ""},
      {ONE_TO_ONE, "ERROR", "", R"({"code":"call_full","message":"Room is full"})", "",
       "error:9:Room is full"},
      {ONE_TO_ONE, "ERROR", "", "{}", "", "error:103:unknown error"},
      {GROUP, "JOIN_OK", "", R"({"role":"PARTICIPANT"})", "Join OK: role=PARTICIPANT",
       "state:2:0:"},
      {GROUP, "READY", "", "{}", "Ignoring READY in GROUP mode", ""},
      {GROUP, "OFFER", "bob", "{}", "Ignoring OFFER in GROUP mode", ""},
      {GROUP, "ANSWER", "bob", "{}", "Ignoring ANSWER in GROUP mode", ""},
      {GROUP, "ICE", "bob", "{}", "Ignoring ICE in GROUP mode", ""},
      {GROUP, "ERROR", "", R"({"code":"publish_full"})", "过时的 publish_full", ""},
      {MESH, "JOIN", "carol", "{}", "[Mesh] carol joined, waiting for their offer",
       "joined:carol"},
      {MESH, "ERROR", "", R"({"code":"user_offline","message":"gone"})",
       "[Mesh] relay to an offline member dropped: gone", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " in call type " + std::to_string(c.callType));
    LogCapture logs;
    const size_t before = handler_.events().size();
    deliver(c.callType, c.type, Envelope(c.type, c.from, json::parse(c.payload)));
    if (*c.logged) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
    const auto events = handler_.events();
    if (*c.event) {
      ASSERT_GT(events.size(), before);
      EXPECT_EQ(events[before], c.event);
    } else {
      EXPECT_EQ(events.size(), before);
    }
    EXPECT_FALSE(logs.contains("Failed to parse signaling message"));
  }
}

TEST_F(EngineDispatchTest, ForeignSendersAndAddresseesAreDropped) {
  struct Case {
    const char* type;
    const char* from;
    const char* to;
    const char* channel;
    const char* handlerLine;
  };
  const Case cases[] = {
      {"FORCE_LEAVE", "mallory", kSelf, kChannel, "[Admin] FORCE_LEAVE"},
      {"ADMIN_CONTROL", "bob", kSelf, kChannel, "[Admin] ADMIN_CONTROL"},
      {"TOKEN_EXPIRED", "bob", kSelf, kChannel, "Token expired"},
      {"TOKEN_WILL_EXPIRE", "bob", kSelf, kChannel, "Token will expire"},
      {"ROOM_UPDATE", "bob", kSelf, kChannel, "v2 "},
      {"READY", "bob", kSelf, kChannel, "onReady:"},
      {"JOIN_OK", "bob", kSelf, kChannel, "Join OK"},
      {"ERROR", "bob", kSelf, kChannel, "Error ["},
      {"MESSAGE", "bob", "carol", kChannel, "Message from"},
      {"OFFER", "bob", kSelf, "elsewhere", "onOffer:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " from " + c.from);
    LogCapture logs;
    deliver(ONE_TO_ONE, c.type,
            Envelope(c.type, c.from, json{{"message", "x"}, {"code", "call_full"}}, c.to,
                     c.channel));
    EXPECT_TRUE(logs.contains("Dropping " + std::string(c.type)));
    EXPECT_FALSE(logs.contains(c.handlerLine));
  }
  EXPECT_TRUE(handler_.events().empty());
  EXPECT_FALSE(session_->inChannel());
}

TEST_F(EngineDispatchTest, MalformedEnvelopesAreLoggedAndNeverReachTheApplication) {
  struct Case {
    const char* type;
    std::string text;
  };
  const Case cases[] = {
      {"JOIN", "secret-abc {"},
      {"JOIN", "[1,2,3]"},
      {"JOIN", R"({"from":5})"},
      {"MESSAGE", Envelope("MESSAGE", "bob", "secret-abc")},
      {"MESSAGE", Envelope("MESSAGE", "bob", json{{"message", 7}})},
      {"TOKEN_WILL_EXPIRE", Envelope("TOKEN_WILL_EXPIRE", "", json{{"seconds", "ten"}})},
      {"ERROR", Envelope("ERROR", "", json{{"message", json::array()}})},
      {"ERROR", Envelope("ERROR", "", "secret-abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    deliver(ONE_TO_ONE, c.type, c.text);
    EXPECT_EQ(logs.count("Failed to parse signaling message: "), 1);
    EXPECT_FALSE(logs.contains("secret-abc"));
  }
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(EngineDispatchTest, AnUnknownTypeIsLoggedOnceAndDropped) {
  LogCapture logs;
  deliver(ONE_TO_ONE, "NEW_THING", Envelope("NEW_THING", "", json::object()));
  EXPECT_EQ(logs.count("Unhandled signaling message type: NEW_THING"), 1);
  EXPECT_FALSE(logs.contains("not handled in this build"));
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(EngineDispatchTest, JoinOkActivatesRoomSyncOnlyForAnIntegerVersion2) {
  const json bob = {{"userId", "bob"}, {"audioEnabled", false}};
  struct Case {
    json roomSync;
    bool active;
  };
  const Case cases[] = {{2, true}, {2.0, false}, {"2", false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roomSync.dump());
    const json payload = {{"roomSync", c.roomSync},
                          {"roomEpoch", "e1"},
                          {"roomVer", 7},
                          {"participants", json::array({bob, {{"userId", kSelf}}})}};
    deliver(GROUP, "JOIN_OK", Envelope("JOIN_OK", "", payload));
    ChannelSession::RoomSync sync;
    onCtrl([&] { sync = session_->roomSync(); });
    EXPECT_EQ(sync.active, c.active);
    if (c.active) {
      EXPECT_EQ(sync.epoch, "e1");
      EXPECT_EQ(sync.version, 7);
      ASSERT_EQ(sync.members.size(), 1u);
      EXPECT_EQ(json::parse(sync.members.at("bob")), bob);
    } else {
      EXPECT_TRUE(sync.members.empty());
    }
  }
  EXPECT_EQ(handler_.count("joinSuccess:room:alice"), 1);
}

TEST_F(EngineDispatchTest, AHalfValidJoinOkIsRefusedBeforeAnythingChanges) {
  deliver(GROUP, "JOIN_OK", Envelope("JOIN_OK", "", json{{"publishAudioAllowed", "yes"}}));
  EXPECT_FALSE(session_->inChannel());
  EXPECT_FALSE(handler_.has("state:2:"));
  EXPECT_FALSE(handler_.has("joinSuccess:"));
  EXPECT_TRUE(handler_.has("state:4:103:"));
}

TEST(SignalingJsonTest, LegacyDescriptorKeepsOnlyDeclaredMedia) {
  const json v2 = {{"userId", "bob"},        {"audioEnabled", false}, {"audioDeclared", true},
                   {"videoEnabled", true},   {"videoOffReason", "x"}, {"videoDeclared", 1},
                   {"lowStream", true},      {"publishing", true},    {"pubDeclared", false}};
  const json legacy = legacyFromV2Descriptor(v2);
  EXPECT_EQ(legacy, (json{{"userId", "bob"},
                          {"audioEnabled", false},
                          {"audioDeclared", true},
                          {"videoDeclared", 1},
                          {"pubDeclared", false}}));
  EXPECT_EQ(legacyFromV2Descriptor(json::array({1})), json::array({1}));
}

TEST(SignalingJsonTest, LenientReadersFallBackOnAnyOtherType) {
  const json object = {{"i", 5},     {"u", 18446744073709551615ull}, {"f", 2.0},
                       {"s", "2"},   {"neg", -3}};
  EXPECT_EQ(jsonInt64(object, "i", 0), 5);
  EXPECT_EQ(jsonInt64(object, "neg", 0), -3);
  EXPECT_EQ(jsonInt64(object, "u", 0), 0);
  EXPECT_EQ(jsonInt64(object, "f", 0), 0);
  EXPECT_EQ(jsonInt64(object, "s", 0), 0);
  EXPECT_EQ(jsonInt64(json::array(), "i", 9), 9);
  EXPECT_EQ(safeString(object, "s", "d"), "2");
  EXPECT_EQ(safeString(object, "i", "d"), "d");
  EXPECT_EQ(safeString(json("text"), "s", "d"), "d");
}

TEST(SignalingJsonTest, LeaveReasonsMapToLeaveCodes) {
  const std::pair<json, int32_t> cases[] = {
      {{{"reason", "CLIENT_LEAVE"}}, 0}, {{{"reason", "TIMEOUT"}}, 1},
      {{{"reason", "KICKED"}}, 2},       {{{"reason", "CHANNEL_DISMISSED"}}, 3},
      {{{"reason", "TOKEN_EXPIRED"}}, 4}, {{{"reason", "DUPLICATE_LOGIN"}}, 5},
      {{{"reason", "client"}}, 6},       {json::object(), 6},
      {{{"reason", 1}}, 6},
  };
  for (const auto& [payload, code] : cases) {
    EXPECT_EQ(leaveReasonFromPayload(payload), code) << payload.dump();
  }
}

}  // namespace
}  // namespace orvan::test
