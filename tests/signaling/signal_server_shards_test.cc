// The signaling server over several I/O threads: every room served on its
// home thread, limits and the admin interface over all of them, one busy room
// not holding up another thread's clients, and a clean shutdown.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signal_peer.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"
#include "support/ws_test_client.h"

namespace orvan::test {
namespace {

using nlohmann::json;
using signal_peer::kMesh;
using signal_peer::kOneToOne;
using signal_peer::kVhost;
using signal_peer::Peer;
using Clock = std::chrono::steady_clock;

constexpr int kShards = 4;

// The shard that serves a connection: its number is the id's remainder.
uint64_t ShardOf(const json& joinOk, int shards) {
  const std::string id = joinOk["payload"]["connectionId"].get<std::string>();  // "c<number>"
  return std::stoull(id.substr(1)) % static_cast<uint64_t>(shards);
}

SignalServerOptions Sharded(int ioThreads) {
  SignalServerOptions options;
  options.ioThreads = ioThreads;
  options.verbose = false;
  return options;
}

std::unique_ptr<Peer> Joined(const SignalServerProcess& server, const std::string& channel, const std::string& user,
                             int callType, json* joinOk = nullptr) {
  auto peer = std::make_unique<Peer>(server, channel, user);
  EXPECT_TRUE(peer->open()) << peer->ws().error();
  json ok = peer->join(callType);
  EXPECT_EQ(ok["type"], "JOIN_OK") << channel << "/" << user;
  if (joinOk) *joinOk = ok;
  return peer;
}

// alice and bob joined to each of `count` rooms named `prefix` and a number,
// with the shards serving each pair.
struct RoomPairs {
  std::vector<std::unique_ptr<Peer>> alices;
  std::vector<std::unique_ptr<Peer>> bobs;
  std::vector<std::pair<uint64_t, uint64_t>> shards;
};

RoomPairs JoinPairs(const SignalServerProcess& server, const std::string& prefix, int count, int callType) {
  RoomPairs pairs;
  for (int i = 0; i < count; ++i) {
    const std::string channel = prefix + std::to_string(i);
    json aliceOk;
    json bobOk;
    pairs.alices.push_back(Joined(server, channel, "alice", callType, &aliceOk));
    pairs.bobs.push_back(Joined(server, channel, "bob", callType, &bobOk));
    pairs.shards.emplace_back(ShardOf(aliceOk, kShards), ShardOf(bobOk, kShards));
  }
  return pairs;
}

TEST(SignalServerShards, RoomsOnEveryShardAreIsolatedReachableAndListedTogether) {
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, Sharded(kShards));
  ASSERT_TRUE(server.started()) << server.startError();
  EXPECT_TRUE(WaitUntil([&] { return server.logText().find("4 I/O threads") != std::string::npos; }))
      << server.logText();
  constexpr int kRooms = 12;
  RoomPairs pairs = JoinPairs(server, "room", kRooms, kOneToOne);
  auto& alices = pairs.alices;
  auto& bobs = pairs.bobs;
  std::set<uint64_t> shardsUsed;
  for (const auto& [aliceShard, bobShard] : pairs.shards) {
    EXPECT_EQ(aliceShard, bobShard) << "a room lives on one shard";
    shardsUsed.insert(aliceShard);
  }
  EXPECT_GT(shardsUsed.size(), 1u) << "twelve rooms all on one of four shards";

  for (int i = 0; i < kRooms; ++i) alices[i]->send("MESSAGE", {{"room", i}});
  for (int i = 0; i < kRooms; ++i) {
    json got = bobs[i]->next("MESSAGE");
    EXPECT_EQ(got["from"], "alice");
    EXPECT_EQ(got["payload"]["room"], i);
    EXPECT_TRUE(bobs[i]->nothingOf("MESSAGE")) << "room " << i << " got another room's message";
  }

  // The admin lists merge every shard, in order; requests aimed at a room reach its shard.
  json rooms = json::parse(server.listRooms().body)["rooms"];
  ASSERT_EQ(rooms.size(), static_cast<size_t>(kRooms));
  EXPECT_TRUE(std::is_sorted(rooms.begin(), rooms.end(),
                             [](const json& a, const json& b) { return a["channel"] < b["channel"]; }));
  for (const json& room : rooms) EXPECT_EQ(room["members"].size(), 2u) << room["channel"];
  json connections = json::parse(server.listConnections().body)["connections"];
  ASSERT_EQ(connections.size(), static_cast<size_t>(2 * kRooms));
  std::set<uint64_t> ids;
  for (const json& c : connections) ids.insert(c["id"].get<uint64_t>());
  EXPECT_EQ(ids.size(), connections.size());
  EXPECT_TRUE(std::is_sorted(connections.begin(), connections.end(),
                             [](const json& a, const json& b) { return a["id"] < b["id"]; }));
  for (int i = 0; i < kRooms; ++i) {
    const std::string channel = "room" + std::to_string(i);
    AdminResult sent = server.sendServerMessage(kVhost, channel, "bob", "ADMIN_CONTROL", R"({"commandId":"x"})");
    EXPECT_EQ(json::parse(sent.body)["delivered"], 1) << channel;
    EXPECT_EQ(bobs[i]->next("ADMIN_CONTROL")["payload"]["commandId"], "x");
  }
  AdminResult closed = server.closeUser(kVhost, "room3", "alice", 4403);
  EXPECT_EQ(json::parse(closed.body)["closed"], 1);
  EXPECT_EQ(alices[3]->ws().waitForClose().code, 4403);
}

TEST(SignalServerShards, ConnectionLimitsCountOverEveryShard) {
  SignalServerOptions options = Sharded(kShards);
  options.maxConnectionsPerToken = 2;
  options.maxConnectionsPerAddress = 6;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  std::vector<std::unique_ptr<WsTestClient>> admitted;
  auto connect = [&](const std::string& channel, const std::string& user) {
    auto ws = std::make_unique<WsTestClient>();
    const bool ok = ws->connect(server.url(), server.mintToken(kVhost, channel, user));
    if (ok) admitted.push_back(std::move(ws));
    return ok ? 101 : ws->httpStatus();
  };
  EXPECT_EQ(connect("limits", "same"), 101);
  EXPECT_EQ(connect("limits", "same"), 101);
  EXPECT_EQ(connect("limits", "same"), 429) << "third connection of one token";
  // Four more rooms, spread over the shards, fill the address's six.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(connect("spread" + std::to_string(i), "u"), 101) << i;
  EXPECT_EQ(connect("spread9", "u"), 429) << "seventh connection from one address";
  EXPECT_TRUE(server.logText().find("refused (429)") != std::string::npos);

  // A closed connection frees its place, whichever shard served it.
  admitted.front()->close();
  EXPECT_TRUE(WaitUntil([&] { return connect("spread9", "u") == 101; }));
}

// A room flooding one thread while a client of another room pings; the
// client's worst round trip is reported (no timing is asserted).
TEST(SignalServerShards, BusyRoomDoesNotStallAnotherShardsClient) {
  constexpr int kMembers = 4;
  constexpr int kMessages = 1500;
  const std::string blob(16 << 10, 'x');
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " I/O threads");
    SignalServerProcess server(ORVAN_SIGNAL_SERVER, Sharded(threads));
    ASSERT_TRUE(server.started()) << server.startError();
    json senderOk;
    std::vector<std::unique_ptr<Peer>> busy;
    busy.push_back(Joined(server, "busy", "sender", kMesh, &senderOk));
    for (int i = 1; i < kMembers; ++i) busy.push_back(Joined(server, "busy", "reader" + std::to_string(i), kMesh));
    std::unique_ptr<Peer> healthy;
    for (int i = 0; i < 40 && !healthy; ++i) {
      json ok;
      auto candidate = Joined(server, "calm" + std::to_string(i), "probe", kOneToOne, &ok);
      if (threads == 1 || ShardOf(ok, threads) != ShardOf(senderOk, threads)) healthy = std::move(candidate);
    }
    ASSERT_TRUE(healthy) << "no room found on another shard";

    std::atomic<int> delivered{0};
    std::vector<std::thread> readers;
    for (int i = 1; i < kMembers; ++i) {
      readers.emplace_back([&, reader = busy[i].get()] {
        for (int n = 0; n < kMessages && !reader->next("MESSAGE", 20000).is_null(); ++n) ++delivered;
      });
    }
    std::atomic<bool> flooding{true};
    std::thread sender([&] {
      for (int n = 0; n < kMessages; ++n) busy[0]->send("MESSAGE", {{"blob", blob}}, "", kMesh);
      flooding = false;
    });
    std::vector<double> roundTripsMs;
    while (flooding || roundTripsMs.size() < 20) {
      const auto sent = Clock::now();
      int64_t seq = healthy->send("PING");
      json pong = healthy->next("PONG", 10000);
      if (pong["seq"] != seq) {
        ADD_FAILURE() << "the healthy client got no answer";
        break;
      }
      roundTripsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    sender.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(delivered, (kMembers - 1) * kMessages);
    std::sort(roundTripsMs.begin(), roundTripsMs.end());
    std::cout << "[ latency  ] " << threads << " I/O thread(s): healthy client's PING round trip over "
              << roundTripsMs.size() << " pings during the flood: median "
              << roundTripsMs[roundTripsMs.size() / 2] << " ms, worst " << roundTripsMs.back() << " ms\n";
  }
}

// wss:// connections cannot be routed before TLS: the threads take them in
// turn, so a room's members are served on different threads while the room
// lives on its home. Relays, joins, leaves, admin requests and the shutdown
// all cross between them.
TEST(SignalServerShards, WssRoomsSpanTheThreadsServingTheirMembers) {
  SignalServerOptions options = Sharded(kShards);
  options.tls = true;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  EXPECT_TRUE(WaitUntil([&] { return server.logText().find("4 I/O threads") != std::string::npos; }));
  constexpr int kRooms = 6;
  RoomPairs pairs = JoinPairs(server, "wss", kRooms, kMesh);
  auto& alices = pairs.alices;
  auto& bobs = pairs.bobs;
  int split = 0;
  for (int i = 0; i < kRooms; ++i) {
    if (pairs.shards[i].first != pairs.shards[i].second) ++split;
    EXPECT_EQ(alices[i]->next("JOIN")["from"], "bob") << i;
  }
  EXPECT_GT(split, 0) << "every room's members on one thread";

  for (int i = 0; i < kRooms; ++i) alices[i]->send("MESSAGE", {{"room", i}});
  for (int i = 0; i < kRooms; ++i) {
    json got = bobs[i]->next("MESSAGE");
    EXPECT_EQ(got["from"], "alice");
    EXPECT_EQ(got["payload"]["room"], i);
  }
  json rooms = json::parse(server.listRooms().body)["rooms"];
  ASSERT_EQ(rooms.size(), static_cast<size_t>(kRooms));
  for (const json& room : rooms) EXPECT_EQ(room["members"].size(), 2u) << room["channel"];

  AdminResult closed = server.closeUser(kVhost, "wss1", "bob", 4403);
  EXPECT_EQ(json::parse(closed.body)["closed"], 1);
  // A TLS client gone without finishing the TLS shutdown is noticed at the
  // latest when websocketpp's close handshake times out (5 s).
  EXPECT_EQ(bobs[1]->ws().waitForClose().code, 4403);
  EXPECT_EQ(alices[1]->next("LEAVE", 15000)["from"], "bob");
  bobs[2]->ws().close();
  EXPECT_EQ(alices[2]->next("LEAVE", 15000)["from"], "bob");

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  for (int i = 0; i < kRooms; ++i) {
    EXPECT_EQ(alices[i]->ws().waitForClose().code, 1001) << i;
    if (i != 1 && i != 2) EXPECT_EQ(bobs[i]->ws().waitForClose().code, 1001) << i;
  }
}

// A room's thread held busy (the /stall test fault) past the admin timeout:
// requests that need it get 503 instead of holding up the admin interface;
// other threads' rooms are answered meanwhile, and the late request still acts.
TEST(SignalServerShards, AdminRequestsToABusyThreadGet503AndOthersGoOn) {
  SignalServerOptions options = Sharded(kShards);
  options.adminTimeout = std::chrono::milliseconds(500);
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  json stuckOk;
  auto stuck = Joined(server, "stuck", "alice", kMesh, &stuckOk);
  std::unique_ptr<Peer> calm;
  std::string calmChannel;
  for (int i = 0; i < 40 && !calm; ++i) {
    json ok;
    auto candidate = Joined(server, "calm" + std::to_string(i), "bob", kMesh, &ok);
    if (ShardOf(ok, kShards) != ShardOf(stuckOk, kShards)) {
      calm = std::move(candidate);
      calmChannel = "calm" + std::to_string(i);
    }
  }
  ASSERT_TRUE(calm) << "no room found on another shard";
  auto post = [&](const std::string& path, json body) {
    body["vhost"] = kVhost;
    return server.adminRequest("POST", path, body.dump());
  };
  const json control = {{"type", "ADMIN_CONTROL"}, {"payload", {{"commandId", "late"}}}};

  // Far longer than the three timeouts below take, even on a loaded machine.
  EXPECT_EQ(post("/stall", {{"channel", "stuck"}, {"seconds", 6}}).status, 503);
  json toStuck = control;
  toStuck["channel"] = "stuck";
  toStuck["user"] = "alice";
  EXPECT_EQ(post("/send", toStuck).status, 503);
  EXPECT_EQ(server.listRooms().status, 503) << "one shard of the list is busy";
  json toCalm = control;
  toCalm["channel"] = calmChannel;
  toCalm["user"] = "bob";
  AdminResult sent = post("/send", toCalm);
  ASSERT_TRUE(sent.ok()) << sent.body;
  EXPECT_EQ(json::parse(sent.body)["delivered"], 1);
  EXPECT_FALSE(calm->next("ADMIN_CONTROL").is_null());
  EXPECT_EQ(server.adminRequest("GET", "/healthz").status, 200);

  EXPECT_TRUE(WaitUntil([&] { return server.listRooms().ok(); }, std::chrono::seconds(20)));
  EXPECT_EQ(stuck->next("ADMIN_CONTROL")["payload"]["commandId"], "late");
}

TEST(SignalServerShards, ShutdownClosesTheConnectionsOfEveryShard) {
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, Sharded(kShards));
  ASSERT_TRUE(server.started()) << server.startError();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(Joined(server, "bye" + std::to_string(i), "u", kMesh));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  for (auto& peer : peers) EXPECT_EQ(peer->ws().waitForClose().code, 1001);
  EXPECT_TRUE(WaitUntil([&] { return server.logText().find("orvan-signal: stopped") != std::string::npos; }))
      << server.logText();
}

}  // namespace
}  // namespace orvan::test
