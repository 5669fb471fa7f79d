// The media server (tools/orvan-media) as a real process on 127.0.0.1, with
// libwebrtc clients as publishers and players: session slots and
// renegotiation, refusal modes, limits, tokens and hostile input; the offer
// and slot request rules.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/str_replace.h"
#include "media_front.h"
#include "media_server_fixture.h"
#include "media_server_process.h"
#include "media_test_peer.h"
#include "offer_candidates.h"
#include "rtc/rtc_stack.h"
#include "slot_request.h"
#include "support/network_namespace.h"
#include "support/raw_http.h"
#include "support/wait_until.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

using media::SlotRequest;

TEST_F(MediaServerTest, SessionSlotsBindRenegotiateAndSwitch) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  auto bob = publisher(server.port(), "bob", {kBob, kBobLow});
  auto session = player(server.port(), "/whep/live/session?session=1", 2);
  ASSERT_EQ(session->resource().rfind("/whep/resource/", 0), 0u);

  RawAnswer bind = session->slotRequest(server.port(), "slot=0&stream=alice&t=1");
  EXPECT_EQ(bind.status, 200) << bind.head;
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Codecs"), "H264");
  bind = session->slotRequest(server.port(), "slot=1&stream=bob");
  EXPECT_EQ(bind.status, 200);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Source"), "live");
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 20)) << server.log();
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 20));
  EXPECT_TRUE(SameColour(session->slot(0).lastColour(), kAlice));
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBob));
  // Audio of slot 0 (alice's), off and on again.
  EXPECT_TRUE(WaitUntil([&] { return HeardSound(session->audioReceived()); }, kMediaWait));
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&audio=0").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t silentFrom = session->audioReceived().packets;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->audioReceived().packets, silentFrom);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&audio=1").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return session->audioReceived().packets > silentFrom + 25; }, kMediaWait));

  // A slot beyond the negotiated ones: 202 pending, PATCH, the same bind again.
  bind = session->slotRequest(server.port(), "slot=3&stream=alice");
  EXPECT_EQ(bind.status, 202);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-State"), "pending-negotiation");
  session->addReceiveSlots(2);
  const RawAnswer patched = session->renegotiate(server.port());
  ASSERT_EQ(patched.status, 200) << patched.head << patched.body;
  EXPECT_EQ(session->slotRequest(server.port(), "slot=3&stream=alice").status, 200);
  ASSERT_EQ(session->slotCount(), 4u);
  ASSERT_TRUE(MoreCodedFrames(session->slot(3), 20)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(3).lastColour(), kAlice));

  // Video off and on again; the partner's video stops when this one starts.
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&active=0").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int stopped = session->slot(0).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(0).frames(), stopped);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&active=1&partner=3").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopped = session->slot(3).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(3).frames(), stopped);

  // Unbind: nothing more arrives. Rebind to bob's low track.
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopped = session->slot(1).frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session->slot(1).frames(), stopped);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=bob&stream_type=low").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 10));
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBobLow));

  // A stream not published yet binds as absent and feeds the slot once it is.
  bind = session->slotRequest(server.port(), "slot=2&stream=carol");
  EXPECT_EQ(bind.status, 200);
  EXPECT_EQ(bind.header("X-Webrtc-Slot-Source"), "absent");
  auto carol = publisher(server.port(), "carol", {kBob});
  ASSERT_TRUE(MoreCodedFrames(session->slot(2), 10)) << server.log();
}

// The most slots a session has: 34 pairs negotiate and the last slot carries
// its stream; with --max-slots 4, slots beyond answer inactive and their
// binds are refused.
TEST_F(MediaServerTest, SessionSlotsAreBoundedByTheLimit) {
  struct Case {
    std::vector<std::string> flags;
    int offered;
    std::string lastBind;
    int lastStatus;
    bool lastReceives;
  };
  const std::vector<Case> cases{
      {{}, media::kMaxSlots, "slot=33&stream=alice", 200, true},
      {{"--max-slots", "4"}, 6, "slot=5&stream=alice", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    auto alice = publisher(server.port(), "alice", {kAlice});
    auto session = player(server.port(), "/whep/live/session?session=1", c.offered);
    const RawAnswer bind = session->slotRequest(server.port(), c.lastBind);
    EXPECT_EQ(bind.status, c.lastStatus) << bind.head << bind.body;
    EXPECT_EQ(session->slotRequest(server.port(), "slot=34&stream=alice").status, 400);
    if (c.lastReceives) {
      EXPECT_TRUE(MoreCodedFrames(session->slot(c.offered - 1), 10)) << server.log();
    } else {
      EXPECT_EQ(session->slotRequest(server.port(), "slot=3&stream=alice").status, 200);
      EXPECT_TRUE(MoreCodedFrames(session->slot(3), 10)) << server.log();
      EXPECT_EQ(session->slot(5).frames(), 0);
    }
  }
}

// One row per refusal mode: what a client that must fall back is answered.
TEST_F(MediaServerTest, RefusalModesAnswerAsConfigured) {
  struct Case {
    std::vector<std::string> flags;
    std::string request;  // "session", "bind0", "bind3", "patch"
    int status;
    std::string stateHeader;
  };
  const std::vector<Case> cases{
      {{}, "session", 201, ""},
      {{"--refuse-sessions"}, "session", 404, ""},
      {{}, "bind0", 200, ""},
      {{"--no-slot-api"}, "bind0", 405, ""},
      {{}, "bind3", 202, "pending-negotiation"},
      {{"--no-renegotiation"}, "bind3", 409, ""},
      {{"--no-renegotiation"}, "patch", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + (c.flags.empty() ? "" : " " + c.flags[0]));
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    MediaTestPeer session(stack_);
    session.addReceiveSlots(2);
    const RawAnswer opened = session.negotiate(server.port(), "/whep/live/session?session=1");
    if (c.request == "session") {
      EXPECT_EQ(opened.status, c.status) << opened.body;
      continue;
    }
    ASSERT_EQ(opened.status, 201);
    RawAnswer answer;
    if (c.request == "bind0") answer = session.slotRequest(server.port(), "slot=0&stream=alice");
    if (c.request == "bind3") answer = session.slotRequest(server.port(), "slot=3&stream=alice");
    if (c.request == "patch") answer = session.renegotiate(server.port());
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    EXPECT_EQ(answer.header("X-Webrtc-Slot-State"), c.stateHeader);
  }
}

// The answer forms: an SDP body, or JSON for the /index/api/ form and with
// --answer-form json.
TEST_F(MediaServerTest, AnswersComeInTheFormAsked) {
  struct Case {
    std::vector<std::string> flags;
    std::string target;
    std::string contentType;
  };
  const std::vector<Case> cases{
      {{}, "/whip/live/s1", "application/sdp"},
      {{}, "/index/api/whip?app=live&stream=s1", "application/json"},
      {{"--answer-form", "json"}, "/whip/live/s1", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    MediaServer server(0, c.flags);
    ASSERT_GT(server.port(), 0);
    MediaTestPeer peer(stack_);
    peer.addPatternTrack(kAlice);
    peer.setBearerToken(MediaServer::token("s1"));
    const RawAnswer answer = peer.negotiate(server.port(), c.target);
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    EXPECT_FALSE(answer.header("ETag").empty());
    if (c.contentType == "application/json") {
      const auto json = nlohmann::json::parse(answer.body);
      EXPECT_EQ(json["code"], 0);
      EXPECT_EQ(json["sdp"].get<std::string>().rfind("v=0", 0), 0u);
    }
    EXPECT_TRUE(WaitUntil([&] { return peer.connected(); }, kMediaWait));
  }
}

// Hostile or broken requests: each refused with its own status, the server
// still answering afterwards.
TEST_F(MediaServerTest, HostileRequestsAreRefusedClearly) {
  MediaServer server(0, {"--max-body-bytes", "65536"});
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
  };
  const std::string junkSdp = "v=0\r\nthis is not a session description\r\n";
  const std::vector<Case> cases{
      {"oversized offer", "POST", "/whip/live/a", "application/sdp", "v=0\r\n" + std::string(70000, 'x'), 413},
      {"malformed SDP", "POST", "/whip/live/a", "application/sdp", junkSdp, 400},
      {"not SDP at all", "POST", "/whep/live/a", "application/sdp", "hello", 400},
      {"wrong content type", "POST", "/whip/live/a", "image/png", "v=0\r\n", 415},
      {"escaped slash in a name", "POST", "/whip/live/a%2Fb", "application/sdp", "v=0\r\n", 400},
      {"stream name with a query char", "POST", "/index/api/whip?app=live&stream=a%26slot%3D1", "application/sdp",
       "v=0\r\n", 400},
      {"unknown endpoint", "POST", "/whip/a/b/c", "application/sdp", "v=0\r\n", 404},
      {"GET on an endpoint", "GET", "/whip/live/a", "", "", 405},
      {"play of a stream not published", "POST", "/whep/live/nobody", "application/sdp", junkSdp, 404},
      {"DELETE of an unknown resource", "DELETE", "/whip/resource/00112233445566778899aabb", "", "", 404},
      {"slot request on an unknown resource", "POST", "/whep/resource/00112233445566778899aabb?slot=0&stream=a", "",
       "", 404},
      {"slot out of range", "POST", "/whep/resource/00112233445566778899aabb?slot=34&stream=a", "", "", 400},
      {"PATCH with no known type", "PATCH", "/whep/resource/00112233445566778899aabb", "text/html", "x", 415},
  };
  // Publishers show a token: what is refused here is the request itself.
  const std::string bearer = "Authorization: Bearer " + MediaServer::token() + "\r\n";
  for (const auto& c : cases) {
    const RawAnswer answer = HttpCall(server.port(), c.method, c.target, c.contentType, c.body, bearer);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head << answer.body;
  }
  EXPECT_EQ(HttpCall(server.port(), "GET", "/healthz", "", "").status, 200);
}

TEST_F(MediaServerTest, SessionsStreamsAndPublishersAreBounded) {
  MediaServer server(0, {"--max-sessions", "2"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  // One publisher per stream.
  MediaTestPeer second(stack_);
  second.addPatternTrack(kBob);
  second.setBearerToken(MediaServer::token("alice"));
  EXPECT_EQ(second.negotiate(server.port(), "/whip/live/alice").status, 409);
  // Nobody publishes "nobody".
  MediaTestPeer lost(stack_);
  lost.addReceiveSlots(1);
  EXPECT_EQ(lost.negotiate(server.port(), "/whep/live/nobody").status, 404);
  auto viewer = player(server.port(), "/whep/live/alice", 1);
  // The third resource is one too many.
  MediaTestPeer third(stack_);
  third.addReceiveSlots(1);
  const RawAnswer refused = third.negotiate(server.port(), "/whep/live/alice");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many sessions"), std::string::npos);
  // Room again once one ends.
  EXPECT_EQ(viewer->end(server.port()).status, 200);
  MediaTestPeer fourth(stack_);
  fourth.addReceiveSlots(1);
  EXPECT_EQ(fourth.negotiate(server.port(), "/whep/live/alice").status, 201);
}

// An offer POSTed from `sourceIp` whose answer is never applied: a resource
// whose connection never comes up. `token` is shown as a bearer token.
RawAnswer OfferNeverConnected(int port, const std::string& target, const std::string& offer,
                              const std::string& sourceIp = "127.0.0.1", const std::string& token = "") {
  return RawExchange(port,
                     "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n" +
                         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                         "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer,
                     sourceIp, std::chrono::seconds(20));
}

// A publish whose connection is not up yet is taken over only by a publish
// of the same token subject (its own client trying again); anyone else's is
// refused and the first resource stays. A live publisher is never replaced.
TEST_F(MediaServerTest, APendingPublisherIsReplacedOnlyByTheSameSubject) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  MediaTestPeer alice(stack_);
  alice.addPatternTrack(kAlice);
  const std::string offer = alice.offer();
  const RawAnswer first = OfferNeverConnected(server.port(), "/whip/live/cam", offer, "127.0.0.1",
                                              MediaServer::token("cam", "alice"));
  ASSERT_EQ(first.status, 201) << first.head << first.body;

  const RawAnswer stranger = OfferNeverConnected(server.port(), "/whip/live/cam", offer, "127.0.0.1",
                                                 MediaServer::token("cam", "mallory"));
  EXPECT_EQ(stranger.status, 409) << stranger.head << stranger.body;
  EXPECT_EQ(server.streams()["resources"], 1) << server.streams().dump();

  // Alice's own retry takes the stream over, and the first resource is gone.
  MediaTestPeer retry(stack_);
  retry.addPatternTrack(kAlice);
  retry.setBearerToken(MediaServer::token("cam", "alice"));
  ASSERT_EQ(retry.negotiate(server.port(), "/whip/live/cam").status, 201);
  EXPECT_EQ(HttpCall(server.port(), "DELETE", first.header("Location"), "", "").status, 404);
  ASSERT_TRUE(WaitUntil([&] { return retry.connected(); }, kMediaWait)) << server.log();

  // Live: not even the same subject replaces it.
  MediaTestPeer again(stack_);
  again.addPatternTrack(kAlice);
  again.setBearerToken(MediaServer::token("cam", "alice"));
  EXPECT_EQ(again.negotiate(server.port(), "/whip/live/cam").status, 409);
}

// Where watching needs a token, a player let in with a token for alice's
// stream cannot switch its connection over to bob's with it, nor with none:
// the refused bind leaves the slot showing alice. A token for bob, or one for
// every stream, adds bob.
TEST_F(MediaServerTest, APlayersTokenForOneStreamAddsNoOther) {
  MediaServer server(0, {"--play-needs-token"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  auto bob = publisher(server.port(), "bob", {kBob});
  const auto token = [](const std::string& stream) {
    return "token=" + wire::PercentEncode(MediaServer::token(stream, "viewer", /*mayPublish=*/false));
  };
  auto viewer = player(server.port(), "/whep/live/alice?" + token("alice"), 2);
  ASSERT_EQ(viewer->resource().rfind("/whep/resource/", 0), 0u);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(0), 10)) << server.log();

  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob&" + token("alice")).status, 403);
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=1&stream=bob&" + token("alice")).status, 403);
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob").status, 401);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(0), 20));
  EXPECT_TRUE(SameColour(viewer->slot(0).lastColour(), kAlice)) << "a refused bind changed the slot";

  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=1&stream=bob&" + token("bob")).status, 200);
  ASSERT_TRUE(MoreCodedFrames(viewer->slot(1), 10)) << server.log();
  EXPECT_TRUE(SameColour(viewer->slot(1).lastColour(), kBob));
  EXPECT_EQ(viewer->slotRequest(server.port(), "slot=0&stream=bob&" + token("*")).status, 200);
}

// Resources whose connection is not up count against a bound of their own,
// per client address and in total, so clients that never connect cannot
// fill the server for the connect timeout; connected ones do not count.
TEST_F(MediaServerTest, ResourcesThatNeverConnectAreBoundedPerAddressAndInTotal) {
  MediaServer server(0, {"--max-unconnected-per-address", "2", "--max-unconnected", "3"});
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  ASSERT_TRUE(WaitUntil([&] { return alice->connected(); }, kMediaWait)) << server.log();
  MediaTestPeer idle(stack_);
  idle.addReceiveSlots(1);
  const std::string offer = idle.offer();
  const std::string session = "/whep/live/s?session=1";
  const RawAnswer first = OfferNeverConnected(server.port(), session, offer, "127.0.0.1");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(OfferNeverConnected(server.port(), "/whep/live/alice", offer, "127.0.0.1").status, 201);
  const RawAnswer thirdHere = OfferNeverConnected(server.port(), session, offer, "127.0.0.1");
  EXPECT_EQ(thirdHere.status, 503);
  EXPECT_NE(thirdHere.body.find("from this address"), std::string::npos) << thirdHere.body;
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "127.0.0.2").status, 201);
  const RawAnswer overall = OfferNeverConnected(server.port(), session, offer, "127.0.0.3");
  EXPECT_EQ(overall.status, 503);
  EXPECT_NE(overall.body.find("waiting for their connection"), std::string::npos) << overall.body;
  // One ended: its address has room again.
  EXPECT_EQ(HttpCall(server.port(), "DELETE", first.header("Location"), "", "").status, 200);
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "127.0.0.1").status, 201);
}

// One host holds a whole IPv6 /64: resources made from several of its
// addresses share one source's bound on resources waiting for their
// connection; another /64 has its own. Real requests from addresses added to
// lo in a namespace of the test's own.
TEST_F(MediaServerTest, UnconnectedResourcesFromOneIpv6Slash64CountAsOneSource) {
  std::string why;
  if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(AddLoopbackAddresses({"fd00:1::2/64", "fd00:1::3/64", "fd00:1::4/64", "fd00:2::2/64"}, &why)) << why;
  MediaServer server(0, {"--max-unconnected-per-address", "2", "--max-unconnected", "10"}, true, "[::1]");
  ASSERT_GT(server.port(), 0);
  MediaTestPeer idle(stack_);
  idle.addReceiveSlots(1);
  const std::string offer = idle.offer();
  const std::string session = "/whep/live/s?session=1";
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "fd00:1::2").status, 201);
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "fd00:1::3").status, 201);
  const RawAnswer third = OfferNeverConnected(server.port(), session, offer, "fd00:1::4");
  EXPECT_EQ(third.status, 503) << "a third address of the same /64 was given a resource";
  EXPECT_NE(third.body.find("from this address"), std::string::npos) << third.body;
  EXPECT_EQ(OfferNeverConnected(server.port(), session, offer, "fd00:2::2").status, 201);
}

// A player whose UDP does not get through, and whose offer therefore carries
// only TCP candidates, is answered with the server's TCP candidates and plays
// over TCP. With --tcp-candidates every answer carries them, even to an offer
// without candidates (the SDK's player sends none).
TEST_F(MediaServerTest, PlayerReachableOnlyOverTcpGetsTheServersTcpCandidates) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  MediaTestPeer viewer(stack_);
  viewer.addReceiveSlots(1);
  viewer.reachOnlyOverTcp();
  const RawAnswer answer = viewer.negotiate(server.port(), "/whep/live/alice");
  ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  EXPECT_NE(answer.body.find(" tcp "), std::string::npos) << answer.body;
  ASSERT_TRUE(MoreCodedFrames(viewer.slot(0), 30)) << server.log();
  EXPECT_TRUE(SameColour(viewer.slot(0).lastColour(), kAlice));

  MediaServer always(0, {"--tcp-candidates"});
  ASSERT_GT(always.port(), 0);
  auto bob = publisher(always.port(), "bob", {kBob});
  MediaTestPeer silent(stack_);
  silent.addReceiveSlots(1);
  std::string offer;
  std::istringstream lines(silent.offer());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) != 0) offer += line + "\n";
  }
  const RawAnswer withTcp = HttpCall(always.port(), "POST", "/whep/live/bob", "application/sdp", offer);
  ASSERT_EQ(withTcp.status, 201) << withTcp.head << withTcp.body;
  EXPECT_NE(withTcp.body.find(" tcp "), std::string::npos) << withTcp.body;

  // Without the switch the same offer gets the UDP candidates alone, though
  // the TCP ones are gathered by the time it is answered.
  const RawAnswer udpOnly = HttpCall(server.port(), "POST", "/whep/live/alice", "application/sdp", offer);
  ASSERT_EQ(udpOnly.status, 201) << udpOnly.head << udpOnly.body;
  EXPECT_NE(udpOnly.body.find(" udp "), std::string::npos) << udpOnly.body;
  EXPECT_EQ(udpOnly.body.find(" tcp "), std::string::npos) << udpOnly.body;
}

// Clients that leave while their requests wait (their time limit ran out
// behind other negotiations) are not negotiated for: no publisher is left
// behind for them, and those not yet begun are skipped.
TEST_F(MediaServerTest, RequestsOfClientsThatLeftAreNotNegotiated) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  MediaTestPeer peer(stack_);
  peer.addPatternTrack(kAlice);
  const std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());
  constexpr int kLeaving = 12;
  for (int i = 0; i < kLeaving; ++i) {
    const int fd = ConnectFrom("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /whip/live/gone" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + MediaServer::token() +
                                "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                std::to_string(offer.size()) + "\r\n\r\n" + offer));
    ::close(fd);
  }
  auto count = [&](const std::string& text) {
    const std::string log = server.log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return count("left before its turn") + count("left during its answer") == kLeaving; }, kMediaWait))
      << server.log();
  EXPECT_GT(count("left before its turn"), 0) << server.log();
  EXPECT_TRUE(server.streams()["streams"].empty()) << server.streams().dump();
  // The server still serves those who wait for their answers.
  auto alice = publisher(server.port(), "alice", {kAlice});
  auto viewer = player(server.port(), "/whep/live/alice", 1);
  EXPECT_TRUE(MoreCodedFrames(viewer->slot(0), 10)) << server.log();
}

// Sessions join, bind, add slots and bind those at the same time, while the
// stream they watch ends and is published again, and later half of them end
// while the rest renegotiate: every bound slot shows the stream, and the
// server counts each binding once.
TEST_F(MediaServerTest, SessionsNegotiatingAtOnceStayConsistent) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<MediaTestPeer>> sessions(kSessions);
  std::vector<std::string> faults(kSessions);
  std::vector<std::thread> joins;
  for (int i = 0; i < kSessions; ++i) {
    joins.emplace_back([&, i] {
      auto session = std::make_unique<MediaTestPeer>(stack_);
      session->addReceiveSlots(2);
      std::string& fault = faults[i];
      const auto expect = [&](const RawAnswer& answer, int status, const char* what) {
        if (answer.status != status) fault += std::string(what) + ": " + std::to_string(answer.status) + "\n";
      };
      expect(session->negotiate(server.port(), "/whep/live/session?session=1"), 201, "join");
      expect(session->slotRequest(server.port(), "slot=0&stream=alice"), 200, "bind 0");
      expect(session->slotRequest(server.port(), "slot=3&stream=alice"), 202, "bind 3 before its m-line");
      session->addReceiveSlots(2);
      expect(session->renegotiate(server.port()), 200, "renegotiation");
      expect(session->slotRequest(server.port(), "slot=3&stream=alice"), 200, "bind 3");
      sessions[i] = std::move(session);
    });
  }
  EXPECT_EQ(alice->end(server.port()).status, 200);
  alice = publisher(server.port(), "alice", {kAlice}, "", /*audio=*/true);
  for (auto& join : joins) join.join();
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(faults[i].empty()) << "session " << i << ":\n" << faults[i] << server.log();
    EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(0), 10)) << i << server.log();
    EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(3), 10)) << i << server.log();
  }
  nlohmann::json streams = server.streams();
  EXPECT_EQ(streams["streams"][0]["viewers"], 2 * kSessions) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["video"][0]["viewers"], 2 * kSessions) << streams.dump();

  std::vector<std::thread> changes;
  std::vector<int> statuses(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    changes.emplace_back([&, i] {
      statuses[i] = i % 2 == 0 ? sessions[i]->end(server.port()).status : sessions[i]->renegotiate(server.port()).status;
    });
  }
  for (auto& change : changes) change.join();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(statuses[i], 200) << i << server.log();
  for (int i = 1; i < kSessions; i += 2) EXPECT_TRUE(MoreCodedFrames(sessions[i]->slot(3), 10)) << i << server.log();
  streams = server.streams();
  EXPECT_EQ(streams["streams"][0]["viewers"], kSessions) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["video"][0]["viewers"], kSessions) << streams.dump();
  EXPECT_EQ(streams["sessions"], kSessions / 2) << streams.dump();
}

TEST(MediaOfferCandidatesTest, OnlyOffersWithCandidatesAllTcpNeedTheServersTcpOnes) {
  const struct {
    const char* name;
    std::string offer;
    bool onlyTcp;
  } cases[] = {
      {"no candidates (trickled later, or never sent)", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
      {"UDP and TCP",
       "a=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"
       "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n",
       false},
      {"TCP only",
       "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n"
       "a=candidate:3 1 TCP 1518214911 198.51.100.7 9 typ host tcptype active\r\n",
       true},
      {"UDP in capitals", "a=candidate:1 1 UDP 2122260223 192.0.2.1 50000 typ host\n", false},
      {"a line too short to say is not counted",
       "a=candidate:1 1\r\na=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\r\n", true},
      {"only a malformed line", "a=candidate:1\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::OfferReachesOnlyOverTcp(c.offer), c.onlyTcp) << c.name;
  }
}

TEST(MediaOfferCandidatesTest, AnswersLoseTheirTcpCandidatesAndNothingElse) {
  const struct {
    const char* name;
    std::string sdp;
    std::string kept;
  } cases[] = {
      {"UDP and TCP",
       "v=0\r\na=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"
       "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype passive\r\na=end-of-candidates\r\n",
       "v=0\r\na=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\na=end-of-candidates\r\n"},
      {"TCP in capitals, bare newlines, no newline at the end",
       "a=candidate:3 1 TCP 1518214911 198.51.100.7 9 typ host tcptype passive\na=mid:0\na=candidate:4 1 tcp 1 1 9",
       "a=mid:0\n"},
      {"a line too short to say is kept", "a=candidate:1 1\r\n", "a=candidate:1 1\r\n"},
      {"no candidates", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::WithoutTcpCandidates(c.sdp), c.kept) << c.name;
  }
}

// The slot request rules, one row per input.
TEST(MediaSlotRequestTest, QueriesReadByTheirRules) {
  struct Case {
    media::QueryFields query;
    bool ok;
    SlotRequest::Kind kind;
    int slot;
    std::string stream;
    bool low, paused, audioOff, on;
    int partner;
  };
  using K = SlotRequest::Kind;
  const std::vector<Case> cases{
      {{{"slot", "5"}, {"stream", "alice"}, {"stream_type", "low"}, {"paused", "1"}}, true, K::kBind, 5, "alice",
       true, true, false, true, -1},
      {{{"slot", "0"}, {"stream", "cam1"}, {"x", "1"}}, true, K::kBind, 0, "cam1", false, false, false, true, -1},
      {{{"slot", "2"}, {"stream", "bob"}, {"audio", "0"}}, true, K::kBind, 2, "bob", false, false, true, true, -1},
      {{{"slot", "7"}}, true, K::kBind, 7, "", false, false, false, true, -1},
      {{{"slot", "3"}, {"audio", "0"}}, true, K::kAudio, 3, "", false, false, false, false, -1},
      {{{"slot", "4"}, {"active", "1"}, {"partner", "5"}}, true, K::kVideo, 4, "", false, false, false, true, 5},
      {{{"slot", "4"}, {"active", "0"}}, true, K::kVideo, 4, "", false, false, false, false, -1},
      {{{"slot", "4"}, {"active", "1"}, {"partner", "4"}}, false, K::kVideo, 0, "", false, false, false, true, -1},
      {{{"slot", "34"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "-1"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "x"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"stream", "a"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"active", "2"}}, false, K::kVideo, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"stream", "a/b"}}, false, K::kBind, 0, "", false, false, false, true, -1},
      {{{"slot", "1"}, {"stream", "a"}, {"stream_type", "tiny"}}, false, K::kBind, 0, "", false, false, false, true, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string problem;
    const auto request = media::ParseSlotRequest(c.query, media::kMaxSlots, &problem);
    ASSERT_EQ(request.has_value(), c.ok) << "row " << i << ": " << problem;
    if (!request) {
      EXPECT_FALSE(problem.empty()) << "row " << i;
      continue;
    }
    EXPECT_EQ(request->kind, c.kind) << "row " << i;
    EXPECT_EQ(request->slot, c.slot) << "row " << i;
    EXPECT_EQ(request->stream, c.stream) << "row " << i;
    EXPECT_EQ(request->lowStream, c.low) << "row " << i;
    EXPECT_EQ(request->paused, c.paused) << "row " << i;
    EXPECT_EQ(request->audioOff, c.audioOff) << "row " << i;
    EXPECT_EQ(request->on, c.on) << "row " << i;
    EXPECT_EQ(request->partner, c.partner) << "row " << i;
  }
}

// Which target each request path names.
TEST(MediaSlotRequestTest, PathsNameTheirTargets) {
  using K = media::MediaTarget::Kind;
  struct Case {
    std::string target;
    K kind;
    std::string stream;
    bool session;
    bool api;
  };
  const std::vector<Case> cases{
      {"/whip/live/cam1", K::kPublish, "cam1", false, false},
      {"/whep/live/cam1", K::kPlay, "cam1", false, false},
      {"/whep/live/cam1/", K::kPlay, "cam1", false, false},
      {"/whep/live/session?session=1", K::kPlay, "session", true, false},
      {"/whep/live/cam1?session=1", K::kPlay, "cam1", true, false},
      {"/index/api/whip?app=live&stream=s", K::kPublish, "s", false, true},
      {"/index/api/whep?app=live&stream=s&session=1", K::kPlay, "s", true, true},
      {"/whep/resource/0a1b", K::kResource, "", false, false},
      {"/whep/resource/../x", K::kNone, "", false, false},
      {"/whip/live", K::kNone, "", false, false},
      {"/streams", K::kStreams, "", false, false},
  };
  for (const auto& c : cases) {
    internal::HttpRequest request;
    request.target = c.target;
    const auto q = c.target.find('?');
    request.path = c.target.substr(0, q);
    request.query = q == std::string::npos ? "" : c.target.substr(q + 1);
    const media::MediaTarget target = media::ReadMediaTarget(request);
    EXPECT_EQ(target.kind, c.kind) << c.target;
    if (c.kind == K::kPublish || c.kind == K::kPlay) {
      EXPECT_EQ(target.stream, c.stream) << c.target;
      EXPECT_EQ(target.session, c.session) << c.target;
      EXPECT_EQ(target.apiForm, c.api) << c.target;
    }
  }
}

// A session whose slot was bound, before it was negotiated, to a stream in a
// codec its next offer does not carry: the slot is answered in a codec the
// offer has and stays empty, the renegotiation and the session's other slots
// go on, and later offers are answered too.
TEST_F(MediaServerTest, PendingBindInACodecTheOfferLacksLeavesTheSlotEmpty) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  internal::RtcStack vp8Stack;
  ASSERT_TRUE(BuildStackWithVideo(vp8Stack, "vp8", {"VP8"}));
  auto alice = PublisherOn(vp8Stack, server.port(), "alice", kAlice);
  auto bob = publisher(server.port(), "bob", {kBob});

  auto session = player(server.port(), "/whep/live/session?session=1", 1);  // H.264 only
  EXPECT_EQ(session->slotRequest(server.port(), "slot=0&stream=bob").status, 200);
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=alice").status, 202);
  session->addReceiveSlots(1);
  const RawAnswer renegotiated = session->renegotiate(server.port());
  ASSERT_EQ(renegotiated.status, 200) << renegotiated.body << server.log();
  ASSERT_TRUE(MoreCodedFrames(session->slot(0), 30)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(0).lastColour(), kBob));
  EXPECT_EQ(session->slot(1).codedFrames(), 0) << "alice's VP8 went out on an H.264 slot";

  const RawAnswer refused = session->slotRequest(server.port(), "slot=1&stream=alice");
  EXPECT_EQ(refused.status, 415) << refused.head;
  EXPECT_EQ(session->slotRequest(server.port(), "slot=1&stream=bob").status, 200);
  ASSERT_TRUE(MoreCodedFrames(session->slot(1), 20)) << server.log();
  EXPECT_TRUE(SameColour(session->slot(1).lastColour(), kBob));
  session->addReceiveSlots(1);
  EXPECT_EQ(session->renegotiate(server.port()).status, 200) << "the session takes further offers";
}

// An offer from a foreign publisher that spells its video codec in lower or
// mixed case: encoding names are case-insensitive, and the stream is listed
// under the server's spelling.
TEST_F(MediaServerTest, OfferedCodecNamesMatchWhateverTheirCase) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  const auto offer = [](const std::string& rtpmap, const std::string& fmtp) {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += std::string(i == 0 ? "" : ":") + "AB";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=msid-semantic: WMS s\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qx7k\r\na=ice-pwd:u5d2Wm0zY1Hc8Jq4Lr6Tp9Vb\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint +
           "\r\na=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 " + rtpmap + "\r\n" + fmtp +
           "a=ssrc:1111 cname:foreign\r\na=ssrc:1111 msid:s v\r\n";
  };
  const std::string h264Fmtp = "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  struct Case {
    std::string stream;
    std::string rtpmap;
    std::string fmtp;
    int status;
    std::string codec;
  };
  const Case cases[] = {
      {"upper", "H264/90000", h264Fmtp, 201, "H264"},
      {"lower", "h264/90000", h264Fmtp, 201, "H264"},
      {"mixed", "Vp8/90000", "", 201, "VP8"},
      {"unknown", "theora/90000", "", 415, ""},
  };
  for (const Case& c : cases) {
    const RawAnswer answer =
        HttpCall(server.port(), "POST", "/whip/live/" + c.stream, "application/sdp", offer(c.rtpmap, c.fmtp),
                 "Authorization: Bearer " + MediaServer::token(c.stream) + "\r\n");
    EXPECT_EQ(answer.status, c.status) << c.rtpmap << ": " << answer.head << answer.body;
    if (c.status != 201) continue;
    std::string listed;
    const nlohmann::json described = server.streams();
    for (const auto& stream : described["streams"]) {
      if (stream.value("stream", "") == c.stream) listed = stream.value("codec", "");
    }
    EXPECT_EQ(listed, c.codec) << c.rtpmap << " " << described.dump();
  }
}

// An offerer may leave the DTLS role to the server (a=setup:actpass, what
// browsers send) or take one itself (RFC 8842): the server answers with the
// other role. A session's re-offer that would turn its running association
// round, or holdconn, is refused with the reason, and the session goes on
// (ReOfferOfASession).
TEST_F(MediaServerTest, OffersTakeEitherDtlsRoleUnlessItTurnsTheSessionsRound) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  struct Case {
    std::string setup;
    int firstOffer;
    int reOffer;
  };
  const Case cases[] = {
      {"actpass", 201, 200},
      {"passive", 201, 200},  // the server answers active, as it plays in the session
      {"active", 201, 400},   // a new association may take it; the session's would turn round
      {"holdconn", 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    const auto withSetup = [&](const std::string& sdp) {
      return absl::StrReplaceAll(sdp, {{"a=setup:actpass", "a=setup:" + c.setup}});
    };
    MediaTestPeer bob(stack_);
    bob.addPatternTrack(kBob);
    const RawAnswer published =
        HttpCall(server.port(), "POST", "/whip/live/bob-" + c.setup, "application/sdp", withSetup(bob.offer()),
                 "Authorization: Bearer " + MediaServer::token() + "\r\n");
    EXPECT_EQ(published.status, c.firstOffer) << published.head << published.body;
    if (published.status == 201) {
      EXPECT_TRUE(bob.applyAnswer(published.body));
    } else {
      EXPECT_NE(published.body.find("a=setup:actpass"), std::string::npos) << published.body;
    }

    const RawAnswer reOffered = ReOfferOfASession(server, "alice", withSetup, c.reOffer);
    if (reOffered.status != 200) {
      EXPECT_NE(reOffered.body.find("a=setup:" + c.setup), std::string::npos) << reOffered.body;
    }
  }
}

// The SDP text with `edit` applied to the m-section of `mid` only.
std::string EditMediaSection(const std::string& sdp, const std::string& mid,
                             const std::function<std::string(const std::string&)>& edit) {
  std::string edited;
  size_t start = 0;
  while (start < sdp.size()) {
    const size_t next = sdp.find("\r\nm=", start);
    const size_t end = next == std::string::npos ? sdp.size() : next + 2;
    const std::string part = sdp.substr(start, end - start);
    edited += part.find("\r\na=mid:" + mid + "\r\n") != std::string::npos ? edit(part) : part;
    start = end;
  }
  return edited;
}

// A session's re-offer that cannot be answered gets an error status and
// leaves the session as it was (ReOfferOfASession); before, an m-section
// without a codec to send, or a BUNDLE group libwebrtc refuses once the offer
// is being applied, failed inside libwebrtc and no later offer of the session
// was answered. A first offer with such a BUNDLE group is refused as well.
TEST_F(MediaServerTest, FailedRenegotiationLeavesTheSessionAsItWas) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto alice = publisher(server.port(), "alice", {kAlice});
  using Edit = std::function<std::string(const std::string&)>;
  const auto replace = [](std::string from, std::string to) -> Edit {
    return [=](const std::string& text) { return absl::StrReplaceAll(text, {{from, to}}); };
  };
  // Port 0 in the m-line: the m-section rejected.
  const Edit reject = [](const std::string& section) {
    const size_t port = section.find(' ') + 1;
    return section.substr(0, port) + "0" + section.substr(section.find(' ', port));
  };
  struct Case {
    std::string name;
    std::string mid;  // the m-section edited (1 the bound slot's video, 3 the added one's); empty: the whole offer
    Edit edit;
    int status;
    std::string reason;       // in the refusal's body
    bool firstOffer = false;  // a session's first offer (mids 0 and 1) is answered the same way
  };
  const Case cases[] = {
      {"the bound slot's codec dropped", "1", replace("H264/90000", "H263/90000"), 400, "H264"},
      {"the added slot in no codec the server sends", "3", replace("H264/90000", "H263/90000"), 400, "H264"},
      {"an unparsable codec line", "3", replace("a=rtpmap:", "a=rtpmap:x"), 400, ""},
      {"a BUNDLE group naming a mid no m-section has", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 7"), 400,
       "mid 7", true},
      {"a mid in two BUNDLE groups", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0\r\na=group:BUNDLE 1 0"), 400,
       "mid 0", true},
      {"a BUNDLE group whose first mid is rejected", "0", reject, 400, "mid 0"},
      {"the first mid of the session's BUNDLE group rejected, the group left out", "",
       [&](const std::string& sdp) {
         return EditMediaSection(absl::StrReplaceAll(sdp, {{"a=group:BUNDLE 0 1 2 3\r\n", ""}}), "0", reject);
       },
       400, "mid 0"},
      {"the session's BUNDLE group split", "", replace("a=group:BUNDLE 0 1 2 3", "a=group:BUNDLE 0 2\r\na=group:BUNDLE 1 3"),
       400, "mid 1"},
      // Taken as it is: the same mid twice in a group is read once.
      {"a mid listed twice in a BUNDLE group", "", replace("a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 1"), 200, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Edit edit = [&](const std::string& sdp) { return c.mid.empty() ? c.edit(sdp) : EditMediaSection(sdp, c.mid, c.edit); };
    if (c.firstOffer) {
      MediaTestPeer first(stack_);
      first.addReceiveSlots(1);
      const std::string original = first.offer();
      const std::string offer = edit(original);
      ASSERT_NE(offer, original);
      const RawAnswer answer = HttpCall(server.port(), "POST", "/whep/live/session?session=1", "application/sdp", offer);
      EXPECT_EQ(answer.status, c.status == 200 ? 201 : c.status) << answer.head << answer.body;
      EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
    }
    const RawAnswer reOffered = ReOfferOfASession(server, "alice", edit, c.status);
    EXPECT_NE(reOffered.body.find(c.reason), std::string::npos) << reOffered.body;
  }
}


}  // namespace
}  // namespace orvan::test
