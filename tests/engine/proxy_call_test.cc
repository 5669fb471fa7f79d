// A call from a host whose only way out is an HTTP proxy: the host sits in a
// network namespace of the test's own that reaches nothing but the proxy and
// the signaling server; its media goes over TURN on TCP through the proxy's
// CONNECT tunnel to coturn, relayed to a peer outside. Basic credentials go
// to tinyproxy, Digest ones to squid. A wrong password keeps the call from
// connecting and the host's log names the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "support/http_proxy_process.h"
#include "support/temp_dir.h"
#include "support/turn_server_process.h"
#include "support/veth_namespace.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kVhost[] = "proxied";
constexpr int kOneToOne = 0;
constexpr char kUser[] = "media";
constexpr char kPassword[] = "tunnel-pass";

class ProxyCallTest : public EngineHostFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    namespace_ = std::make_unique<VethNamespace>();
    if (!namespace_->started()) GTEST_SKIP() << "no network namespace here: " << namespace_->whyNot();
    EngineHostFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    turn_ = std::make_unique<TurnServerProcess>("/usr/bin/turnserver", /*tcp=*/true);
    ASSERT_TRUE(turn_->started()) << turn_->startError();
    relayOnly_ = dir_.write("orvan_sdk_internal.json", R"({"ice": {"transport_policy": "relay"}})");
  }

  // The hosts stop before their namespace goes.
  void TearDown() override {
    EngineHostFixture::TearDown();
    hosts_.clear();
  }

  // Signaling on the pair's outer address, which both sides reach.
  SignalServerOptions serverOptions() const override {
    SignalServerOptions options;
    options.listenAddress = namespace_->outerAddress();
    return options;
  }

  // The peer outside: relayed over TURN on UDP.
  EngineHostProcess& startOutside() {
    return startHost("outside", {{"internalConfig", relayOnly_},
                                 {"iceServers", {{{"url", turn_->url()},
                                                  {"username", turn_->user()},
                                                  {"credential", turn_->password()}}}}});
  }

  // The host inside the namespace: TURN on TCP through `proxy`.
  EngineHostProcess* startInside(const HttpProxyProcess& proxy, const std::string& password) {
    EngineHostProcess* host = nullptr;
    EXPECT_TRUE(namespace_->inside([&] {
      host = &startHost("inside", {{"internalConfig", relayOnly_},
                                   {"loopbackOnly", false},
                                   {"mediaProxy", {{"url", proxy.url()}, {"username", kUser}, {"password", password}}},
                                   {"iceServers", {{{"url", turn_->tcpUrl()},
                                                    {"username", turn_->user()},
                                                    {"credential", turn_->password()}}}}});
    }));
    return host;
  }

  std::unique_ptr<VethNamespace> namespace_;
  std::unique_ptr<TurnServerProcess> turn_;
  TempDir dir_;
  std::string relayOnly_;
};

TEST_F(ProxyCallTest, HostBehindTheProxyCallsOverTurnTcpAndAWrongPasswordIsRefused) {
  struct Case {
    const char* what;
    HttpProxyProcess::Kind kind;
    std::string password;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"tinyproxy, Basic", HttpProxyProcess::Kind::kTinyproxyBasic, kPassword, true},
      {"squid, Digest", HttpProxyProcess::Kind::kSquidDigest, kPassword, true},
      {"tinyproxy, wrong password", HttpProxyProcess::Kind::kTinyproxyBasic, "wrong", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpProxyProcess proxy(c.kind, kUser, kPassword, namespace_->outerAddress(), namespace_->subnet());
    ASSERT_TRUE(proxy.started()) << proxy.startError();
    channel_ = std::string("proxied-") + std::to_string(::getpid()) + "-" + std::to_string(hosts_.size());
    EngineHostProcess& outside = startOutside();
    EngineHostProcess* inside = startInside(proxy, c.password);
    ASSERT_NE(inside, nullptr);
    // The proxy socket's lines come back as "log" events.
    inside->request({{"cmd", "watchLog"}, {"text", "HttpConnectProxySocket"}});
    ASSERT_NO_FATAL_FAILURE(joinChannel(outside, kVhost, "outside", kOneToOne));
    ASSERT_NO_FATAL_FAILURE(joinChannel(*inside, kVhost, "inside", kOneToOne));

    if (c.connects) {
      EXPECT_TRUE(DataChannelOpen(*inside, "outside", 60s)) << proxy.logText();
      const Json stats = inside->request({{"cmd", "stats"}, {"peer", "outside"}}).value("stats", Json::object());
      EXPECT_EQ(stats.value("localCandidateType", ""), "relay") << stats.dump();
      EXPECT_EQ(stats.value("localRelayProtocol", ""), "tcp") << stats.dump();
    } else {
      const auto refusal = [](const Json& event) {
        return event.value("event", "") == "log" &&
               event.value("text", "").find("refused the credentials") != std::string::npos;
      };
      EXPECT_FALSE(inside->waitFor(refusal, 30s).is_null()) << "no refusal in the inside host's log";
      EXPECT_FALSE(DataChannelOpen(*inside, "outside", 5s));
      for (const Json& event : inside->events()) {
        EXPECT_EQ(event.dump().find(kPassword), std::string::npos) << "the password reached the log";
      }
    }
    outside.request({{"cmd", "leave"}});
    inside->request({{"cmd", "leave"}});
  }
}

}  // namespace
}  // namespace orvan::test
