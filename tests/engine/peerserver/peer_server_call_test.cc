// Engines in separate processes calling each other through the real
// orvan-peerserver on 127.0.0.1, over http and over https with a test
// authority: sign-in, the peer list and presence, a call that carries a
// message and data, its end, and what the application sees when the server
// refuses, goes away or shows a certificate it cannot trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_host_fixture.h"
#include "support/engine_host_process.h"
#include "support/peer_server_process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using Host = EngineHostProcess;
using namespace std::chrono_literals;

// Generous ceilings for a loaded 2-core machine; conditions end the waits.
constexpr auto kSignInWait = 20s;
constexpr auto kConnectWait = 40s;
constexpr int kConnectionFailed = 104;
constexpr int kNotInChannel = 4;

class PeerServerCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVAN_SKIP_REAL_CALL_UNDER_TSAN(); }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& host : hosts_) std::cerr << host->logText();
    if (server_) std::cerr << "---- peer server ----\n" << server_->logText();
  }

  void startServer(PeerServerProcessOptions options = {}) {
    server_ = std::make_unique<PeerServerProcess>(ORVAN_PEER_SERVER, options);
    ASSERT_TRUE(server_->started()) << server_->startError();
  }

  // https with a certificate for 127.0.0.1 issued by ca_.
  void startTlsServer(const std::string& subjectAltName = "IP:127.0.0.1") {
    ASSERT_TRUE(ca_.ok()) << ca_.error();
    const IssuedCertificate certificate = ca_.issue("peer-server", subjectAltName);
    ASSERT_TRUE(ca_.ok()) << ca_.error();
    PeerServerProcessOptions options;
    options.tlsCertFile = certificate.certFile;
    options.tlsKeyFile = certificate.keyFile;
    startServer(options);
  }

  // An initialised engine host that trusts `caFile` for https; its clock
  // runs `timeSpeed` times faster.
  Host& startHost(const std::string& name, const std::string& caFile = "", double timeSpeed = 1.0) {
    hosts_.push_back(std::make_unique<Host>(ORVAN_ENGINE_HOST, name));
    Host& host = *hosts_.back();
    EXPECT_TRUE(host.started());
    Json init = {{"signalUrl", "ws://127.0.0.1:9/unused"},
                 {"camera", {{"width", 160}, {"height", 96}, {"fps", 10}}},
                 {"timeSpeed", timeSpeed}};
    init.update(hostSettings_);
    if (!caFile.empty()) {
      init["internalConfig"] =
          dir_.write(name + ".json", Json{{"http", {{"ca_file", caFile}}}}.dump());
    }
    const Json reply = host.init(init);
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return host;
  }

  // Configures the device id and connects; the reply of the connect.
  Json connect(Host& host, const std::string& name, const std::string& apiKey) {
    const Json configured = host.request({{"cmd", "peerConfigure"}, {"deviceId", name + "-device"}});
    EXPECT_EQ(configured.value("result", -1), 0);
    return host.request(
        {{"cmd", "peerConnect"}, {"url", server_->url()}, {"name", name}, {"apiKey", apiKey}});
  }

  // Signs in and returns the peer id the server gave.
  int signIn(Host& host, const std::string& name) {
    const size_t mark = host.eventCount();
    EXPECT_EQ(connect(host, name, server_->apiKey()).value("result", -1), 0);
    const Json connected = host.waitFor(Host::is("peerServerConnected"), kSignInWait, mark);
    EXPECT_FALSE(connected.is_null()) << host.name() << " did not sign in";
    return connected.value("peer", -1);
  }

  static bool noPeers(Host& host) {
    return WaitUntil([&] { return host.request({{"cmd", "peers"}}).value("peers", Json::array()).empty(); },
                     kConnectWait);
  }

  // alice and bob signed in, alice calls, bob accepts; both data channels open.
  void callAndAnswer(Host& alice, int aliceId, Host& bob, int bobId) {
    const size_t bobMark = bob.eventCount();
    ASSERT_EQ(alice.request({{"cmd", "callPeer"}, {"peer", bobId}}).value("result", -1), 0);
    ASSERT_FALSE(bob.waitFor(Host::is("incomingCall", {{"peer", aliceId}, {"name", ""}}), kSignInWait,
                             bobMark)
                     .is_null());
    ASSERT_EQ(bob.request({{"cmd", "answerPeer"}, {"peer", aliceId}}).value("result", -1), 0);
    ASSERT_TRUE(DataChannelOpen(alice, std::to_string(bobId), kConnectWait));
    ASSERT_TRUE(DataChannelOpen(bob, std::to_string(aliceId), kConnectWait));
  }

  // A whole call between two engines: presence, set-up, message and data,
  // hang-up, sign-out.
  void runCall(const std::string& caFile) {
    Host& alice = startHost("alice", caFile);
    Host& bob = startHost("bob", caFile);
    const int aliceId = signIn(alice, "alice");
    const size_t aliceMark = alice.eventCount();
    const size_t bobMark = bob.eventCount();
    const int bobId = signIn(bob, "bob");
    ASSERT_GE(aliceId, 0);
    ASSERT_GE(bobId, 0);

    // bob's sign-in lists alice; alice hears bob come.
    const Json list = bob.waitFor(Host::is("peerList"), kSignInWait, bobMark);
    ASSERT_FALSE(list.is_null());
    EXPECT_EQ(list["peers"], Json::array({{{"peer", aliceId}, {"name", "alice"}, {"online", true}}}));
    EXPECT_FALSE(alice.waitFor(Host::is("peerOnline", {{"peer", bobId}, {"name", "bob"}}), kSignInWait,
                               aliceMark)
                     .is_null());

    ASSERT_NO_FATAL_FAILURE(callAndAnswer(alice, aliceId, bob, bobId));
    // The call's connection is reported on the default connection, naming the peer.
    EXPECT_FALSE(alice.waitFor(Host::is("connectionState", {{"state", 2}, {"message", std::to_string(bobId)}}),
                               kConnectWait, aliceMark)
                     .is_null());

    const size_t dataMark = bob.eventCount();
    const Json sent = alice.request(
        {{"cmd", "sendMessage"}, {"to", std::to_string(bobId)}, {"text", "hello through the peer server"}});
    EXPECT_EQ(sent.value("result", -1), 0) << sent.dump();
    EXPECT_FALSE(bob.waitFor(Host::is("message", {{"from", std::to_string(aliceId)},
                                                  {"text", "hello through the peer server"}}),
                             kConnectWait, dataMark)
                     .is_null());
    const Json data =
        alice.request({{"cmd", "sendData"}, {"to", std::to_string(bobId)}, {"size", 200000}, {"seed", 3}});
    ASSERT_EQ(data.value("result", -1), 0) << data.dump();
    const Json whole = bob.waitFor(
        [](const Json& e) { return e.value("event", "") == "data" && e.value("total", 0) == 200000; },
        kConnectWait, dataMark);
    ASSERT_FALSE(whole.is_null());
    EXPECT_EQ(whole.value("totalHash", ""), data.value("hash", "")) << "bytes changed on the way";

    // alice hangs up: both sides see the other leave, and the connections go.
    const size_t hangMark = bob.eventCount();
    const size_t aliceHangMark = alice.eventCount();
    ASSERT_EQ(alice.request({{"cmd", "hangupPeer"}}).value("result", -1), 0);
    EXPECT_FALSE(alice.waitFor(Host::is("userLeave", {{"user", std::to_string(bobId)}, {"reason", 0}}),
                               kSignInWait, aliceHangMark)
                     .is_null());
    EXPECT_FALSE(bob.waitFor(Host::is("userLeave", {{"user", std::to_string(aliceId)}, {"reason", 0}}),
                             kSignInWait, hangMark)
                     .is_null());
    EXPECT_TRUE(noPeers(alice));
    EXPECT_TRUE(noPeers(bob));

    // bob signs out: alice sees him go.
    const size_t offMark = alice.eventCount();
    ASSERT_EQ(bob.request({{"cmd", "peerDisconnect"}}).value("result", -1), 0);
    EXPECT_FALSE(alice.waitFor(Host::is("peerOffline", {{"peer", bobId}}), kSignInWait, offMark).is_null());
  }

  // Added to the next hosts' init.
  Json hostSettings_ = Json::object();
  TempDir dir_;
  TestCa ca_;
  std::unique_ptr<PeerServerProcess> server_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(PeerServerCallTest, CallOverHttpCarriesMessageAndDataAndEnds) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  runCall("");
}

TEST_F(PeerServerCallTest, CallOverHttpsWithTestAuthority) {
  ASSERT_NO_FATAL_FAILURE(startTlsServer());
  runCall(ca_.caFile());
}

TEST_F(PeerServerCallTest, DeclinedAndBusyCallsEndOnTheCallerSide) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  Host& carol = startHost("carol");
  const int aliceId = signIn(alice, "alice");
  const int bobId = signIn(bob, "bob");
  const int carolId = signIn(carol, "carol");

  // bob is ringing with alice's call: carol's call is refused as busy.
  size_t bobMark = bob.eventCount();
  alice.request({{"cmd", "callPeer"}, {"peer", bobId}});
  ASSERT_FALSE(bob.waitFor(Host::is("incomingCall", {{"peer", aliceId}}), kSignInWait, bobMark).is_null());
  const size_t carolMark = carol.eventCount();
  carol.request({{"cmd", "callPeer"}, {"peer", bobId}});
  EXPECT_FALSE(carol.waitFor(Host::is("userLeave", {{"user", std::to_string(bobId)}}), kSignInWait, carolMark)
                   .is_null());
  EXPECT_TRUE(noPeers(carol));
  EXPECT_EQ(bob.count(Host::is("incomingCall", {{"peer", carolId}})), 0);

  // bob declines: alice's call ends.
  const size_t aliceMark = alice.eventCount();
  bob.request({{"cmd", "answerPeer"}, {"peer", aliceId}, {"accept", false}});
  EXPECT_FALSE(alice.waitFor(Host::is("userLeave", {{"user", std::to_string(bobId)}}), kSignInWait, aliceMark)
                   .is_null());
  EXPECT_TRUE(noPeers(alice));

  // Both are free again: carol's next call goes through.
  ASSERT_NO_FATAL_FAILURE(callAndAnswer(carol, carolId, bob, bobId));
}

// An incoming call that nobody answers ends with its 30 s of ringing: the
// callee sees the caller leave, the caller hears "bye", the line is free for
// the next caller, and an answer that comes after the end changes nothing.
TEST_F(PeerServerCallTest, AnUnansweredCallEndsWithItsRingingWindow) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  Host& alice = startHost("alice");
  // bob's clock runs 20 times faster: his 30 s of ringing pass in 1.5 s.
  Host& bob = startHost("bob", "", 20.0);
  Host& carol = startHost("carol");
  const int aliceId = signIn(alice, "alice");
  const int bobId = signIn(bob, "bob");
  const int carolId = signIn(carol, "carol");
  const size_t bobMark = bob.eventCount();
  const size_t aliceMark = alice.eventCount();
  alice.request({{"cmd", "callPeer"}, {"peer", bobId}});
  ASSERT_FALSE(bob.waitFor(Host::is("incomingCall", {{"peer", aliceId}}), kSignInWait, bobMark).is_null());

  EXPECT_FALSE(bob.waitFor(Host::is("userLeave", {{"user", std::to_string(aliceId)}, {"reason", 0}}),
                           kSignInWait, bobMark)
                   .is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("userLeave", {{"user", std::to_string(bobId)}}), kSignInWait, aliceMark)
                   .is_null());
  EXPECT_TRUE(noPeers(alice));
  EXPECT_TRUE(noPeers(bob));

  bob.request({{"cmd", "answerPeer"}, {"peer", aliceId}});
  bob.request({{"cmd", "sync"}});
  EXPECT_TRUE(bob.request({{"cmd", "peers"}}).value("peers", Json::array()).empty());
  EXPECT_EQ(bob.count(Host::is("userLeave", {{"user", std::to_string(aliceId)}})), 1);

  const size_t freeMark = bob.eventCount();
  carol.request({{"cmd", "callPeer"}, {"peer", bobId}});
  EXPECT_FALSE(bob.waitFor(Host::is("incomingCall", {{"peer", carolId}}), kSignInWait, freeMark).is_null());
}

// A call whose connection stays disconnected past the 15 s deadline ends:
// reconnecting then failed on the default connection, error 400, and "bye"
// to the other side, which hears it once it runs again.
TEST_F(PeerServerCallTest, UnrecoveredConnectionEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // alice's 15 s pass in one, and her ICE notices the silence sooner.
  hostSettings_ = {{"timeSpeed", 15.0}, {"iceTimeSpeed", 5.0}};
  Host& alice = startHost("alice");
  hostSettings_ = Json::object();
  Host& bob = startHost("bob");
  const int aliceId = signIn(alice, "alice");
  const int bobId = signIn(bob, "bob");
  ASSERT_NO_FATAL_FAILURE(callAndAnswer(alice, aliceId, bob, bobId));
  const std::string bobText = std::to_string(bobId);

  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();
  bob.pause();
  const Json error = alice.waitFor(Host::is("error", {{"code", 400}}), kConnectWait, aliceMark);
  bob.resume();
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error.value("message", ""), "Peer connection not recovered in 15s for " + bobText);
  EXPECT_FALSE(alice.waitFor(Host::is("connectionState", {{"state", 3}, {"message", bobText}}), 1s, aliceMark)
                   .is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("connectionState", {{"state", 4}, {"message", bobText}}), 1s, aliceMark)
                   .is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("userLeave", {{"user", bobText}}), kSignInWait, aliceMark).is_null());
  EXPECT_TRUE(noPeers(alice));
  EXPECT_FALSE(bob.waitFor(Host::is("userLeave", {{"user", std::to_string(aliceId)}}), kSignInWait, bobMark)
                   .is_null());
  EXPECT_TRUE(noPeers(bob));
}

TEST_F(PeerServerCallTest, ServerGoneEndsTheCallAndSignIn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  Host& alice = startHost("alice");
  Host& bob = startHost("bob");
  const int aliceId = signIn(alice, "alice");
  const int bobId = signIn(bob, "bob");
  ASSERT_NO_FATAL_FAILURE(callAndAnswer(alice, aliceId, bob, bobId));

  const size_t mark = alice.eventCount();
  server_->stop();
  EXPECT_FALSE(alice.waitFor(Host::is("peerServerDisconnected"), kSignInWait, mark).is_null());
  EXPECT_FALSE(alice.waitFor(Host::is("userLeave", {{"user", std::to_string(bobId)}}), kSignInWait, mark)
                   .is_null());
  EXPECT_TRUE(noPeers(alice));

  // Not signed in any more: a call is refused with "not in channel".
  const size_t callMark = alice.eventCount();
  alice.request({{"cmd", "callPeer"}, {"peer", bobId}});
  EXPECT_FALSE(alice.waitFor(Host::is("error", {{"code", kNotInChannel}, {"message", "Not connected to PeerServer"}}),
                             kSignInWait, callMark)
                   .is_null());
}

// Sign-ins that cannot succeed end with error 104 and what went wrong, and
// never report a sign-in.
TEST_F(PeerServerCallTest, RefusedSignInsReportConnectionFailed) {
  ASSERT_TRUE(ca_.ok()) << ca_.error();
  TestCa stranger("Unrelated CA");
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  struct Case {
    const char* what;
    std::string subjectAltName;  // empty: plain http
    std::string trusted;         // CA file the engine trusts
    std::string apiKey;          // empty: the server's
    std::string messageStart;
  } cases[] = {
      {"wrong API key", "", "", "wrong-key", "AUTH_REJECTED: Peer server request rejected"},
      {"untrusted authority", "IP:127.0.0.1", stranger.caFile(), "", "TLS certificate of 127.0.0.1 not trusted: "},
      {"certificate for another address", "IP:127.0.0.2", ca_.caFile(), "", "TLS certificate of 127.0.0.1 not trusted: "},
      {"no authority but the system's", "IP:127.0.0.1", "", "", "TLS certificate of 127.0.0.1 not trusted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.subjectAltName.empty()) {
      ASSERT_NO_FATAL_FAILURE(startServer());
    } else {
      ASSERT_NO_FATAL_FAILURE(startTlsServer(c.subjectAltName));
    }
    Host& host = startHost(std::string("device-") + std::to_string(hosts_.size()), c.trusted);
    const size_t mark = host.eventCount();
    EXPECT_EQ(connect(host, "dev", c.apiKey.empty() ? server_->apiKey() : c.apiKey).value("result", -1), 0);
    const Json error = host.waitFor(Host::is("error", {{"code", kConnectionFailed}}), kSignInWait, mark);
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error.value("message", "").rfind(c.messageStart, 0), 0u) << error.dump();
    host.request({{"cmd", "sync"}});
    EXPECT_EQ(host.count(Host::is("peerServerConnected")), 0);
    server_.reset();
  }
}

TEST_F(PeerServerCallTest, ConnectNeedsAValidDeviceId) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  Host& host = startHost("device");
  for (const std::string& bad : {std::string(), std::string("my pc"), std::string(129, 'x')}) {
    EXPECT_EQ(host.request({{"cmd", "peerConfigure"}, {"deviceId", bad}}).value("result", -1), 1) << bad;
  }
  // Without a configured id the sign-in cannot start.
  const size_t mark = host.eventCount();
  host.request({{"cmd", "peerConnect"}, {"url", server_->url()}, {"name", "dev"}, {"apiKey", server_->apiKey()}});
  EXPECT_FALSE(host.waitFor(Host::is("error", {{"code", kConnectionFailed}, {"message", "Failed to sign in to PeerServer"}}),
                            kSignInWait, mark)
                   .is_null());
}

}  // namespace
}  // namespace orvan::test
