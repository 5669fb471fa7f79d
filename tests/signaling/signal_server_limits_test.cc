// The signaling server (tools/orvan-signal) under hostile clients, as a real
// process on 127.0.0.1 with small limits: each attack must leave the server up,
// its memory under what the limits allow, the offender closed with the stated
// code, and a client in another room answered throughout.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/network_namespace.h"
#include "support/raw_http.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"
#include "support/ws_test_client.h"

namespace orvan::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kGroup = 1;
constexpr int kMesh = 2;
constexpr char kVhost[] = "vh";
constexpr int kClosePolicy = 1008;
constexpr int kCloseTryAgainLater = 1013;
constexpr long long kSendQueueBytes = 256 << 10;
constexpr long long kMaxDescriptorBytes = 64 << 10;
constexpr int kPerToken = 4;
constexpr int kJoinTimeoutSeconds = 2;
constexpr int kPerAddress = 48;
// A client that reads next to nothing: the kernel holds little for it.
constexpr int kTinyReceiveBuffer = 16 << 10;
// Allocator and bookkeeping beyond what the limits account for.
constexpr long kRssSlackKiB = 16 << 10;

SignalServerOptions SmallLimits() {
  SignalServerOptions options;
  options.verbose = false;
  options.idleTimeoutSeconds = 1;
  options.sendQueueBytes = kSendQueueBytes;
  options.maxDescriptorBytes = kMaxDescriptorBytes;
  options.pingIntervalSeconds = 1;
  options.deadTimeoutSeconds = 3;
  options.joinTimeoutSeconds = kJoinTimeoutSeconds;
  options.maxConnectionsPerToken = kPerToken;
  options.maxConnectionsPerAddress = kPerAddress;
  return options;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until the server logged `what` `count` more times than `before`.
bool LoggedMore(const SignalServerProcess& server, const std::string& what, size_t before, size_t count = 1) {
  return WaitUntil([&] { return Occurrences(server.logText(), what) >= before + count; }, std::chrono::seconds(20));
}

// A member speaking envelopes; messages other than the awaited type are skipped.
class Client {
 public:
  Client(const SignalServerProcess& server, std::string channel, std::string user, int receiveBuffer = 0)
      : server_(server), channel_(std::move(channel)), user_(std::move(user)), receiveBuffer_(receiveBuffer) {}

  bool open() {
    WsTestClient::Options options;
    options.authorization = "Bearer " + server_.mintToken(kVhost, channel_, user_);
    options.receiveBufferBytes = receiveBuffer_;
    return ws_.connect(server_.url(), options);
  }

  bool send(const std::string& type, json payload = json::object(), int callType = kMesh) {
    json envelope = {{"callType", callType}, {"channelName", channel_}, {"from", user_},
                     {"payload", std::move(payload)}, {"protocolVersion", 1}, {"seq", ++seq_},
                     {"timestamp", 0}, {"to", ""}, {"type", type}, {"vhost", kVhost}};
    return ws_.sendText(envelope.dump());
  }

  json next(const std::string& type, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      std::optional<std::string> text = ws_.receiveText(left);
      if (!text) break;
      json message = json::parse(*text, nullptr, false);
      if (message.is_object() && message["type"] == type) return message;
    }
    return json();
  }

  json join(int callType, json payload = json::object()) {
    send("JOIN", std::move(payload), callType);
    return next("JOIN_OK");
  }

  WsTestClient& ws() { return ws_; }

 private:
  const SignalServerProcess& server_;
  std::string channel_;
  std::string user_;
  int receiveBuffer_;
  WsTestClient ws_;
  int64_t seq_ = 0;
};

// A well-behaved client in a room of its own, pinging throughout an attack;
// also samples the server's memory.
class HealthyProbe {
 public:
  HealthyProbe(const SignalServerProcess& server, const std::string& channel)
      : server_(server), client_(server, channel, "healthy") {
    joined_ = client_.open() && !client_.join(kMesh).is_null();
    if (joined_) thread_ = std::thread([this] { run(); });
  }
  ~HealthyProbe() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  bool joined() const { return joined_; }
  int answered() const { return answered_; }
  int missed() const { return missed_; }
  double worstMs() const { return worstMs_; }
  long peakRssKiB() const { return peakRssKiB_; }

 private:
  void run() {
    // The last round starts after stop(): a short attack may be over before
    // this thread first runs, and the server must still answer after it.
    while (true) {
      const bool last = !running_;
      peakRssKiB_ = std::max(peakRssKiB_.load(), server_.rssKiB());
      auto sent = Clock::now();
      if (!client_.send("PING") || client_.next("PONG", 10000).is_null()) {
        ++missed_;
        return;
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (ms > worstMs_) worstMs_ = ms;
      ++answered_;
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const SignalServerProcess& server_;
  Client client_;
  bool joined_ = false;
  std::atomic<bool> running_{true};
  std::atomic<int> answered_{0};
  std::atomic<int> missed_{0};
  std::atomic<double> worstMs_{0};
  std::atomic<long> peakRssKiB_{0};
  std::thread thread_;
};

class SignalServerLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SignalServerProcess(ORVAN_SIGNAL_SERVER, SmallLimits()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->startError(); }

  static SignalServerProcess* server_;
};

SignalServerProcess* SignalServerLimitsTest::server_ = nullptr;

// ---- the attacks -------------------------------------------------------------

// Close codes the offenders saw after reading what was left for them.
using Attack = std::function<std::vector<int>(SignalServerProcess& server)>;

std::vector<int> DrainAll(std::vector<std::unique_ptr<Client>>& offenders) {
  std::vector<int> codes;
  for (auto& o : offenders) codes.push_back(o->ws().waitForClose(10000).code);
  return codes;
}

std::vector<int> RoomSyncFloodBesideLargeDescriptor(SignalServerProcess& server) {
  const size_t before = Occurrences(server.logText(), "send queue full");
  Client holder(server, "sync-flood", "holder");
  EXPECT_TRUE(holder.open());
  holder.join(kGroup, {{"roomSync", 2}});
  holder.send("CONTROL", {{"video", true}, {"videoSource", std::string(kMaxDescriptorBytes - 1024, 'v')}}, kGroup);
  EXPECT_FALSE(holder.next("MESSAGE_ACK").is_null());
  std::vector<std::unique_ptr<Client>> offenders;
  offenders.push_back(std::make_unique<Client>(server, "sync-flood", "flooder", kTinyReceiveBuffer));
  EXPECT_TRUE(offenders[0]->open());
  EXPECT_TRUE(offenders[0]->send("JOIN", {{"roomSync", 2}}, kGroup));
  for (int i = 0; i < 600 && offenders[0]->send("ROOM_SYNC", json::object(), kGroup); ++i) {
  }
  EXPECT_TRUE(LoggedMore(server, "send queue full", before));
  return DrainAll(offenders);
}

std::vector<int> BroadcastsToMembersThatNeverRead(SignalServerProcess& server) {
  const size_t before = Occurrences(server.logText(), "send queue full");
  std::vector<std::unique_ptr<Client>> offenders;
  for (int i = 0; i < 3; ++i) {
    offenders.push_back(std::make_unique<Client>(server, "broadcast", "sink" + std::to_string(i), kTinyReceiveBuffer));
    EXPECT_TRUE(offenders.back()->open());
    EXPECT_FALSE(offenders.back()->join(kMesh).is_null());
  }
  Client sender(server, "broadcast", "sender");
  EXPECT_TRUE(sender.open());
  EXPECT_FALSE(sender.join(kMesh).is_null());
  const std::string big(128 << 10, 'm');
  // 25 MiB for each sink unless the server stops queueing for it; the sinks
  // are drained as soon as all are closed.
  for (int i = 0; i < 200 && Occurrences(server.logText(), "send queue full") < before + offenders.size(); ++i) {
    if (!sender.send("MESSAGE", {{"message", big}}) || sender.next("MESSAGE_ACK").is_null()) break;
    // The sinks never read but still send (a pong now and then), so only
    // their full queues may close them: a silent sink would meet the dead
    // timeout first where relaying is slow (under ThreadSanitizer).
    for (auto& sink : offenders) sink->ws().sendFrame(WsTestClient::kPong, "");
  }
  EXPECT_TRUE(LoggedMore(server, "send queue full", before, offenders.size()));
  return DrainAll(offenders);
}

std::vector<int> PingFloodNeverRead(SignalServerProcess& server) {
  const size_t before = Occurrences(server.logText(), "send queue full");
  std::vector<std::unique_ptr<Client>> offenders;
  offenders.push_back(std::make_unique<Client>(server, "ping-flood", "pinger", kTinyReceiveBuffer));
  EXPECT_TRUE(offenders[0]->open());
  EXPECT_TRUE(offenders[0]->send("JOIN"));
  // About 40 MiB of PONGs unless the server stops queueing for it.
  for (int i = 0; i < 200000 && offenders[0]->send("PING"); ++i) {
    if (i % 2000 == 0 && Occurrences(server.logText(), "send queue full") > before) break;
  }
  EXPECT_TRUE(LoggedMore(server, "send queue full", before));
  return DrainAll(offenders);
}

// Handshakes on one token, then from many users of one address: beyond the
// limits each is refused with 429; the admitted ones never JOIN and are
// closed after the join timeout.
std::vector<int> SilentConnectionsOnOneToken(SignalServerProcess& server) {
  std::vector<std::unique_ptr<WsTestClient>> admitted;
  auto attempt = [&](const std::string& user, int* refused) {
    auto ws = std::make_unique<WsTestClient>();
    if (ws->connect(server.url(), server.mintToken(kVhost, "silent", user))) {
      admitted.push_back(std::move(ws));
    } else {
      EXPECT_EQ(ws->httpStatus(), 429) << ws->error();
      ++*refused;
    }
  };
  int refusedForToken = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 2000; ++i) attempt("same", &refusedForToken);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Admitted connections are closed after the join timeout, which frees their
  // places: a slow run may admit a few more.
  const size_t rounds = 1 + static_cast<size_t>(seconds / kJoinTimeoutSeconds);
  EXPECT_GE(admitted.size(), static_cast<size_t>(kPerToken));
  EXPECT_LE(admitted.size(), rounds * kPerToken);
  EXPECT_EQ(refusedForToken + admitted.size(), 2000u);
  int refusedForAddress = 0;
  const size_t before = admitted.size();
  const auto addressStart = Clock::now();
  for (int i = 0; i < 500; ++i) attempt("user" + std::to_string(i), &refusedForAddress);
  const double addressSeconds = std::chrono::duration<double>(Clock::now() - addressStart).count();
  // The probe and the connections above count against the address too.
  const size_t addressRounds = 2 + static_cast<size_t>(addressSeconds / kJoinTimeoutSeconds);
  EXPECT_GT(refusedForAddress, 0);
  EXPECT_LE(admitted.size() - before, addressRounds * kPerAddress);
  EXPECT_EQ(refusedForAddress + (admitted.size() - before), 500u);
  std::printf("[ limits   ] %zu of 2500 handshakes admitted, %d refused per token (in %.1f s), %d per address\n",
              admitted.size(), refusedForToken, seconds, refusedForAddress);
  std::vector<int> codes;
  for (auto& ws : admitted) codes.push_back(ws->waitForClose(10000).code);
  // The counts are released with the connections.
  WsTestClient again;
  EXPECT_TRUE(again.connect(server.url(), server.mintToken(kVhost, "silent", "same"))) << again.error();
  return codes;
}

// A member in a child process, stopped with SIGSTOP: the server's pings go
// unanswered, it is dropped as a closed socket would be, its seat is given up
// after the idle timeout and the others see it leave.
std::vector<int> FrozenClient(SignalServerProcess& server) {
  Client watcher(server, "frozen", "watcher");
  EXPECT_TRUE(watcher.open());
  EXPECT_FALSE(watcher.join(kMesh).is_null());
  // The child is forked from a process with threads: should it block on a
  // lock another thread held at the fork, it is killed and forked again.
  int report[2] = {-1, -1};
  pid_t child = -1;
  bool childJoined = false;
  for (int attempt = 0; attempt < 3 && !childJoined; ++attempt) {
    if (child > 0) {
      close(report[0]);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(pipe(report), 0);
    child = fork();
    if (child == 0) {
      close(report[0]);
      Client ice(server, "frozen", "ice");
      if (!ice.open() || ice.join(kMesh).is_null()) _exit(1);
      char joined = 'j';
      if (write(report[1], &joined, 1) != 1) _exit(1);
      int code = ice.ws().waitForClose(120000).code;
      if (write(report[1], &code, sizeof code) != sizeof code) _exit(1);
      _exit(0);
    }
    close(report[1]);
    char joined = 0;
    pollfd ready{report[0], POLLIN, 0};
    childJoined = poll(&ready, 1, 20000) == 1 && read(report[0], &joined, 1) == 1 && joined == 'j';
  }
  EXPECT_TRUE(childJoined);
  kill(child, SIGSTOP);
  const auto stoppedAt = Clock::now();
  json leave = watcher.next("LEAVE", 20000);
  double seconds = std::chrono::duration<double>(Clock::now() - stoppedAt).count();
  EXPECT_EQ(leave["from"], "ice");
  EXPECT_EQ(leave["payload"]["reason"], "TIMEOUT");
  std::printf("[ frozen   ] seat of the stopped client given up after %.1f s\n", seconds);
  EXPECT_EQ(server.listRooms().body.find("\"ice\""), std::string::npos);
  kill(child, SIGCONT);
  int code = 0;
  pollfd p{report[0], POLLIN, 0};
  if (poll(&p, 1, 10000) == 1 && read(report[0], &code, sizeof code) != sizeof code) code = -1;
  close(report[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return {code};
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// HTTP statuses of deeply nested bodies on the admin interface.
std::vector<int> DeepJsonOnAdmin(SignalServerProcess& server) {
  const std::string deep = Nested(100000);
  return {
      server.adminRequest("POST", "/send", deep).status,
      server.adminRequest("POST", "/send", R"({"vhost":"vh","channel":"c","type":"ADMIN_CONTROL","payload":{"a":)" +
                                               deep + "}}").status,
      server.adminRequest("POST", "/inject", R"({"vhost":"vh","channel":"c","user":"u","type":"MESSAGE",)"
                                             R"("from":"x","payload":{"a":)" + deep + "}}").status,
  };
}

struct AttackCase {
  const char* name;
  Attack attack;
  int expectedCode;  // close code of each offender, or the admin's HTTP status
  // What the limits let the server hold for the offenders: per queue the cap
  // plus the one message that may overshoot it; per connection its buffers.
  long long heldBytes;
};

TEST_F(SignalServerLimitsTest, AttacksAreBoundedAndOthersStayAnswered) {
  const long long snapshot = kMaxDescriptorBytes + 4096;
  const AttackCase cases[] = {
      {"ROOM_SYNC flood beside a large videoSource", RoomSyncFloodBesideLargeDescriptor, kCloseTryAgainLater,
       kSendQueueBytes + snapshot},
      {"broadcasts to members that never read", BroadcastsToMembersThatNeverRead, kCloseTryAgainLater,
       3 * (kSendQueueBytes + (128 << 10) + 1024)},
      {"PING flood never read", PingFloodNeverRead, kCloseTryAgainLater, kSendQueueBytes + 1024},
      {"silent connections on one token and one address", SilentConnectionsOnOneToken, kClosePolicy,
       kPerAddress * (64 << 10)},
      {"frozen client", FrozenClient, kClosePolicy, 0},
      {"deep JSON on admin /send and /inject", DeepJsonOnAdmin, 400, 0},
  };
  int index = 0;
  for (const AttackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long baseline = server_->rssKiB();
    HealthyProbe probe(*server_, "healthy" + std::to_string(index++));
    ASSERT_TRUE(probe.joined());
    std::vector<int> codes = c.attack(*server_);
    probe.stop();

    EXPECT_TRUE(WaitUntil([] { return server_->started() && server_->rssKiB() > 0; }));
    EXPECT_FALSE(codes.empty());
    for (int code : codes) EXPECT_EQ(code, c.expectedCode);
    const long bound = baseline + static_cast<long>(c.heldBytes / 1024) + kRssSlackKiB;
    const long peak = std::max(probe.peakRssKiB(), server_->rssKiB());
    if (kResidentSizeIsMeaningful) EXPECT_LT(peak, bound);
    EXPECT_EQ(probe.missed(), 0);
    EXPECT_GT(probe.answered(), 0);
    std::printf("[ attack   ] %-50s RSS %ld -> %ld KiB (bound %ld), healthy client: %d answers, worst %.1f ms\n",
                c.name, baseline, peak, bound, probe.answered(), probe.worstMs());
  }
}

TEST_F(SignalServerLimitsTest, OverlongDescriptorsAreRefused) {
  Client member(*server_, "descriptors", "m");
  ASSERT_TRUE(member.open());
  ASSERT_FALSE(member.join(kGroup, {{"roomSync", 2}}).is_null());
  const std::string overlong(kMaxDescriptorBytes + 1, 'x');
  const struct {
    const char* type;
    json payload;
  } cases[] = {
      {"CONTROL", {{"video", true}, {"videoSource", overlong}}},
      {"CONTROL", {{"video", false}, {"videoOffReason", overlong}}},
      {"ADMIN_ACK", {{"commandId", overlong}, {"result", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.begin().key());
    member.send(c.type, c.payload, kGroup);
    json error = member.next("ERROR");
    EXPECT_EQ(error["payload"]["code"], "bad_request");
  }
  // Nothing of it was stored: the snapshot shows no source.
  member.send("ROOM_SYNC", json::object(), kGroup);
  json snapshot = member.next("ROOM_SNAPSHOT");
  ASSERT_EQ(snapshot["payload"]["participants"].size(), 1u);
  EXPECT_FALSE(snapshot["payload"]["participants"][0].contains("videoSource"));
}

// Descriptor texts and snapshots are cached: every change must show in the
// next answer that carries them.
TEST_F(SignalServerLimitsTest, CachedAnswersFollowEveryChange) {
  auto sourceOf = [](const json& participants, const std::string& user) {
    for (const auto& p : participants) {
      if (p["userId"] == user) return p.value("videoSource", std::string("-"));
    }
    return std::string("absent");
  };
  Client alice(*server_, "cached", "alice");
  Client bob(*server_, "cached", "bob");
  ASSERT_TRUE(alice.open() && bob.open());
  ASSERT_FALSE(alice.join(kGroup, {{"roomSync", 2}}).is_null());
  alice.send("CONTROL", {{"video", true}, {"videoSource", "cam"}}, kGroup);
  ASSERT_FALSE(alice.next("MESSAGE_ACK").is_null());
  EXPECT_EQ(sourceOf(bob.join(kGroup, {{"roomSync", 2}})["payload"]["participants"], "alice"), "cam");

  bob.send("ROOM_SYNC", json::object(), kGroup);
  EXPECT_EQ(sourceOf(bob.next("ROOM_SNAPSHOT")["payload"]["participants"], "alice"), "cam");
  alice.send("CONTROL", {{"video", true}, {"videoSource", "screen"}}, kGroup);
  ASSERT_FALSE(alice.next("MESSAGE_ACK").is_null());
  bob.send("ROOM_SYNC", json::object(), kGroup);
  EXPECT_EQ(sourceOf(bob.next("ROOM_SNAPSHOT")["payload"]["participants"], "alice"), "screen");

  const char* sources[] = {"window", "tab"};
  for (const char* source : sources) {
    alice.send("CONTROL", {{"video", true}, {"videoSource", source}}, kGroup);
    ASSERT_FALSE(alice.next("MESSAGE_ACK").is_null());
    Client legacy(*server_, "cached", std::string("legacy-") + source);
    ASSERT_TRUE(legacy.open());
    EXPECT_EQ(sourceOf(legacy.join(kGroup)["payload"]["participants"], "alice"), source);
  }

  // A MESH descriptor names the connection, which changes on a rejoin.
  Client x(*server_, "cached-mesh", "x");
  ASSERT_TRUE(x.open());
  ASSERT_FALSE(x.join(kMesh).is_null());
  Client y(*server_, "cached-mesh", "y");
  ASSERT_TRUE(y.open());
  ASSERT_FALSE(y.join(kMesh).is_null());
  Client again(*server_, "cached-mesh", "x");
  ASSERT_TRUE(again.open());
  std::string rejoined = again.join(kMesh)["payload"]["connectionId"];
  Client z(*server_, "cached-mesh", "z");
  ASSERT_TRUE(z.open());
  json participants = z.join(kMesh)["payload"]["participants"];
  bool found = false;
  for (const auto& p : participants) {
    if (p["userId"] == "x") {
      found = true;
      EXPECT_EQ(p["connectionId"], rejoined);
    }
  }
  EXPECT_TRUE(found);
}

// Descriptors run out: accepting pauses (one log line) instead of spinning,
// connected clients are still served, and accepting resumes once descriptors
// are free again.
TEST(SignalServerDescriptorsTest, ExhaustionPausesAcceptingWithoutSpinning) {
  SignalServerOptions options = SmallLimits();
  // The admitted connections keep their descriptors: they neither join nor
  // answer pings, and a slow machine takes longer than 3 s to measure.
  options.joinTimeoutSeconds = 0;
  options.deadTimeoutSeconds = 60;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  HealthyProbe probe(server, "healthy");
  ASSERT_TRUE(probe.joined());
  size_t open = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(server.pid()) + "/fd").c_str())) {
    while (readdir(dir)) ++open;
    closedir(dir);
  }
  ASSERT_GT(open, 2u);
  // "." and ".." were counted: two descriptors to spare.
  ASSERT_TRUE(server.limitDescriptors(static_cast<long>(open)));

  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 6; ++i) {
    auto ws = std::make_unique<WsTestClient>();
    WsTestClient::Options options;
    options.authorization = "Bearer " + server.mintToken(kVhost, "fd", "u" + std::to_string(i));
    options.timeoutMs = 300;
    ws->connect(server.url(), options);
    clients.push_back(std::move(ws));
  }
  ASSERT_TRUE(WaitUntil([&] { return server.logText().find("accept failed") != std::string::npos; }));
  const double cpuBefore = server.cpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = server.cpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ fds      ] %.3f s of processor time in %.1f s without descriptors\n", cpu, wall);
  EXPECT_LT(cpu, 0.25 * wall);
  EXPECT_EQ(Occurrences(server.logText(), "accept failed"), 1u) << server.logText();

  ASSERT_TRUE(server.limitDescriptors(4096));
  clients.clear();
  WsTestClient later;
  EXPECT_TRUE(WaitUntil([&] { return later.connect(server.url(), server.mintToken(kVhost, "fd", "later")); },
                        std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return server.logText().find("accepting connections again") != std::string::npos; }));
  probe.stop();
  EXPECT_EQ(probe.missed(), 0);
  std::printf("[ fds      ] healthy client: %d answers, worst %.1f ms\n", probe.answered(), probe.worstMs());
}

// The per-address bound counts one host's whole IPv6 /64 as one source:
// handshakes from several of its addresses share the bound, another /64 has
// its own. Real connections from addresses added to lo in a namespace of the
// test's own.
TEST(SignalServerSourcesTest, HandshakesFromOneIpv6Slash64CountAsOneSource) {
  std::string why;
  if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(AddLoopbackAddresses({"fd00:1::2/64", "fd00:1::3/64", "fd00:1::4/64", "fd00:2::2/64"}, &why)) << why;
  SignalServerOptions options = SmallLimits();
  options.listenAddress = "[::1]";
  options.maxConnectionsPerAddress = 4;
  options.joinTimeoutSeconds = 0;  // admitted connections stay without joining
  options.deadTimeoutSeconds = 60;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  int users = 0;
  std::vector<int> held;
  // The handshake's status from `from`; its connection is kept open.
  auto handshake = [&](const std::string& from) {
    const int fd = ConnectFrom(from, server.port());
    if (fd < 0) return -1;
    held.push_back(fd);
    const std::string token = server.mintToken(kVhost, "v6", "u" + std::to_string(++users));
    SendAll(fd, "GET /ws/signaling HTTP/1.1\r\nHost: [::1]\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Authorization: Bearer " + token + "\r\n\r\n");
    std::string head;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
  };
  for (const char* from : {"fd00:1::2", "fd00:1::3"}) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(handshake(from), 101) << from;
  }
  EXPECT_EQ(handshake("fd00:1::4"), 429) << "a third address of the same /64 was admitted";
  EXPECT_EQ(handshake("fd00:2::2"), 101);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace orvan::test
