// GROUP rooms followed through room sync: engines in separate processes
// against the real signaling server, which announces joins, leaves and media
// changes to room-sync members only as numbered room events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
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

constexpr char kVhost[] = "roomsync";
constexpr int kGroup = 1;
constexpr int kLeaveNormal = 0;
// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kJoinWait = 40s;
constexpr auto kRoomWait = 30s;

class RoomSyncCallTest : public EngineHostFixture {
 protected:
  void join(Host& host, const std::string& user) {
    const Json reply = requestJoin(host, kVhost, user, kGroup);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ASSERT_FALSE(host.waitFor(Host::is("joinSuccess"), kJoinWait).is_null()) << host.name();
  }

  static bool heard(Host& host, const std::string& event, const Json& fields, size_t from = 0,
                    std::chrono::milliseconds timeout = kRoomWait) {
    return !host.waitFor(Host::is(event, fields), timeout, from).is_null();
  }

  static bool logged(Host& host, const std::string& text, size_t from = 0) {
    return !host.waitFor(
                    [&](const Json& e) {
                      return e.value("event", "") == "log" &&
                             e.value("text", "").find(text) != std::string::npos;
                    },
                    kRoomWait, from)
                .is_null();
  }

  // The room's version on the server.
  int64_t roomVersion() const {
    for (const Json& room : Json::parse(server_->listRooms().body).value("rooms", Json::array())) {
      if (room.value("channel", "") == channel_) return room.value("roomVer", int64_t{0});
    }
    return -1;
  }

  // The users the host's default session knows as participants.
  static std::vector<std::string> participants(Host& host) {
    std::vector<std::string> users;
    const Json room = host.request({{"cmd", "room"}}).value("room", Json::object());
    for (const Json& p : room.value("participants", Json::array())) {
      users.push_back(p.value("user", ""));
    }
    return users;
  }
};

TEST_F(RoomSyncCallTest, AGroupOfThreeFollowsAFourthMembersJoinControlAndLeave) {
  std::vector<Host*> three = {&startHost("alice"), &startHost("bob"), &startHost("carol")};
  for (Host* host : three) ASSERT_NO_FATAL_FAILURE(join(*host, host->name()));
  for (Host* host : three) {
    for (Host* other : three) {
      if (other == host) continue;
      EXPECT_TRUE(heard(*host, "userJoined", {{"user", other->name()}}))
          << host->name() << " never heard of " << other->name();
    }
  }

  Host& dave = startHost("dave");
  std::vector<size_t> marks;
  for (Host* host : three) marks.push_back(host->eventCount());
  ASSERT_NO_FATAL_FAILURE(join(dave, "dave"));
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_TRUE(heard(*three[i], "userJoined", {{"user", "dave"}}, marks[i]))
        << three[i]->name();
  }

  // dave stops publishing: a CONTROL that reaches the others as a STATE event.
  for (size_t i = 0; i < three.size(); ++i) marks[i] = three[i]->eventCount();
  const Json stop = dave.request({{"cmd", "mediaOptions"}, {"publishStream", false}});
  ASSERT_TRUE(stop.value("ok", false)) << stop.dump();
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_TRUE(heard(*three[i], "remotePublish", {{"user", "dave"}, {"publishing", false}},
                      marks[i]))
        << three[i]->name();
  }

  for (size_t i = 0; i < three.size(); ++i) marks[i] = three[i]->eventCount();
  ASSERT_TRUE(dave.request({{"cmd", "leave"}}).value("ok", false));
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_TRUE(heard(*three[i], "userLeave", {{"user", "dave"}, {"reason", kLeaveNormal}},
                      marks[i]))
        << three[i]->name();
    EXPECT_EQ(three[i]->count(Host::is("userJoined", {{"user", "dave"}})), 1)
        << three[i]->name();
  }
}

TEST_F(RoomSyncCallTest, ASnapshotAfterAMissedUpdateBringsAMemberBackInStep) {
  // A faster keep-alive brings the room digests of PONG sooner.
  Host& alice = startHost("alice", {{"signalingTimeSpeed", 2.0}});
  Host& bob = startHost("bob");
  ASSERT_NO_FATAL_FAILURE(join(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(join(bob, "bob"));
  ASSERT_TRUE(heard(alice, "userJoined", {{"user", "bob"}}));
  alice.request({{"cmd", "watchLog"}, {"text", "ROOM_SYNC"}});
  alice.request({{"cmd", "watchLog"}, {"text", "v2 "}});

  // alice loses the room event of bob's change, and her snapshot requests go unanswered.
  const int64_t before = roomVersion();
  ASSERT_TRUE(
      server_->withholdReplies(kVhost, channel_, "alice", {"ROOM_SYNC", "ROOM_UPDATE"}).ok());
  ASSERT_TRUE(bob.request({{"cmd", "mediaOptions"}, {"publishStream", false}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return roomVersion() > before; }, kRoomWait))
      << "bob's change never reached the room";
  ASSERT_TRUE(server_->withholdReplies(kVhost, channel_, "alice", {"ROOM_SYNC"}).ok());

  // carol's JOIN reaches alice behind that gap; her snapshot request goes unanswered.
  const size_t mark = alice.eventCount();
  Host& carol = startHost("carol");
  ASSERT_NO_FATAL_FAILURE(join(carol, "carol"));
  ASSERT_TRUE(logged(alice, "v2 断号", mark)) << "no gap seen";
  ASSERT_TRUE(logged(alice, "ROOM_SYNC 失败 [-1]", mark)) << "the withheld snapshot did not time out";
  EXPECT_EQ(alice.count(Host::is("userJoined", {{"user", "carol"}})), 0);
  EXPECT_EQ(alice.count(Host::is("remotePublish", {{"user", "bob"}, {"publishing", false}})), 0);

  // Answered again: the next digest or event asks once more and the snapshot
  // brings bob's lost change and carol, with the events that waited behind the gap.
  ASSERT_TRUE(server_->releaseReplies(kVhost, channel_, "alice").ok());
  EXPECT_TRUE(heard(alice, "userJoined", {{"user", "carol"}}, mark));
  EXPECT_TRUE(heard(alice, "remotePublish", {{"user", "bob"}, {"publishing", false}}, mark));
  EXPECT_TRUE(logged(alice, "v2 快照对账", mark));
  std::vector<std::string> known = participants(alice);
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"bob", "carol"}));

  // In step: carol's next change reaches alice as an event.
  const size_t stepMark = alice.eventCount();
  ASSERT_TRUE(carol.request({{"cmd", "mediaOptions"}, {"publishStream", false}})
                  .value("ok", false));
  EXPECT_TRUE(heard(alice, "remotePublish", {{"user", "carol"}, {"publishing", false}}, stepMark));
}

}  // namespace
}  // namespace orvan::test
