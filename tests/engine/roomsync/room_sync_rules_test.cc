// The room-sync rules on a session's room copy, with the engine's side
// recorded: which JOIN, LEAVE, CONTROL and ROOM_SYNC each message produces.
#include "engine/roomsync/room_sync_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;

constexpr char kSelf[] = "alice";
constexpr char kEpoch[] = "e1";

// Records every effect as one line: "JOIN bob {payload}", "LEAVE bob {payload}",
// "CONTROL bob {payload}", "SYNC needVer fresh".
class RecordingEffects : public IRoomSyncEffects {
 public:
  void dispatch(const std::string& type, const std::string& text) override {
    const json envelope = json::parse(text);
    EXPECT_EQ(envelope.value("type", ""), type);
    lines.push_back(type + " " + envelope.value("from", "") + " " + envelope["payload"].dump());
  }
  void applyControl(const std::string& userId, const std::string& payload) override {
    if (throwOnControl) json::parse("{").get<bool>();  // a JSON error, as a bad member gives
    lines.push_back("CONTROL " + userId + " " + payload);
  }
  bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) override {
    lines.push_back("SYNC " + epoch + " " + std::to_string(needVer) + " " + (fresh ? "1" : "0"));
    return canSend;
  }

  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
  bool canSend = true;
  bool throwOnControl = false;
};

json Member(const std::string& user, int64_t presence, json extra = json::object()) {
  json d = {{"userId", user},      {"presenceVer", presence}, {"audioVer", 1},
            {"videoVer", 1},       {"lowVer", 1},             {"pubVer", 1},
            {"routeVer", 1},       {"audioDeclared", true},   {"audioEnabled", true},
            {"videoDeclared", true}, {"videoEnabled", true},  {"pubDeclared", true},
            {"publishing", true}};
  d.update(extra);
  return d;
}

json Join(int64_t ver, const std::string& user, int64_t presence = 1) {
  json e = Member(user, presence);
  e["type"] = "JOIN";
  e["ver"] = ver;
  return e;
}

json Update(std::vector<json> events, const std::string& epoch = kEpoch) {
  return {{"roomEpoch", epoch}, {"events", events}};
}

json Snapshot(int64_t ver, std::vector<json> members, const std::string& epoch = kEpoch) {
  return {{"roomEpoch", epoch}, {"roomVer", ver}, {"participants", members}};
}

class RoomSyncRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = RoomSyncState{};
    effects_.lines.clear();
    state_.active = true;
    state_.epoch = kEpoch;
    state_.version = 4;
    state_.members["bob"] = Member("bob", 1).dump();
  }

  RoomSyncRules rules() { return RoomSyncRules(state_, kSelf, "[default] ", effects_); }
  std::vector<std::string> update(std::vector<json> events) {
    rules().onRoomUpdate(Update(std::move(events)));
    return effects_.take();
  }

  RoomSyncState state_;
  RecordingEffects effects_;
};

TEST_F(RoomSyncRulesTest, EventsApplyInOrderAndAGapAsksForTheMissingVersions) {
  LogCapture logs;
  const auto effects = update({Join(8, "erin"), Join(6, "dave"), Join(5, "carol")});
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_EQ(effects[0].rfind("JOIN carol ", 0), 0u);
  EXPECT_EQ(effects[1].rfind("JOIN dave ", 0), 0u);
  EXPECT_EQ(effects[2], "SYNC e1 8 0");
  EXPECT_EQ(state_.version, 6);
  EXPECT_TRUE(logs.contains("[default] v2 断号:本地 ver=6,待应用最早 8,补拉快照"));
  EXPECT_TRUE(logs.contains("[default] ROOM_SYNC epoch=e1 needVer=8 fresh=0"));
  ASSERT_EQ(state_.pending.count(8), 1u);

  // Repeats and versions the copy already holds are not applied again.
  EXPECT_EQ(update({Join(5, "carol"), Join(6, "dave")}), std::vector<std::string>{});
  EXPECT_EQ(state_.version, 6);
}

TEST_F(RoomSyncRulesTest, ASnapshotDecidesWhatBecomesOfEventsPendingBehindAGap) {
  struct Case {
    int64_t snapshotVersion;
    bool pendingApplied;
    int64_t versionAfter;
  };
  const Case cases[] = {{7, true, 8}, {8, false, 8}, {9, false, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshotVersion);
    SetUp();
    state_.version = 6;
    update({Join(8, "erin")});
    const json bob = Member("bob", 1);
    rules().onRoomSnapshot(Snapshot(c.snapshotVersion, {bob}));
    const auto effects = effects_.take();
    EXPECT_EQ(!effects.empty() && effects.back().rfind("JOIN erin ", 0) == 0, c.pendingApplied);
    EXPECT_EQ(state_.version, c.versionAfter);
    EXPECT_TRUE(state_.pending.empty());
    EXPECT_FALSE(state_.syncInFlight);
  }
}

TEST_F(RoomSyncRulesTest, AnotherEpochDropsTheUpdateAndAsksForAFreshSnapshot) {
  LogCapture logs;
  rules().onRoomUpdate(Update({Join(5, "carol")}, "e2"));
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 0 1"});
  EXPECT_EQ(state_.version, 4);
  EXPECT_TRUE(logs.contains("v2 roomEpoch e1 -> e2,重拉快照"));

  // The new epoch's snapshot replaces epoch and version, and forgets the
  // old epoch's events: applied in the new epoch they would be wrong, and
  // one beyond its version would ask for snapshots without end.
  state_.version = 6;
  update({Join(50, "erin"), Join(3, "zed")});
  rules().onSyncCompleted(0, "");
  rules().onRoomSnapshot(Snapshot(2, {Member("bob", 1)}, "e2"));
  EXPECT_EQ(effects_.take(), std::vector<std::string>{});
  EXPECT_EQ(state_.epoch, "e2");
  EXPECT_EQ(state_.version, 2);
  EXPECT_TRUE(state_.pending.empty());
}

TEST_F(RoomSyncRulesTest, OnlyOneRoomSyncIsOutstandingAtATime) {
  struct Case {
    const char* name;
    void (*answer)(RoomSyncRules&);
  };
  const Case cases[] = {
      {"snapshot", [](RoomSyncRules& r) { r.onRoomSnapshot(Snapshot(4, {Member("bob", 1)})); }},
      {"completion", [](RoomSyncRules& r) { r.onSyncCompleted(0, ""); }},
      {"timeout", [](RoomSyncRules& r) { r.onSyncCompleted(-1, "signaling timeout: no ACK"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rules().requestRoomSync(false, 7);
    rules().requestRoomSync(false, 8);
    rules().onRoomDigest({{"roomEpoch", "e2"}, {"roomVer", 1}});
    EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 7 0"});
    LogCapture logs;
    RoomSyncRules r = rules();
    c.answer(r);
    EXPECT_EQ(logs.contains("ROOM_SYNC 失败 [-1]: signaling timeout: no ACK"),
              std::string(c.name) == "timeout");
    rules().requestRoomSync(false, 9);
    EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 9 0"});
  }
}

TEST_F(RoomSyncRulesTest, ARequestThatCannotGoOutIsNotOutstanding) {
  effects_.canSend = false;
  rules().requestRoomSync(true, 0);
  EXPECT_FALSE(state_.syncInFlight);
  effects_.canSend = true;
  rules().requestRoomSync(true, 0);
  EXPECT_TRUE(state_.syncInFlight);
}

TEST_F(RoomSyncRulesTest, ASnapshotIsReconciledMemberByMember) {
  state_.members["carol"] = Member("carol", 1).dump();
  state_.members["dave"] = Member("dave", 1).dump();
  state_.members["erin"] = Member("erin", 1).dump();
  const json bob = Member("bob", 1);  // unchanged
  const json dave = Member("dave", 2);  // joined again
  const json erin = Member("erin", 1, {{"videoVer", 7},
                                       {"videoEnabled", false},
                                       {"videoOffReason", "background"},
                                       {"videoSource", "screen"}});
  const json frank = Member("frank", 1);  // new
  rules().onRoomSnapshot(Snapshot(9, {frank, erin, dave, bob, Member(kSelf, 1)}));
  EXPECT_EQ(effects_.take(),
            (std::vector<std::string>{
                R"(LEAVE carol {})",
                "JOIN dave " + dave.dump(),
                R"(CONTROL erin {"video":false,"videoOffReason":"background","videoSource":"screen"})",
                "JOIN frank " + frank.dump(),
            }));
  EXPECT_EQ(state_.version, 9);
  EXPECT_EQ(state_.members.size(), 4u);
  EXPECT_EQ(state_.members.count(kSelf), 0u);

  // The same epoch and version again changes nothing.
  rules().onRoomSnapshot(Snapshot(9, {Member("zed", 1)}));
  EXPECT_TRUE(effects_.take().empty());
  EXPECT_EQ(state_.members.count("zed"), 0u);
}

TEST_F(RoomSyncRulesTest, DigestsAskOnlyWhenTheCopyStaysBehind) {
  state_.version = 9;
  const json digest = {{"roomEpoch", kEpoch}, {"roomVer", 10}};
  rules().onRoomDigest(digest);
  EXPECT_TRUE(effects_.take().empty());
  LogCapture logs;
  rules().onRoomDigest(digest);
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 10 0"});
  EXPECT_TRUE(logs.contains("v2 PONG 摘要 ver=10 本地 9,补拉快照"));
  rules().onRoomDigest(digest);  // still outstanding
  EXPECT_TRUE(effects_.take().empty());
  rules().onSyncCompleted(0, "");
  rules().onRoomDigest(digest);
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 10 0"});

  // Caught up: the next digest ahead waits again.
  rules().onSyncCompleted(0, "");
  rules().onRoomDigest({{"roomEpoch", kEpoch}, {"roomVer", 9}});
  rules().onRoomDigest({{"roomEpoch", kEpoch}, {"roomVer", 11}});
  EXPECT_TRUE(effects_.take().empty());
  // Another epoch asks at once.
  rules().onRoomDigest({{"roomEpoch", "e2"}, {"roomVer", 1}});
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"SYNC e1 0 1"});
}

TEST_F(RoomSyncRulesTest, AFloatingPointVersionCountsAsAbsent) {
  const json digest = {{"roomEpoch", kEpoch}, {"roomVer", 12.0}};
  rules().onRoomDigest(digest);
  rules().onRoomDigest(digest);
  EXPECT_TRUE(effects_.take().empty());
  EXPECT_EQ(state_.lastDigestVersion, -1);

  rules().onRoomSnapshot({{"roomEpoch", kEpoch}, {"roomVer", 12.0}, {"participants", json::array()}});
  EXPECT_TRUE(effects_.take().empty());
  EXPECT_EQ(state_.version, 4);
  rules().onRoomSnapshot({{"roomEpoch", "e2"}, {"roomVer", 12.0}, {"participants", json::array()}});
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"LEAVE bob {}"});
  EXPECT_EQ(state_.version, 0);
  EXPECT_EQ(state_.epoch, "e2");
}

TEST_F(RoomSyncRulesTest, StateEventsBecomeControlsOfTheChangedGroups) {
  struct Case {
    const char* name;
    json event;
    std::vector<std::string> effects;
  };
  const auto state = [](json members) {
    json e = {{"type", "STATE"}, {"ver", 5}, {"userId", "bob"}, {"presenceVer", 1}};
    e.update(members);
    return e;
  };
  const Case cases[] = {
      {"video off",
       state({{"groups", {"video"}}, {"videoVer", 5}, {"videoEnabled", false},
              {"videoOffReason", "unavailable"}}),
       {R"(CONTROL bob {"video":false,"videoOffReason":"unavailable"})"}},
      {"audio and publishing",
       state({{"groups", {"audio", "pub"}}, {"audioEnabled", false}, {"publishing", false}}),
       {R"(CONTROL bob {"audio":false,"publishing":false})"}},
      {"undeclared audio, low stream as a number",
       state({{"groups", {"audio", "low"}}, {"audioDeclared", false}, {"lowStream", 1}}), {}},
      {"low stream", state({{"groups", {"low", 7}}, {"lowStream", true}}),
       {R"(CONTROL bob {"lowStream":true})"}},
      {"route", state({{"groups", {"route"}}, {"routeVer", 5}}),
       {"JOIN bob " + Member("bob", 1, {{"routeVer", 5}}).dump()}},
      {"an earlier presence", state({{"presenceVer", 0}, {"groups", {"audio"}}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(update({c.event}), c.effects);
    EXPECT_EQ(state_.version, 5);
  }
}

TEST_F(RoomSyncRulesTest, VideoBackOnForgetsTheStoredOffReason) {
  update({{{"type", "STATE"}, {"ver", 5}, {"userId", "bob"}, {"presenceVer", 1},
           {"groups", {"video"}}, {"videoEnabled", false}, {"videoOffReason", "background"}}});
  EXPECT_EQ(json::parse(state_.members["bob"]).value("videoOffReason", ""), "background");
  const auto effects = update({{{"type", "STATE"}, {"ver", 6}, {"userId", "bob"},
                                {"presenceVer", 1}, {"groups", {"video"}}, {"videoEnabled", true}}});
  EXPECT_EQ(effects, std::vector<std::string>{R"(CONTROL bob {"video":true})"});
  EXPECT_FALSE(json::parse(state_.members["bob"]).contains("videoOffReason"));
}

TEST_F(RoomSyncRulesTest, AStateOfAStrangerAsksForTheCurrentVersion) {
  LogCapture logs;
  const auto effects = update({{{"type", "STATE"}, {"ver", 5}, {"userId", "zed"},
                                {"presenceVer", 1}, {"groups", {"audio"}}}});
  EXPECT_EQ(effects, std::vector<std::string>{"SYNC e1 5 0"});
  EXPECT_TRUE(logs.contains("v2 STATE 给了不在名单里的 zed,补拉快照"));
}

TEST_F(RoomSyncRulesTest, LeavesOfTheCurrentPresenceOnlyRemoveTheMember) {
  state_.members["bob"] = Member("bob", 3).dump();
  LogCapture logs;
  const json leave = {{"type", "LEAVE"}, {"userId", "bob"}, {"reason", "KICKED"}};
  json old = leave;
  old["ver"] = 5;
  old["presenceVer"] = 2;
  EXPECT_TRUE(update({old}).empty());
  EXPECT_TRUE(logs.contains("v2 LEAVE bob 是旧的入会,忽略"));
  json current = leave;
  current["ver"] = 6;
  current["presenceVer"] = 3;
  json stranger = leave;
  stranger["ver"] = 7;
  stranger["userId"] = "zed";
  EXPECT_EQ(update({current, stranger}),
            std::vector<std::string>{R"(LEAVE bob {"reason":"KICKED"})"});
  EXPECT_TRUE(state_.members.empty());
}

TEST_F(RoomSyncRulesTest, EventsOfTheLocalUserAndOtherTypesAreSkippedButCounted) {
  json own = Join(5, kSelf);
  json other = {{"type", "RENAME"}, {"ver", 6}, {"userId", "bob"}};
  EXPECT_TRUE(update({own, other, json(7)}).empty());
  EXPECT_EQ(state_.version, 6);
  EXPECT_EQ(state_.members.count(kSelf), 0u);
}

TEST_F(RoomSyncRulesTest, AnEventThatFailsIsLoggedAndTheNextStillApplies) {
  LogCapture logs;
  effects_.throwOnControl = true;
  const json bad = {{"type", "STATE"}, {"ver", 5}, {"userId", "bob"}, {"presenceVer", 1},
                    {"groups", {"audio"}}, {"audioEnabled", "yes"}};
  const auto effects = update({bad, Join(6, "carol")});
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].rfind("JOIN carol ", 0), 0u);
  EXPECT_EQ(state_.version, 6);
  EXPECT_TRUE(logs.contains("[default] v2 事件解析失败: "));
}

TEST_F(RoomSyncRulesTest, NothingHappensWhileRoomSyncIsOff) {
  state_.active = false;
  update({Join(5, "carol")});
  rules().onRoomSnapshot(Snapshot(9, {}));
  rules().onRoomDigest({{"roomEpoch", "e2"}, {"roomVer", 12}});
  rules().requestRoomSync(true, 0);
  EXPECT_TRUE(effects_.take().empty());
  EXPECT_EQ(state_.version, 4);
  EXPECT_EQ(state_.members.size(), 1u);
}

}  // namespace
}  // namespace orvan::test
