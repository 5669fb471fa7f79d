// GROUP calls end to end: engines in processes of their own, the real
// signaling server handing out the media server's URLs, and orvan-media
// forwarding what each member publishes over WHIP to the others' WHEP
// connections. Every member's camera has a colour of its own, so a receiver
// can tell whose picture it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "group_room.h"
#include "signaling/signal_peer.h"
#include "support/engine_host_process.h"
#include "support/raw_http.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/join_token.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

constexpr auto kWait = kGroupWait;
constexpr auto kRecoverWait = 120s;

// Four colours far apart in chroma.
const std::vector<Member> kRoom = {
    {"ann", 64, 64}, {"ben", 64, 192}, {"cid", 192, 64}, {"dot", 192, 192}};
const Member kLate = {"eve", 128, 40};

// One room of four, shared by the cases below (each leaves it as it found it).
class GroupCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    room_ = new GroupRoom();
    if (!room_->started()) return;
    for (const Member& m : kRoom) room_->join(m);
    if (::testing::Test::HasFailure()) std::cerr << room_->logs();
    for (const Member& viewer : kRoom) {
      for (const Member& m : kRoom) {
        if (m.user != viewer.user) room_->watch(viewer.user, m);
      }
    }
  }
  static void TearDownTestSuite() {
    delete room_;
    room_ = nullptr;
  }
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ASSERT_TRUE(room_ && room_->started());
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("GROUP_LOGS")) std::cerr << room_->logs();
  }

  static GroupRoom* room_;
};

GroupRoom* GroupCallTest::room_ = nullptr;

TEST_F(GroupCallTest, EachMemberReceivesTheOtherThreeInTheirOwnColours) {
  for (const Member& viewer : kRoom) {
    for (const Member& m : kRoom) {
      if (m.user == viewer.user) continue;
      EXPECT_TRUE(room_->picturesGrow(viewer.user, m.user))
          << viewer.user << " does not see " << m.user << "'s picture: " << room_->seen(viewer.user, m.user);
    }
  }
  // Only the sender's own colour: a frame of another member's colour would
  // not count, so every frame a watch saw is a picture of its member.
  const Json ann = room_->seen("ben", "ann");
  EXPECT_GE(ann.value("pictures", 0), ann.value("frames", 0) - 2) << ann;
  EXPECT_EQ(ann.value("width", 0), 160);
  EXPECT_EQ(ann.value("height", 0), 96);
}

TEST_F(GroupCallTest, StatisticsNameEveryMemberReceived) {
  ASSERT_TRUE(room_->picturesGrow("ann", "dot"));
  Json stats;
  ASSERT_TRUE(WaitUntil(
      [&] {
        stats = room_->host("ann").request({{"cmd", "groupStats"}});
        int decoding = 0;
        for (const Json& entry : stats.value("remote", Json::array())) {
          if (entry.value("framesDecoded", 0) > 0 && entry.value("width", 0) == 160) ++decoding;
        }
        return decoding == 3;
      },
      kWait))
      << stats.dump();
  std::vector<std::string> users;
  for (const Json& entry : stats["remote"]) users.push_back(entry.value("user", ""));
  EXPECT_EQ(users, (std::vector<std::string>{"ben", "cid", "dot"}));
  EXPECT_GT(stats["uplink"].value("videoBytes", 0), 0) << stats.dump();

  // The engine's own getters carry the same per-member figures.
  Json engine;
  EXPECT_TRUE(WaitUntil(
      [&] {
        engine = room_->host("ann").request({{"cmd", "engineStats"}, {"peer", "cid"}});
        return engine["remote"].value("width", 0) == 160 && engine["local"].value("width", 0) > 0;
      },
      kWait))
      << engine.dump();
  EXPECT_EQ(engine["remote"].value("userId", ""), "cid");
}

// Muting one member's video stops its frames (the server stops forwarding
// them); the others keep arriving; unmuting brings it back.
TEST_F(GroupCallTest, ReceiveSwitchStopsOneMembersVideo) {
  Host& ann = room_->host("ann");
  ASSERT_TRUE(room_->picturesGrow("ann", "cid"));
  ASSERT_EQ(ann.request({{"cmd", "muteRemote"}, {"user", "cid"}, {"video", true}, {"mute", true}}).value("result", -1), 0);
  std::this_thread::sleep_for(1500ms);  // frames already under way
  const int64_t stopped = room_->frames("ann", "cid");
  EXPECT_TRUE(room_->picturesGrow("ann", "ben"));
  EXPECT_LE(room_->frames("ann", "cid"), stopped + 1) << "cid's video still arrives";

  ASSERT_EQ(ann.request({{"cmd", "muteRemote"}, {"user", "cid"}, {"video", true}, {"mute", false}}).value("result", -1), 0);
  EXPECT_TRUE(room_->picturesGrow("ann", "cid")) << "cid's video did not come back";
}

// A fifth member: everyone starts receiving it, it receives everyone; when it
// leaves the others drop it.
TEST_F(GroupCallTest, MembersJoiningAndLeavingAreFollowed) {
  room_->join(kLate);
  for (const Member& m : kRoom) {
    room_->watch(m.user, kLate);
    room_->watch(kLate.user, m);
  }
  for (const Member& m : kRoom) {
    EXPECT_TRUE(room_->picturesGrow(m.user, kLate.user)) << m.user << " does not see eve";
    EXPECT_TRUE(room_->picturesGrow(kLate.user, m.user)) << "eve does not see " << m.user;
  }
  room_->leave(kLate.user);
  for (const Member& m : kRoom) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Json answer = room_->host(m.user).request({{"cmd", "groupParticipants"}});
          for (const Json& p : answer["participants"]) {
            if (p.value("user", "") == kLate.user) return false;
          }
          return true;
        },
        kWait))
        << m.user << " still lists eve";
  }
}

// The media server killed and started again on its port: publishers publish
// again, the receive connections come back, and pictures flow.
TEST_F(GroupCallTest, RoomRecoversAfterTheMediaServerRestarts) {
  const int port = room_->media().port();
  room_->media().kill();
  std::this_thread::sleep_for(2s);
  room_->media().start(port);
  ASSERT_EQ(room_->media().port(), port) << room_->media().log();
  for (const Member& viewer : kRoom) {
    for (const Member& m : kRoom) {
      if (m.user == viewer.user) continue;
      EXPECT_TRUE(room_->picturesGrow(viewer.user, m.user, kRecoverWait))
          << viewer.user << " does not see " << m.user << " after the restart";
    }
  }
}

// Smaller rooms on media servers that refuse part of the protocol, and
// members with scrambling keys.
struct ModeCase {
  const char* name;
  std::vector<std::string> mediaFlags;
  const char* logLine;  // what the receivers fall back to
};

void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class GroupFallbackTable : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override { ORVAN_SKIP_REAL_CALL_UNDER_TSAN(); }
};

TEST_P(GroupFallbackTable, MembersStillReceiveEachOther) {
  const ModeCase& mode = GetParam();
  GroupRoom room(mode.mediaFlags, std::string("fallback-") + mode.name);
  ASSERT_TRUE(room.started());
  const std::vector<Member> members(kRoom.begin(), kRoom.begin() + 3);
  for (const Member& m : members) room.join(m, "", mode.logLine);
  for (const Member& viewer : members) {
    for (const Member& m : members) {
      if (m.user != viewer.user) room.watch(viewer.user, m);
    }
  }
  for (const Member& viewer : members) {
    for (const Member& m : members) {
      if (m.user == viewer.user) continue;
      EXPECT_TRUE(room.picturesGrow(viewer.user, m.user)) << viewer.user << " does not see " << m.user;
    }
  }
  EXPECT_FALSE(room.host("cid").waitFor(Host::is("log"), 5s).is_null()) << "no line " << mode.logLine;
  if (HasFailure()) std::cerr << room.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GroupFallbackTable,
    ::testing::Values(ModeCase{"refused-sessions", {"--refuse-sessions"}, "Subscription PC up, anchor="},
                      ModeCase{"no-slot-api", {"--no-slot-api"}, "WHEP pull started for participant"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// Members sharing a key see each other's pictures; one with another key sees
// none of theirs (and they none of its).
TEST(GroupScrambling, OnlyMembersWithTheSameKeySeePictures) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  GroupRoom room({}, "scrambled");
  ASSERT_TRUE(room.started());
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  room.join(kRoom[0], key);
  room.join(kRoom[1], key);
  room.join(kRoom[2], other);
  for (const Member& viewer : {kRoom[0], kRoom[1], kRoom[2]}) {
    for (const Member& m : {kRoom[0], kRoom[1], kRoom[2]}) {
      if (m.user != viewer.user) room.watch(viewer.user, m);
    }
  }
  EXPECT_TRUE(room.picturesGrow("ann", "ben"));
  EXPECT_TRUE(room.picturesGrow("ben", "ann"));
  // Long enough for the same-key pictures above to have arrived many times over.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(room.pictures("cid", "ann"), 0) << room.seen("cid", "ann");
  EXPECT_EQ(room.pictures("cid", "ben"), 0) << room.seen("cid", "ben");
  EXPECT_EQ(room.pictures("ann", "cid"), 0) << room.seen("ann", "cid");
  if (HasFailure()) std::cerr << room.logs();
}

// A member publishing a low stream: its receivers switch between the main
// (160x96) and the low (80x48) picture.
TEST(GroupDualStream, SwitchingStreamsChangesTheReceivedSize) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  GroupRoom room({}, "dual");
  ASSERT_TRUE(room.started());
  const Json dual = {{"cmd", "dualStream"}, {"enabled", true}, {"width", 80}, {"height", 48}, {"fps", 10}};
  room.join(kRoom[0], "", "", dual);
  Host& ben = room.join(kRoom[1]);
  room.watch("ben", kRoom[0]);
  const auto sizeIs = [&](int width, int height) {
    return WaitUntil(
        [&] {
          const Json seen = room.seen("ben", "ann");
          return seen.value("width", 0) == width && seen.value("height", 0) == height;
        },
        kWait);
  };
  ASSERT_TRUE(room.picturesGrow("ben", "ann"));
  EXPECT_TRUE(sizeIs(160, 96)) << room.seen("ben", "ann");
  ASSERT_EQ(ben.request({{"cmd", "streamType"}, {"user", "ann"}, {"low", true}}).value("result", -1), 0);
  EXPECT_TRUE(sizeIs(80, 48)) << room.seen("ben", "ann");
  EXPECT_TRUE(room.picturesGrow("ben", "ann")) << "the low stream shows ann's picture";
  ASSERT_EQ(ben.request({{"cmd", "streamType"}, {"user", "ann"}, {"low", false}}).value("result", -1), 0);
  EXPECT_TRUE(sizeIs(160, 96)) << room.seen("ben", "ann");
  if (HasFailure()) std::cerr << room.logs();
}


// With a publish limit of one, the second member's JOIN asking to publish is
// refused with "publish_full": it joins watching (publish state 0, reason 2,
// no error), sees the publisher, and is not shown as publishing. When the
// first stops publishing, the second asks again and is granted the seat.
TEST(GroupPublishLimit, AMemberOverTheLimitWatchesUntilASeatFrees) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  SignalServerOptions options;
  options.publishLimit = 1;
  GroupRoom room({}, "limited", options);
  ASSERT_TRUE(room.started());
  const Member ann = kRoom[0];
  const Member ben = kRoom[1];
  const auto publishState = [](int state, int reason) {
    return EngineHostProcess::is("publishState", {{"state", state}, {"reason", reason}});
  };
  EngineHostProcess& annHost = room.join(ann);
  EXPECT_FALSE(annHost.waitFor(publishState(2, 1), kWait).is_null());
  EngineHostProcess& benHost = room.join(ben);
  EXPECT_FALSE(benHost.waitFor(publishState(0, 2), kWait).is_null()) << "ben was not refused";
  EXPECT_EQ(benHost.count(EngineHostProcess::is("error")), 0);
  room.watch("ben", ann);
  EXPECT_TRUE(room.picturesGrow("ben", ann.user)) << "ben does not see ann";
  // What `viewer`'s engine knows of `user` from the room: 1 publishing, 0
  // not, -1 not listed (yet).
  const auto publishing = [&](const std::string& viewer, const std::string& user) {
    const Json known = room.host(viewer).request({{"cmd", "room"}})["room"];
    for (const Json& p : known.value("participants", Json::array())) {
      if (p.value("user", "") != user) continue;
      const Json& flag = p["publishing"];
      return flag.is_boolean() ? (flag.get<bool>() ? 1 : 0) : (flag.is_number() ? flag.get<int>() : -1);
    }
    return -1;
  };
  EXPECT_TRUE(WaitUntil([&] { return publishing("ann", "ben") == 0; }, kWait));

  // ann stops publishing: ben asks for the seat and gets it.
  const size_t mark = benHost.eventCount();
  ASSERT_EQ(annHost.request({{"cmd", "mediaOptions"}, {"publishStream", false}}).value("result", -1), 0);
  // Once ben sees it, the server has counted ann out.
  EXPECT_TRUE(WaitUntil([&] { return publishing("ben", "ann") == 0; }, kWait));
  ASSERT_EQ(benHost.request({{"cmd", "mediaOptions"}, {"publishStream", true}}).value("result", -1), 0);
  EXPECT_FALSE(benHost.waitFor(publishState(2, 1), kWait, mark).is_null()) << "ben was not granted the seat";
  EXPECT_TRUE(WaitUntil([&] { return publishing("ann", "ben") == 1; }, kWait));
  room.watch("ann", ben);
  EXPECT_TRUE(room.picturesGrow("ann", ben.user)) << "ann does not see ben";
  if (HasFailure()) std::cerr << room.logs();
}


// A media node that serves players only under its virtual host: members
// whose configuration names it as [pull] domain send it as the Host header
// of their receive requests and see each other; a member without it is
// turned away and sees nothing.
TEST(GroupPullDomain, ReceiveRequestsCarryTheConfiguredVirtualHost) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  TempDir dir;
  const std::string config = dir.write("orvan_sdk_internal.json", R"({"pull": {"domain": "media.example"}})");
  GroupRoom room({"--play-host", "media.example"}, "vhosted");
  ASSERT_TRUE(room.started());
  GroupJoin configured;
  configured.init = {{"internalConfig", config}};
  room.join(kRoom[0], configured);
  room.join(kRoom[1], configured);
  room.join(kRoom[2]);
  room.watchAll({kRoom[0], kRoom[1], kRoom[2]});
  EXPECT_TRUE(room.picturesGrow("ann", "ben"));
  EXPECT_TRUE(room.picturesGrow("ben", "ann"));
  EXPECT_TRUE(room.picturesGrow("ben", "cid")) << "cid publishes as usual";
  EXPECT_EQ(room.pictures("cid", "ann"), 0) << room.seen("cid", "ann");
  EXPECT_NE(room.media().log().find("player turned away"), std::string::npos) << "cid was not turned away";
  if (HasFailure()) std::cerr << room.logs();
}


// What a member changes while it publishes reaches the running publish: the
// local preview shows its own camera, a new encoder size reaches the others'
// screens, and a lower maximum bitrate holds the encoder below it.
TEST(GroupPublisherSettings, PreviewSizeAndBitrateReachTheRunningPublish) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  GroupRoom room({}, "settings");
  ASSERT_TRUE(room.started());
  const Member ann = kRoom[0];
  EngineHostProcess& annHost = room.join(ann);
  room.join(kRoom[1]);
  room.watch("ben", ann);
  ASSERT_TRUE(room.picturesGrow("ben", ann.user));
  EXPECT_EQ(room.seen("ben", ann.user).value("width", 0), 160);

  // The preview: ann's own colour, drawn by her publisher.
  const Json local = annHost.request({{"cmd", "groupWatch"}, {"local", true}, {"u", ann.u}, {"v", ann.v}});
  ASSERT_TRUE(local.value("ok", false)) << local.dump();
  EXPECT_TRUE(room.picturesGrow("ann", "")) << "ann's preview shows nothing: " << room.seen("ann", "");

  const auto uplink = [&] { return annHost.request({{"cmd", "groupStats"}})["uplink"]; };
  int64_t before = 0;
  EXPECT_TRUE(WaitUntil([&] { return (before = uplink().value("targetKbps", 0)) > 100; }, kWait))
      << "target before: " << before;

  const Json reply = annHost.request(
      {{"cmd", "encoderConfig"}, {"width", 80}, {"height", 48}, {"fps", 10}, {"maxBitrate", 60'000}});
  ASSERT_EQ(reply.value("result", -1), 0) << reply.dump();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Json seen = room.seen("ben", ann.user);
        return seen.value("width", 0) == 80 && seen.value("height", 0) == 48;
      },
      kWait))
      << room.seen("ben", ann.user);
  EXPECT_TRUE(room.picturesGrow("ben", ann.user)) << "ann's smaller picture";
  int64_t after = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = uplink().value("targetKbps", 0);
        return after > 0 && after <= 60;
      },
      kWait))
      << "target after: " << after;
  EXPECT_TRUE(room.picturesGrow("ann", "")) << "the preview stopped";
  if (HasFailure()) std::cerr << room.logs();
}

// A member's publish URL carries a token of the media server's key for its
// own stream, given to it, expiring with its join token: with it the member
// may publish only there, never onto another member's stream.
TEST(GroupMediaTokens, AMembersTokenPublishesOnlyOntoItsOwnStream) {
  GroupRoom room({}, "tokens");
  ASSERT_TRUE(room.started());
  std::map<std::string, std::string> urls;
  std::string evePlayUrl;
  std::vector<std::unique_ptr<signal_peer::Peer>> members;
  for (const char* user : {"eve", "ann"}) {
    members.push_back(std::make_unique<signal_peer::Peer>(room.signal(), room.channel(), user, kGroupVhost));
    ASSERT_TRUE(members.back()->open());
    const Json ok = members.back()->join(kGroupCall);
    urls[user] = ok["payload"].value("publishUrl", "");
    for (const Json& other : ok["payload"].value("participants", Json::array())) {
      if (other.value("userId", "") == "eve") evePlayUrl = other.value("playUrl", "");
    }
  }
  const std::string prefix = "http://127.0.0.1:" + std::to_string(room.media().port());
  ASSERT_EQ(urls["eve"].rfind(prefix + "/whip/live/tokens.eve?token=", 0), 0u) << urls["eve"];
  ASSERT_EQ(urls["ann"].rfind(prefix + "/whip/live/tokens.ann?token=", 0), 0u) << urls["ann"];
  const std::string eveQuery = urls["eve"].substr(urls["eve"].find('?'));

  const std::string eveToken = wire::PercentDecode(eveQuery.substr(sizeof("?token=") - 1), false);
  wire::JoinToken grant;
  const int64_t now = wire::UnixSecondsNow();
  ASSERT_EQ(wire::VerifyJoinToken(eveToken, MediaServer::kTokenKey, now, &grant), wire::JoinTokenCheck::kOk);
  EXPECT_EQ(grant.channel, "tokens.eve");
  EXPECT_EQ(grant.user, "eve");
  EXPECT_TRUE(grant.interactive);
  // The join token the member connected with is good for an hour.
  EXPECT_GT(grant.expire, now + 3000);
  EXPECT_LE(grant.expire, now + 3600);

  // The access check comes before the offer is read: a stand-in offer shows
  // whether the token opens the stream.
  const auto publish = [&](const std::string& target) {
    const std::string offer = "v=0\r\n";
    return RawExchange(room.media().port(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Type: application/sdp\r\nContent-Length: " +
                                                std::to_string(offer.size()) + "\r\nConnection: close\r\n\r\n" +
                                                offer);
  };
  EXPECT_EQ(publish("/whip/live/tokens.ann" + eveQuery).status, 403) << "eve's token on ann's stream";
  EXPECT_EQ(publish("/whip/live/tokens.ann").status, 401) << "no token on ann's stream";
  // What every member is shown to play eve's stream may play it, never
  // publish onto it.
  ASSERT_EQ(evePlayUrl.rfind(prefix + "/whep/live/tokens.eve?token=", 0), 0u) << evePlayUrl;
  const std::string playQuery = evePlayUrl.substr(evePlayUrl.find('?'));
  wire::JoinToken play;
  ASSERT_EQ(wire::VerifyJoinToken(wire::PercentDecode(playQuery.substr(sizeof("?token=") - 1), false),
                                  MediaServer::kTokenKey, now, &play),
            wire::JoinTokenCheck::kOk);
  EXPECT_EQ(play.channel, "tokens.eve");
  EXPECT_FALSE(play.interactive);
  EXPECT_EQ(play.expire, grant.expire);
  EXPECT_EQ(publish("/whip/live/tokens.eve" + playQuery).status, 403) << "eve's play token publishing";

  const RawAnswer own = publish("/whip/live/tokens.eve" + eveQuery);
  EXPECT_NE(own.status, 401) << own.body;
  EXPECT_NE(own.status, 403) << own.body;
  EXPECT_NE(own.status, 0);
  EXPECT_EQ(room.signal().logText().find(MediaServer::kTokenKey), std::string::npos);
  EXPECT_EQ(room.signal().logText().find(eveToken.substr(eveToken.size() - 24)), std::string::npos)
      << "a token was logged";
}

// Where playing needs a token too, the play URLs the members are shown carry
// one: the members still see each other.
TEST(GroupMediaTokens, MembersSeeEachOtherWhereWatchingNeedsAToken) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  GroupRoom room({"--play-needs-token"}, "guarded");
  ASSERT_TRUE(room.started());
  const std::vector<Member> pair = {kRoom[0], kRoom[1]};
  for (const Member& m : pair) room.join(m);
  room.watchAll(pair);
  EXPECT_TRUE(room.picturesGrow("ann", "ben")) << room.seen("ann", "ben");
  EXPECT_TRUE(room.picturesGrow("ben", "ann")) << room.seen("ben", "ann");
  if (HasFailure()) std::cerr << room.logs();
}

}  // namespace
}  // namespace orvan::test
