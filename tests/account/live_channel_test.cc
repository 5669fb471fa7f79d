#include "account/vexi_account_live.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/vexi_account.h"
#include "account_responder.h"
#include "account_test_support.h"
#include "orvan/main_queue.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_until.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace kestov {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using orvan::test::TempDir;
using test::LiveResponder;

constexpr char kRefresh[] = "/vexi/v1/auth/refresh";

json Tokens(const std::string& access, const std::string& refresh) {
  return {{"accessToken", access}, {"refreshToken", refresh}, {"email", "me@example.com"}};
}

// Waits while pumping the main queue (this thread stands for the main thread).
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  return orvan::test::WaitUntil(
      [&] {
        orvan::MainQueue::runPending();
        return condition();
      },
      timeout);
}

// Lets the channel tick a good number of times without moving its clock.
void LetItTick() {
  for (int i = 0; i < 15; ++i) {
    orvan::MainQueue::runPending();
    std::this_thread::sleep_for(20ms);
  }
}

class LiveChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvan::MainQueue::runPending();  // this thread is the main thread from here on
    account.configure(server.baseUrl(), "vh", "dev1");
    server.acceptTokens({"A1"});
    ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1")));
  }

  std::unique_ptr<VexiAccountLive> makeLive() { return makeLive(account); }
  std::unique_ptr<VexiAccountLive> makeLive(VexiAccount& client) {
    LiveOptions options;
    options.now = [this] { return clock.load(); };
    options.tickInterval = 20ms;
    auto live = std::make_unique<VexiAccountLive>(client, options);
    live->addObserver({.onConnectionChanged = [this](bool open) { open ? ++opens : ++drops; }});
    return live;
  }

  // Waits until the channel has taken its `n`th drop (at the clock's time then).
  bool droppedTimes(int n) {
    return PumpUntil([&] { return drops >= n; });
  }

  int opens = 0;  // main queue
  int drops = 0;

  // Messages of one type the server received.
  std::vector<json> receivedOfType(const std::string& type) {
    std::vector<json> out;
    for (const std::string& text : server.received()) {
      json message = json::parse(text, nullptr, false);
      if (message.is_object() && message.value("type", "") == type) out.push_back(message);
    }
    return out;
  }

  std::atomic<double> clock{1000};
  TempDir dir;
  LiveResponder server;
  std::shared_ptr<AccountSessionStore> store = test::StoreIn(dir.path());
  VexiAccount account{store};
};

TEST_F(LiveChannelTest, AppReceivesTheDeviceListAndBecomesReady) {
  auto live = makeLive();
  std::vector<VexiAccountDevice> devices;
  live->addObserver({.onDevices = [&](const std::vector<VexiAccountDevice>& list) { devices = list; }});
  std::vector<bool> early;
  live->whenReadyWithin(100ms, [&](bool ready) { early.push_back(ready); });
  live->startApp();
  live->startHost("ignored", "second start", "");  // only the first start counts

  ASSERT_TRUE(PumpUntil([&] { return !receivedOfType("hello").empty(); }));
  EXPECT_EQ(receivedOfType("hello").front(), json({{"type", "hello"}, {"role", "app"}}));
  ASSERT_TRUE(PumpUntil([&] { return !early.empty(); }));
  EXPECT_EQ(early, std::vector<bool>{false});

  ASSERT_TRUE(server.send(R"({"type":"devices","devices":[{"deviceId":"a1","online":true},{"deviceId":""}]})"));
  ASSERT_TRUE(PumpUntil([&] { return devices.size() == 1; }));
  EXPECT_TRUE(devices[0].online);
  bool ready = false;
  live->whenReadyWithin(100ms, [&](bool r) { ready = r; });
  EXPECT_TRUE(ready);
  LetItTick();
  EXPECT_EQ(early.size(), 1u);  // the timed-out waiter is not called again
}

TEST_F(LiveChannelTest, HostAnnouncesItselfLearnsItsCodeAndAnswersTakeovers) {
  auto live = makeLive();
  LiveWelcome welcome;
  std::string takeover;
  live->addObserver({.onWelcome = [&](const LiveWelcome& w) { welcome = w; },
                     .onTakeover = [&](const std::string& reqId) { takeover = reqId; }});
  live->setControlled(true);
  const std::string key = orvan::wire::Ed25519GenerateKeyPem();
  live->startHost("inst1", "box", key);
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
  LetItTick();
  EXPECT_TRUE(receivedOfType("hello").empty());  // a host's hello answers the server's challenge
  ASSERT_TRUE(server.send(orvan::wire::LiveChallenge("nonce-1").dump()));
  ASSERT_TRUE(PumpUntil([&] { return !receivedOfType("hello").empty(); }));
  json hello = receivedOfType("hello").front();
  std::optional<orvan::wire::DeviceClaim> claim = orvan::wire::ReadDeviceClaim(hello);
  ASSERT_TRUE(claim.has_value()) << hello.dump();
  EXPECT_TRUE(orvan::wire::VerifyDeviceClaim("nonce-1", "inst1", *claim));
  EXPECT_EQ(claim->publicKey, orvan::wire::Ed25519PublicKeyOf(key));
  hello.erase(orvan::wire::kDeviceClaimKeyField);
  hello.erase(orvan::wire::kDeviceClaimSignatureField);
  EXPECT_EQ(hello, json({{"type", "hello"}, {"role", "host"}, {"installId", "inst1"}, {"name", "box"},
                         {"platform", "mac"}, {"version", ""}, {"controlled", true}}));
  // One hello per connection, whatever else the server sends.
  ASSERT_TRUE(server.send(orvan::wire::LiveChallenge("nonce-2").dump()));

  server.send(R"({"type":"welcome","deviceCode":"123456789","pairKey":"PK"})");
  ASSERT_TRUE(PumpUntil([&] { return welcome.deviceCode == "123456789"; }));
  EXPECT_FALSE(welcome.previewMissing);  // no "preview": not known to be missing
  EXPECT_EQ(account.pairKey().value, "PK");  // from memory: the server has no /me here

  live->setControlled(true);  // unchanged: nothing sent
  live->setControlled(false);
  server.send(R"({"type":"takeover","reqId":"r7"})");
  ASSERT_TRUE(PumpUntil([&] { return takeover == "r7"; }));
  live->sendReleased("r7");
  ASSERT_TRUE(PumpUntil([&] { return !receivedOfType("released").empty(); }));
  EXPECT_EQ(receivedOfType("state"), std::vector<json>{json({{"type", "state"}, {"controlled", false}})});
  EXPECT_EQ(receivedOfType("released").front(), json({{"type", "released"}, {"reqId", "r7"}}));
  EXPECT_EQ(receivedOfType("hello").size(), 1u);
}

TEST_F(LiveChannelTest, BackOffDoublesAndStartsAfreshAfterAStableConnection) {
  auto live = makeLive();
  live->startApp();
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
  // Up 10 s, then dropped by the server: retried after 1, 2, 4 s (+ < 0.5 s).
  clock = clock + 10;
  int opened = 1;
  for (double delay : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(server.close(1011));
    ASSERT_TRUE(droppedTimes(opened));
    const double droppedAt = clock;
    clock = droppedAt + delay - 0.1;
    LetItTick();
    EXPECT_EQ(server.openedConnections(), opened);
    clock = droppedAt + delay + 0.5;
    ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
    EXPECT_EQ(server.openedConnections(), ++opened);
  }
  // Up 31 s (pinged and answered meanwhile): back to 1 s.
  clock = clock + 20;
  ASSERT_TRUE(PumpUntil([&] { return !receivedOfType("ping").empty(); }));
  server.send(R"({"type":"pong"})");
  LetItTick();
  clock = clock + 11;
  ASSERT_TRUE(server.close(1001));
  ASSERT_TRUE(droppedTimes(opened));
  const double droppedAt = clock;
  clock = droppedAt + 0.9;
  LetItTick();
  EXPECT_EQ(server.openedConnections(), opened);
  clock = droppedAt + 1.5;
  ASSERT_TRUE(PumpUntil([&] { return server.openedConnections() == opened + 1; }));
}

TEST_F(LiveChannelTest, SilenceOfMoreThan45SecondsIsADrop) {
  auto live = makeLive();
  live->startApp();
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
  const double openedAt = clock;
  clock = openedAt + 45;
  LetItTick();
  EXPECT_EQ(server.openNow(), 1);
  clock = openedAt + 45.5;
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 0; }));
  clock = openedAt + 47;
  ASSERT_TRUE(PumpUntil([&] { return server.openedConnections() == 2; }));
}

TEST_F(LiveChannelTest, RejectedTokenIsRefreshedAndTheChannelReopensWithTheNewOne) {
  const std::vector<std::pair<const char*, std::function<void(LiveResponder&)>>> triggers = {
      {"401 on the upgrade", [](LiveResponder&) {}},
      {"close code 4401", [](LiveResponder& r) { r.close(4401); }},
      {"session_revoked", [](LiveResponder& r) { r.send(R"({"type":"session_revoked"})"); }},
      {"error vexi_token_invalid", [](LiveResponder& r) { r.send(R"({"type":"error","code":"vexi_token_invalid"})"); }},
  };
  int round = 0;
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    ++round;
    TempDir folder;
    LiveResponder responder;
    auto caseStore = test::StoreIn(folder.path());
    VexiAccount client(caseStore);
    client.configure(responder.baseUrl(), "vh", "dev1");
    ASSERT_TRUE(caseStore->adoptTokens(Tokens("A1", "R1")));
    responder.acceptTokens(round == 1 ? std::set<std::string>{"A2"} : std::set<std::string>{"A1", "A2"});
    responder.onJson("POST", kRefresh, 200, Tokens("A2", "R2").dump());
    drops = 0;
    auto live = makeLive(client);
    live->startApp();
    ASSERT_TRUE(PumpUntil([&] { return !responder.upgradeAuthorizations().empty(); }));
    if (round > 1) {
      ASSERT_TRUE(PumpUntil([&] { return responder.openNow() == 1; }));
      trigger(responder);
    }
    ASSERT_TRUE(droppedTimes(1));
    clock = clock + 1.1;  // one second, not the back-off
    ASSERT_TRUE(PumpUntil([&] { return responder.upgradeAuthorizations().size() == 2; }));
    EXPECT_EQ(responder.upgradeAuthorizations(), (std::vector<std::string>{"Bearer A1", "Bearer A2"}));
    EXPECT_EQ(responder.httpCount("POST", kRefresh), 1u);
    ASSERT_TRUE(PumpUntil([&] { return responder.openNow() == 1; }));
  }
}

TEST_F(LiveChannelTest, SignOutClosesTheChannelAndAnotherAccountReopensIt) {
  auto live = makeLive();
  live->startApp();
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
  store->clearSession();
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 0; }));
  EXPECT_EQ(server.clientCloseCodes(), std::vector<int>{1000});
  clock = clock + 60;
  LetItTick();
  EXPECT_EQ(server.openedConnections(), 1);

  server.acceptTokens({"B1"});
  ASSERT_TRUE(store->adoptTokens({{"accessToken", "B1"}, {"refreshToken", "BR"}, {"email", "other@example.com"}}));
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));  // at the next tick: no back-off
  EXPECT_EQ(server.upgradeAuthorizations().back(), "Bearer B1");
}

TEST_F(LiveChannelTest, SecureChannelNeedsTheServersAuthority) {
  orvan::test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  orvan::test::IssuedCertificate certificate = ca.issue("live", "IP:127.0.0.1");
  LiveResponder secure(certificate.certFile, certificate.keyFile);
  secure.acceptTokens({"A1"});
  ASSERT_EQ(secure.baseUrl().rfind("https://", 0), 0u);

  account.configure(secure.baseUrl(), "vh", "dev1");  // the system's authorities only
  auto live = makeLive();
  live->startApp();
  // Each attempt fails its certificate check before the next: an attempt
  // still under way when the authority comes would fail after it, and its
  // back-off would wait for a clock that no longer moves.
  ASSERT_TRUE(droppedTimes(1));
  clock = clock + 2;
  ASSERT_TRUE(droppedTimes(2));
  EXPECT_EQ(secure.openedConnections(), 0);
  EXPECT_TRUE(secure.upgradeAuthorizations().empty());  // the token never left

  account.configure(secure.baseUrl(), "vh", "dev1", ca.caFile());
  clock = clock + 60;
  ASSERT_TRUE(PumpUntil([&] { return secure.openNow() == 1; }));
  EXPECT_EQ(secure.upgradeAuthorizations(), std::vector<std::string>{"Bearer A1"});
}

TEST_F(LiveChannelTest, RevokedSessionSignsOutAndTheChannelStaysDown) {
  server.onJson("POST", kRefresh, 401, R"({"message":"vexi_session_invalid"})");
  auto live = makeLive();
  live->startApp();
  ASSERT_TRUE(PumpUntil([&] { return server.openNow() == 1; }));
  server.send(R"({"type":"session_revoked"})");
  ASSERT_TRUE(droppedTimes(1));
  clock = clock + 2;
  ASSERT_TRUE(PumpUntil([&] { return !store->loggedIn(); }));
  clock = clock + 60;
  LetItTick();
  EXPECT_EQ(server.upgradeAuthorizations().size(), 1u);
  EXPECT_EQ(server.httpCount("POST", kRefresh), 1u);
}

}  // namespace
}  // namespace kestov
