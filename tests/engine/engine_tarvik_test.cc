// initialize with the Tarvik proxy: the signaling URL and the group pull edge
// resolved through the real development server on 127.0.0.1.
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine_test_doubles.h"
#include "support/dev_server_process.h"

namespace orvan::test {
namespace {

constexpr char kLookupPath[] = "/live/sdk/node-ip";
constexpr char kConfiguredUrl[] = "ws://configured.example/ws/signaling";

class EngineTarvikTest : public EngineTest {
 protected:
  static void SetUpTestSuite() { server_ = new DevServerProcess(ORVAN_DEV_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->startError();
    ASSERT_TRUE(server_->resetNodeIpAnswers().ok());
    ASSERT_TRUE(server_->clearRequests().ok());
    tarvik_.setLookupTimeoutForTesting(std::chrono::milliseconds(2000));
  }

  void answer(const nlohmann::json& json) {
    ASSERT_TRUE(server_->setNodeIpAnswer(json.dump()).ok());
  }

  EngineConfig tarvikConfig(const std::string& rsName) {
    EngineConfig config;
    config.signalingURL = kConfiguredUrl;
    config.enableTarvik = true;
    config.tarvikRsName = rsName;
    return config;
  }

  static DevServerProcess* server_;
};

DevServerProcess* EngineTarvikTest::server_ = nullptr;

TEST_F(EngineTarvikTest, ResolvesTheSignalingUrlThroughTheProxy) {
  tarvik_.setProxyAddress(server_->baseUrl());
  answer({{"media_type", "SIGNALING"}, {"ip", "10.1.2.3:8443"}});
  auto engine = makeEngine();
  LogCapture log;
  initialize(*engine, tarvikConfig("room-rs"));
  EXPECT_EQ(engine->signalingUrl(), "ws://10.1.2.3:8443/ws/signaling");
  EXPECT_FALSE(engine->signalingUrlUnresolved());
  EXPECT_TRUE(log.contains("Tarvik enabled, resolving signaling URL with rsName: room-rs"));
  EXPECT_TRUE(log.contains("Tarvik resolved signaling URL: ws://10.1.2.3:8443/ws/signaling"));

  const auto requests = server_->requests(kLookupPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("media_type"), "SIGNALING");
  EXPECT_EQ(requests[0].header("rs_name"), "room-rs");
  EXPECT_FALSE(requests[0].hasHeader("vhost"));
}

// The node the lookup names is reached as securely as the deployment's own
// signaling URL: a configured wss:// is never turned into ws://, at
// initialize or at the join's retry.
TEST_F(EngineTarvikTest, AConfiguredSecureUrlStaysSecure) {
  tarvik_.setProxyAddress(server_->baseUrl());
  answer({{"media_type", "SIGNALING"}, {"ip", "10.1.2.3:8443"}});
  const struct {
    const char* configured;
    const char* resolved;
  } cases[] = {
      {"wss://configured.example/ws/signaling", "wss://10.1.2.3:8443/ws/signaling"},
      {"WSS://configured.example/ws/signaling", "wss://10.1.2.3:8443/ws/signaling"},
      {"ws://configured.example/ws/signaling", "ws://10.1.2.3:8443/ws/signaling"},
      {"", "ws://10.1.2.3:8443/ws/signaling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto engine = makeEngine();
    EngineConfig config = tarvikConfig("room-rs");
    config.signalingURL = c.configured;
    initialize(*engine, config);
    EXPECT_EQ(engine->signalingUrl(), c.resolved);
    // The retry before a join takes the same road.
    std::string retried;
    ASSERT_TRUE(engine->resolveSignalingUrlViaTarvik(retried));
    EXPECT_EQ(retried, c.resolved);
  }
}

TEST_F(EngineTarvikTest, FailedLookupKeepsTheConfiguredUrlAndMarksItForRetry) {
  tarvik_.setProxyAddress(server_->baseUrl());
  answer({{"status", 500}});
  auto engine = makeEngine();
  LogCapture log;
  initialize(*engine, tarvikConfig("room-rs"));
  EXPECT_EQ(engine->signalingUrl(), kConfiguredUrl);
  EXPECT_TRUE(engine->signalingUrlUnresolved());
  EXPECT_TRUE(log.contains(std::string("Tarvik signaling resolution failed, falling back to "
                                       "configured URL: ") +
                           kConfiguredUrl + " (will retry on next join)"));
}

TEST_F(EngineTarvikTest, WithoutAProxyAddressNothingIsAsked) {
  auto engine = makeEngine();
  LogCapture log;
  initialize(*engine, tarvikConfig("room-rs"));
  EXPECT_EQ(engine->signalingUrl(), kConfiguredUrl);
  EXPECT_TRUE(engine->signalingUrlUnresolved());
  EXPECT_TRUE(log.contains("Tarvik proxy address not set — App must call "
                           "orvan_set_proxy_address() before signaling. Skipping Tarvik."));
  EXPECT_TRUE(server_->requests(kLookupPath).empty());
}

TEST_F(EngineTarvikTest, EmptyRouteNameSkipsTheLookup) {
  tarvik_.setProxyAddress(server_->baseUrl());
  auto engine = makeEngine();
  initialize(*engine, tarvikConfig(""));
  EXPECT_EQ(engine->signalingUrl(), kConfiguredUrl);
  EXPECT_FALSE(engine->signalingUrlUnresolved());
  EXPECT_TRUE(server_->requests(kLookupPath).empty());
}

TEST_F(EngineTarvikTest, PullEdgeIsResolvedForTheConfiguredVhost) {
  tarvik_.setProxyAddress(server_->baseUrl());
  writeInternalConfig(R"({"pull": {"domain": "live.example"}})");
  answer({{"media_type", "RTC"}, {"ip", "10.9.8.7"}});
  auto engine = makeEngine();
  LogCapture log;
  EngineConfig config;
  config.tarvikRsName = "room-rs";
  initialize(*engine, config);
  EXPECT_EQ(engine->pullEdgeAddress(), "10.9.8.7:3100");
  EXPECT_TRUE(log.contains("拉流边缘 node-ip 解析: vhost=live.example -> 10.9.8.7:3100"));
  const auto requests = server_->requests(kLookupPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("media_type"), "RTC");
  EXPECT_EQ(requests[0].header("vhost"), "live.example");

  // A failed lookup leaves the address as it was.
  answer({{"media_type", "RTC"}, {"status", 500}});
  auto second = makeEngine();
  LogCapture secondLog;
  initialize(*second, config);
  EXPECT_EQ(second->pullEdgeAddress(), "");
  EXPECT_TRUE(secondLog.contains(
      "拉流边缘 node-ip 解析失败(vhost=live.example) —— 会议订阅会退而借参与者 playUrl 的前缀"));
}

}  // namespace
}  // namespace orvan::test
