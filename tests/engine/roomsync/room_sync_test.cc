// Room sync inside the engine: room messages fed to a GROUP session's
// dispatcher on "engine_ctrl", as the signaling client delivers them, and the
// events the application hears of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_room_test_support.h"
#include "engine/sessions/channel_session.h"
#include "support/log_capture.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using Events = std::vector<std::string>;

// A member as the server describes it to room-sync members.
json Descriptor(const std::string& user, int64_t presence, json extra = json::object()) {
  json d = {{"userId", user},          {"role", "PARTICIPANT"}, {"presenceVer", presence},
            {"routeVer", 1},           {"audioVer", 1},         {"audioDeclared", true},
            {"audioEnabled", true},    {"videoVer", 1},         {"videoDeclared", true},
            {"videoEnabled", true},    {"videoSource", "camera"}, {"lowVer", 1},
            {"lowDeclared", false},    {"pubVer", 1},           {"pubDeclared", true},
            {"publishing", true}};
  d.update(extra);
  return d;
}

json Event(int64_t ver, const std::string& type, const std::string& user, json members) {
  members["ver"] = ver;
  members["type"] = type;
  members["userId"] = user;
  return members;
}

class RoomSyncTest : public RoomHandlersTest {
 protected:
  void SetUp() override {
    RoomHandlersTest::SetUp();
    session_->setCallType(GROUP);
    deliver("JOIN_OK", "",
            {{"role", "PARTICIPANT"},
             {"roomSync", 2},
             {"roomEpoch", "e1"},
             {"roomVer", 3},
             {"participants", {Descriptor("bob", 1), Descriptor(kSelf, 1)}}});
  }

  Events update(std::vector<json> events, const std::string& epoch = "e1") {
    return eventsOf("ROOM_UPDATE", "", {{"roomEpoch", epoch}, {"events", events}});
  }

  RoomSyncState room() {
    RoomSyncState copy;
    onCtrl([&] { copy = session_->roomSync(); });
    return copy;
  }
};

TEST_F(RoomSyncTest, AMembersJoinStateAndLeaveReachTheApplication) {
  ASSERT_TRUE(handler_.has("joined:bob"));
  EXPECT_EQ(room().members.size(), 1u);

  const Events joined = update({Event(4, "JOIN", "dave", Descriptor("dave", 1))});
  EXPECT_EQ(joined, (Events{"joined:dave", "audioEnabled:dave:1", "videoEnabled:dave:1"}));

  const Events stopped = update({Event(5, "STATE", "dave",
                                       {{"presenceVer", 1},
                                        {"groups", {"video", "pub"}},
                                        {"videoVer", 5},
                                        {"videoEnabled", false},
                                        {"videoOffReason", "background"},
                                        {"pubVer", 5},
                                        {"publishing", false}})});
  EXPECT_EQ(stopped, (Events{"remotePublish:dave:0", "videoEnabled:dave:0"}));

  const Events left = update({Event(6, "LEAVE", "dave",
                                    {{"presenceVer", 1}, {"reason", "CLIENT_LEAVE"}})});
  EXPECT_EQ(left, (Events{"left:dave:0"}));
  EXPECT_EQ(room().version, 6);
  EXPECT_EQ(room().members.count("dave"), 0u);
}

TEST_F(RoomSyncTest, ASnapshotAfterAMissedUpdateBringsTheMemberBackInStep) {
  // Version 4 (bob's video off) never arrives; 5 waits behind the gap.
  LogCapture logs;
  EXPECT_TRUE(update({Event(5, "JOIN", "erin", Descriptor("erin", 1))}).empty());
  EXPECT_TRUE(logs.contains("v2 断号:本地 ver=3,待应用最早 5,补拉快照"));

  const json bobOff = Descriptor("bob", 1, {{"videoVer", 4}, {"videoEnabled", false}});
  const Events caughtUp = eventsOf(
      "ROOM_SNAPSHOT", "",
      {{"roomEpoch", "e1"}, {"roomVer", 4}, {"participants", {bobOff, Descriptor(kSelf, 1)}}});
  EXPECT_EQ(caughtUp, (Events{"videoEnabled:bob:0", "joined:erin", "audioEnabled:erin:1",
                              "videoEnabled:erin:1"}));
  EXPECT_EQ(room().version, 5);
  EXPECT_TRUE(room().pending.empty());

  // The snapshot of a new life of the room: bob is gone, erin stays.
  const Events reset = eventsOf(
      "ROOM_SNAPSHOT", "",
      {{"roomEpoch", "e2"}, {"roomVer", 1}, {"participants", {Descriptor("erin", 1)}}});
  EXPECT_EQ(reset, (Events{"left:bob:6"}));
  EXPECT_EQ(room().epoch, "e2");
}

TEST_F(RoomSyncTest, RoomMessagesChangeNothingWithoutRoomSync) {
  // A JOIN_OK that does not agree on room sync turns it off again.
  deliver("JOIN_OK", "", {{"role", "PARTICIPANT"}, {"roomSync", 1}, {"participants", json::array()}});
  EXPECT_FALSE(room().active);
  EXPECT_TRUE(update({Event(4, "JOIN", "dave", Descriptor("dave", 1))}).empty());
  EXPECT_TRUE(eventsOf("ROOM_SNAPSHOT", "", {{"roomEpoch", "e1"}, {"roomVer", 9}}).empty());
}

}  // namespace
}  // namespace orvan::test
