// The Tarvik node lookup against the real development server on 127.0.0.1.
#include "tarvik/tarvik_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/internal_config.h"
#include "support/dev_server_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvan::internal {
namespace {

using test::DevServerProcess;
using test::LogCapture;
using test::RecordedRequest;

constexpr char kLookupPath[] = "/live/sdk/node-ip";
constexpr char kNoAddressWarning[] =
    "[TarvikManager] getPusherIP called with no proxy address. App must call orvan_set_proxy_address(...) first.";
constexpr char kFailedOrEmpty[] = "[TarvikManager] HTTP request failed or empty response";
constexpr char kTransportFailed[] = "[TarvikManager] HTTP request failed: ";
constexpr char kTimedOut[] = "[TarvikManager] HTTP request timed out";
constexpr char kInvalidUrl[] = "[TarvikManager] Invalid URL: ";
constexpr char kNotJson[] = "[TarvikManager] Response is not a JSON object";
constexpr char kRefused[] = "[TarvikManager] Refused node address in response";

// A port on 127.0.0.1 that refuses connections while this object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TarvikLookupTest : public ::testing::Test {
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
    useConfig("{}");
    tarvik_.setProxyAddress(server_->baseUrl());
  }
  void TearDown() override { InternalConfig::instance().setConfigPath(""); }

  void useConfig(const std::string& json) {
    InternalConfig::instance().setConfigPath(dir_.write("orvan_sdk_internal.json", json));
  }
  void answer(const nlohmann::json& answer) { ASSERT_TRUE(server_->setNodeIpAnswer(answer.dump()).ok()); }
  std::vector<RecordedRequest> lookups() const { return server_->requests(kLookupPath); }

  static DevServerProcess* server_;
  test::TempDir dir_;
  TarvikManager tarvik_;
  LogCapture log_;
};

DevServerProcess* TarvikLookupTest::server_ = nullptr;

// The lookup's own fields, in the order they were sent.
std::vector<std::pair<std::string, std::string>> LookupFields(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : request.headers) {
    for (const char* name : {"sdk_version", "token", "media_type", "vhost", "rs_name"}) {
      if (field.first == name) out.push_back(field);
    }
  }
  return out;
}

TEST_F(TarvikLookupTest, RequestCarriesTheFieldsInOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* config;
    const char* mediaType;
    const char* vhost;
    Fields expected;
  };
  const Case cases[] = {
      {"default token, no vhost", "{}", "SIGNALING", "",
       {{"sdk_version", "1.0.0"}, {"token", "demo456"}, {"media_type", "SIGNALING"}, {"rs_name", "room-7"}}},
      {"configured token and vhost", R"({"proxy":{"token":"per-deployment-42"}})", "RTC", "live.example",
       {{"sdk_version", "1.0.0"}, {"token", "per-deployment-42"}, {"media_type", "RTC"},
        {"vhost", "live.example"}, {"rs_name", "room-7"}}},
      {"empty token means none", R"({"proxy":{"token":""}})", "RTMP", "",
       {{"sdk_version", "1.0.0"}, {"media_type", "RTMP"}, {"rs_name", "room-7"}}},
  };
  answer({{"ip", "10.0.0.5:8443"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->clearRequests().ok());
    useConfig(c.config);
    std::string address;
    EXPECT_TRUE(tarvik_.getPusherIP("room-7", c.mediaType, address, nullptr, c.vhost));
    const auto sent = lookups();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(LookupFields(sent[0]), c.expected);
  }
}

TEST_F(TarvikLookupTest, OneTrailingSlashOfTheAddressIsRemoved) {
  answer({{"ip", "10.0.0.5"}});
  const std::pair<std::string, std::string> cases[] = {
      {"", kLookupPath}, {"/", kLookupPath}, {"//", std::string("/") + kLookupPath}};
  for (const auto& [suffix, path] : cases) {
    ASSERT_TRUE(server_->clearRequests().ok());
    tarvik_.setProxyAddress(server_->baseUrl() + suffix);
    std::string address;
    // The server knows no "//live/..." path: only the request matters there.
    EXPECT_EQ(tarvik_.getPusherIP("r", "RTC", address), suffix != "//") << suffix;
    const auto sent = server_->requests();
    ASSERT_EQ(sent.size(), 1u) << suffix;
    EXPECT_EQ(sent[0].path, path);
  }
}

TEST_F(TarvikLookupTest, AnswerIsReadAsJson) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    bool found;
    std::string address;     // after the call; starts as "before"
    std::string nodeSource;  // after the call; starts as "stale"
    const char* logged;      // an error line expected, or nullptr
  };
  const Case cases[] = {
      {"address and source", {{"ip", "10.0.0.5:8443"}, {"node_source", "edge"}}, true, "10.0.0.5:8443", "edge", nullptr},
      {"no source clears it", {{"ip", "node-1.example.com"}}, true, "node-1.example.com", "", nullptr},
      {"source of another type", {{"body", R"({"ip":"[::1]:9000","node_source":3})"}}, true, "[::1]:9000", "", nullptr},
      {"empty address", {{"ip", ""}, {"node_source", "edge"}}, false, "", "stale", nullptr},
      {"no address", {{"node_source", "edge"}}, false, "before", "stale", nullptr},
      {"address of another type", {{"body", R"({"ip":10})"}}, false, "before", "stale", nullptr},
      {"not JSON", {{"body", "ip: 10.0.0.5"}}, false, "before", "stale", kNotJson},
      {"text search bait", {{"body", R"({"ip":10.0.0.5,"node_source":"edge"})"}}, false, "before", "stale", kNotJson},
      {"JSON array", {{"body", R"(["ip","10.0.0.5"])"}}, false, "before", "stale", kNotJson},
      // 30,000 levels: what fits the 64 KiB an answer may have.
      {"nested too deep",
       {{"body", R"({"ip":"10.0.0.5","x":)" + std::string(30000, '[') + std::string(30000, ']') + "}"}},
       false, "before", "stale", kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    LogCapture log;
    std::string address = "before";
    std::string nodeSource = "stale";
    EXPECT_EQ(tarvik_.getPusherIP("r", "SIGNALING", address, &nodeSource), c.found);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(nodeSource, c.nodeSource);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    } else {
      EXPECT_TRUE(log.matching("[TarvikManager]").empty()) << log.text();
    }
  }
}

TEST_F(TarvikLookupTest, AddressThatWouldBendTheUrlIsRefused) {
  for (const char* bad : {"evil.example/ws/x?", "user@10.0.0.5", "10.0.0.5#", "ws://10.0.0.5", "10.0.0.5 x",
                          "10.0.0.5:99999"}) {
    SCOPED_TRACE(bad);
    answer({{"ip", bad}, {"node_source", "edge"}});
    LogCapture log;
    std::string address = "before";
    std::string nodeSource = "stale";
    EXPECT_FALSE(tarvik_.getPusherIP("r", "SIGNALING", address, &nodeSource));
    EXPECT_EQ(address, "before");
    EXPECT_EQ(nodeSource, "stale");
    EXPECT_TRUE(log.contains(kRefused));
  }
}

TEST_F(TarvikLookupTest, FailuresReturnFalseWithTheirLogLine) {
  ClosedPort closed;
  struct Case {
    const char* name;
    std::string proxy;
    nlohmann::json answer;
    const char* logged;
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed.port()), {{"ip", "10.0.0.5"}}, kTransportFailed},
      {"status 404 with a body", server_->baseUrl(), {{"ip", "10.0.0.5"}, {"status", 404}}, kFailedOrEmpty},
      {"status 200, empty body", server_->baseUrl(), {{"body", ""}}, kFailedOrEmpty},
      {"answer too large", server_->baseUrl(), {{"body", std::string(70 * 1024, ' ') + R"({"ip":"10.0.0.5"})"}},
       kTransportFailed},
      {"not a URL", "127.0.0.1 port 80", {{"ip", "10.0.0.5"}}, kInvalidUrl},
      {"not http", "ftp://127.0.0.1:1", {{"ip", "10.0.0.5"}}, kTransportFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    tarvik_.setProxyAddress(c.proxy);
    LogCapture log;
    std::string address = "before";
    EXPECT_FALSE(tarvik_.getPusherIP("r", "SIGNALING", address));
    EXPECT_EQ(address, "before");
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

TEST_F(TarvikLookupTest, SlowProxyTimesOut) {
  answer({{"ip", "10.0.0.5"}, {"delay_ms", 3000}});
  tarvik_.setLookupTimeoutForTesting(std::chrono::milliseconds(200));
  std::string address = "before";
  EXPECT_FALSE(tarvik_.getPusherIP("r", "SIGNALING", address));
  EXPECT_EQ(address, "before");
  EXPECT_TRUE(log_.contains(kTimedOut));
}

TEST_F(TarvikLookupTest, NothingIsAskedWithoutAddressOrResourceName) {
  useConfig(R"({"proxy":{"addr":")" + server_->baseUrl() + R"("}})");
  TarvikManager fresh;
  std::string address = "before";
  EXPECT_FALSE(fresh.getPusherIP("r", "SIGNALING", address));
  EXPECT_TRUE(log_.contains(kNoAddressWarning));

  EXPECT_FALSE(tarvik_.getPusherIP("", "SIGNALING", address));
  EXPECT_FALSE(tarvik_.getPusherIP("r\r\nX-Evil: 1", "SIGNALING", address));
  EXPECT_FALSE(tarvik_.getPusherIP("r", "SIGNALING", address, nullptr, "v\nX-Evil: 1"));
  EXPECT_EQ(address, "before");
  EXPECT_TRUE(lookups().empty());
}

TEST_F(TarvikLookupTest, TokenIsNeverLogged) {
  useConfig(R"({"proxy":{"token":"tok-9f3e2a71"}})");
  for (const nlohmann::json& a : {nlohmann::json{{"ip", "10.0.0.5"}}, nlohmann::json{{"status", 500}},
                                  nlohmann::json{{"body", "x"}}}) {
    answer(a);
    std::string address;
    tarvik_.getPusherIP("r", "SIGNALING", address);
  }
  ASSERT_EQ(lookups().size(), 3u);
  EXPECT_EQ(lookups()[0].header("token"), "tok-9f3e2a71");
  EXPECT_FALSE(log_.contains("tok-9f3e2a71"));
}

TEST_F(TarvikLookupTest, SignalingUrlIsBuiltFromTheAnsweredNode) {
  answer({{"media_type", "SIGNALING"}, {"ip", "127.0.0.1:7443"}});
  answer({{"media_type", "RTC"}, {"ip", "10.0.0.9:3100"}});
  std::string address;
  ASSERT_TRUE(tarvik_.getPusherIP("room-7", kTarvikMediaSignaling, address));
  EXPECT_EQ(SignalingUrlForNode(address), "ws://127.0.0.1:7443/ws/signaling");
  ASSERT_TRUE(tarvik_.getPusherIP("room-7", kTarvikMediaRtc, address));
  EXPECT_EQ(address, "10.0.0.9:3100");
}

TEST(TarvikAddressTest, AddressIsKeptAndFallsBackToTheConfiguration) {
  test::TempDir dir;
  InternalConfig::instance().setConfigPath(
      dir.write("orvan_sdk_internal.json", R"({"proxy":{"addr":"http://10.1.1.1:9000/"}})"));
  TarvikManager tarvik;
  LogCapture log;
  EXPECT_FALSE(tarvik.isInitialized());
  EXPECT_EQ(tarvik.getProxyAddress(), "http://10.1.1.1:9000");

  tarvik.setProxyAddress("http://127.0.0.1:8080/");
  tarvik.setProxyAddress("http://127.0.0.1:8080/");
  EXPECT_TRUE(tarvik.isInitialized());
  EXPECT_EQ(tarvik.getProxyAddress(), "http://127.0.0.1:8080/");
  EXPECT_EQ(log.count("[TarvikManager] proxy address set to 'http://127.0.0.1:8080/'"), 1);

  tarvik.setProxyAddress("");
  EXPECT_FALSE(tarvik.isInitialized());
  EXPECT_EQ(tarvik.getProxyAddress(), "http://10.1.1.1:9000");
  EXPECT_EQ(&TarvikManager::getInstance(), &TarvikManager::getInstance());
  InternalConfig::instance().setConfigPath("");
}

TEST(TarvikHttpsTest, CertificateOfTheProxyIsVerified) {
  DevServerProcess server(ORVAN_DEV_SERVER, {.tls = true, .nodeIpAnswers = {"10.0.0.5:443"}});
  ASSERT_TRUE(server.started()) << server.startError();
  test::TempDir dir;
  TarvikManager tarvik;
  tarvik.setProxyAddress(server.baseUrl());
  LogCapture log;
  std::string address;

  InternalConfig::instance().setConfigPath(dir.write("untrusted.json", "{}"));
  EXPECT_FALSE(tarvik.getPusherIP("r", "RTC", address));
  EXPECT_TRUE(log.contains(kTransportFailed));

  InternalConfig::instance().setConfigPath(dir.write(
      "trusted.json", nlohmann::json{{"proxy", {{"ca_file", server.caCertPath()}}}}.dump()));
  EXPECT_TRUE(tarvik.getPusherIP("r", "RTC", address));
  EXPECT_EQ(address, "10.0.0.5:443");
  InternalConfig::instance().setConfigPath("");
}

}  // namespace
}  // namespace orvan::internal
