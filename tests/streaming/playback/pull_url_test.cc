// The platform address of a pull: the node the Tarvik proxy names when no
// host is configured, the node kind, and the nginx signature from the
// configured key or from the stream token; tables of settings, then a real
// nginx that lets only signed players in, found through orvan-devserver's
// node lookup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/internal_config.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/playback/pull_source.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/dev_server_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tarvik/tarvik_manager.h"
#include "wire/base64.h"
#include "wire/join_token.h"
#include "wire/nginx_publish_token.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;
using internal::MediaServerSettings;

constexpr char kKey[] = "pull-url-test-key-41d2";
constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

PullConfig Stream(const std::string& host, StreamingProtocol protocol = StreamingProtocol::RTMP) {
  PullConfig config;
  config.protocol = protocol;
  config.host = host;
  config.appName = "live";
  config.streamName = "s";
  config.tarvikRsName = "rs1";
  return config;
}

// A lookup that answers `address` and `source`, or fails when `address` is empty.
MediaServerSettings Lookup(const std::string& address, const std::string& source, int* asked = nullptr) {
  MediaServerSettings settings;
  settings.lookup = [=](const std::string&, const std::string&, const std::string&, std::string* out,
                        std::string* nodeSource) {
    if (asked) ++*asked;
    if (address.empty()) return false;
    *out = address;
    *nodeSource = source;
    return true;
  };
  return settings;
}

TEST(PullUrlTest, TheNodeLookupGivesHostPortAndKind) {
  auto with = [](PullConfig c, auto change) {
    change(c);
    return c;
  };
  auto nginxType = [](MediaServerSettings s) {
    s.nodeType = "nginx";
    return s;
  };
  struct Case {
    const char* name;
    PullConfig config;
    MediaServerSettings settings;
    std::string url;
    std::string nodeSource;
    bool badNodeAnswer;
  };
  const std::vector<Case> cases = {
      {"WHEP node with a port, an IPv4 node is ZLMediaKit", Stream("", StreamingProtocol::RTC),
       Lookup("10.1.2.3:8080", ""), "http://10.1.2.3:8080/index/api/whep?app=live&stream=s", "", false},
      {"RTMP node without a port: 1935", Stream(""), Lookup("10.1.2.3", "nginx"), "rtmp://10.1.2.3:1935/live/s",
       "nginx", false},
      {"origin is ZLMediaKit over the node type",
       with(Stream(""), [](PullConfig& c) { c.vhost = "v.example", c.token = "tok"; }),
       nginxType(Lookup("media.example", "origin")), "rtmp://media.example:1935/live/s?vhost=v.example&token=tok",
       "origin", false},
      {"WHEP nginx node on 8443 is https with the port", Stream("", StreamingProtocol::RTC),
       Lookup("media.example:8443", "nginx"), "https://media.example:8443/whep/live/s", "nginx", false},
      {"a port that is not a number fails the start", Stream(""), Lookup("10.1.2.3:80x", "nginx"), "", "", true},
      {"a failed lookup without a host: no address", Stream(""), Lookup("", ""), "", "", false},
      {"a configured override: no lookup",
       Stream(""),
       [] {
         MediaServerSettings s = Lookup("", "");
         s.hostOverride = "10.9.9.9";
         return s;
       }(),
       "rtmp://10.9.9.9/live/s", "", false},
      {"no proxy: the configured host", Stream("10.0.0.5"), MediaServerSettings{}, "rtmp://10.0.0.5/live/s", "",
       false},
      {"a hostile host gives no address", Stream("evil/x?y"), MediaServerSettings{}, "", "", false},
  };
  for (const Case& c : cases) {
    const streaming::PullUrl built = streaming::BuildPullUrl(c.config, c.settings);
    EXPECT_EQ(built.url, c.url) << c.name;
    EXPECT_EQ(built.nodeSource, c.nodeSource) << c.name;
    EXPECT_EQ(built.badNodeAnswer, c.badNodeAnswer) << c.name;
  }
}

TEST(PullUrlTest, TheLookupIsAskedOnlyWithoutHostOrLocalServer) {
  int asked = 0;
  const MediaServerSettings settings = Lookup("10.1.2.3", "nginx", &asked);
  PullConfig local = Stream("");
  local.useLocalServer = true;
  EXPECT_EQ(streaming::BuildPullUrl(local, settings).url, "");
  EXPECT_EQ(streaming::BuildPullUrl(Stream("10.0.0.5"), settings).url, "rtmp://10.0.0.5/live/s");
  EXPECT_EQ(asked, 0);
  PullConfig noName = Stream("");
  noName.tarvikRsName.clear();
  EXPECT_EQ(streaming::BuildPullUrl(noName, settings).url, "");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(streaming::BuildPullUrl(Stream(""), settings).url, "rtmp://10.1.2.3:1935/live/s");
  EXPECT_EQ(asked, 1);
}

// The configured key signs the stream name and wins over the application's
// values; a stream token fills what is still missing; ZLMediaKit nodes get
// no nginx signature.
TEST(PullUrlTest, NginxSignatureFromTheKeyOrTheToken) {
  const std::string packed = wire::Base64Encode(std::string("vh|live|x|1700|") + kHash);
  struct Case {
    const char* name;
    std::string host;
    std::string key;
    std::string nginxT, nginxToken, token;
    std::string query;  // "signed": t and token of the key
  };
  const std::vector<Case> cases = {
      {"the key signs", "media.example", kKey, "", "", "", "signed"},
      {"the key wins over the application's values", "media.example", kKey, "5", "app", "", "signed"},
      {"the token fills both", "media.example", "", "", "", packed, std::string("t=1700&token=") + kHash},
      {"the token fills only the missing hash", "media.example", "", "5", "", packed,
       std::string("t=5&token=") + kHash},
      {"a token of another form fills nothing", "media.example", "", "", "", wire::Base64Encode("vh|live"), ""},
      {"ZLMediaKit: the stream token as it is", "10.0.0.5", kKey, "", "", "tok", "token=tok"},
  };
  for (const Case& c : cases) {
    PullConfig config = Stream(c.host);
    config.nginxT = c.nginxT;
    config.nginxToken = c.nginxToken;
    config.token = c.token;
    MediaServerSettings settings;
    settings.signingKey = c.key;
    settings.expireSeconds = 600;
    const int64_t before = wire::UnixSecondsNow();
    const std::string url = streaming::BuildPullUrl(config, settings).url;
    const size_t q = url.find('?');
    const std::string query = q == std::string::npos ? "" : url.substr(q + 1);
    if (c.query != "signed") {
      EXPECT_EQ(query, c.query) << c.name;
      continue;
    }
    const size_t amp = query.find("&token=");
    ASSERT_EQ(query.rfind("t=", 0), 0u) << c.name << ": " << url;
    ASSERT_NE(amp, std::string::npos) << c.name << ": " << url;
    const std::string t = query.substr(2, amp - 2);
    EXPECT_GE(std::stoll(t), before + 600) << c.name;
    EXPECT_EQ(query.substr(amp + 7), wire::NginxPublishToken("s", t, kKey)) << c.name;
  }
}

// A platform pull with no host: orvan-devserver's node lookup names the
// nginx node, whose players are checked by the same server's hook; the
// player gets in only with a signature, from the pull section's key or from
// the stream token.
class PlatformPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    const std::string keyFile = dir_.write("publish.key", std::string(kKey) + "\n");
    chmod(keyFile.c_str(), 0600);
    dev_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions{},
                                              std::vector<std::string>{"--publish-key-file", keyFile});
    ASSERT_TRUE(dev_->started()) << dev_->startError();
    const std::string hook = dev_->baseUrl() + "/live/rtmp/on-publish";
    nginx_ = std::make_unique<NginxRtmpProcess>(hook, hook);
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
    ASSERT_TRUE(dev_->setNodeIpAnswer("{\"media_type\":\"RTMP\",\"ip\":\"127.0.0.1:" +
                                      std::to_string(nginx_->port()) + "\",\"node_source\":\"nginx\"}")
                    .ok());
    internal::TarvikManager::getInstance().setProxyAddress(dev_->baseUrl());
  }
  void TearDown() override {
    internal::TarvikManager::getInstance().setProxyAddress("");
    internal::InternalConfig::instance().setConfigPath("");
  }

  // Publishes a test picture as keyframe/show, signed.
  void publish() {
    const std::string t = std::to_string(wire::UnixSecondsNow() + 3600);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/keyframe/show?t=" + t +
                            "&token=" + wire::NginxPublishToken("show", t, kKey);
    std::string error;
    ASSERT_TRUE(publisher_.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=25", "-t", "60", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "25", "-f", "flv", url},
                                 dir_.file("publisher.log"), &error))
        << error;
  }

  TempDir dir_;
  std::unique_ptr<DevServerProcess> dev_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
  ChildProcess publisher_;
};

TEST_F(PlatformPullTest, AHostlessPullFindsItsNodeAndSignsItsLink) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // The stream is up once the hook has let its publisher in (ffmpeg starts slowly on a busy machine).
  ASSERT_TRUE(WaitUntil([&] { return !dev_->requests("/live/rtmp/on-publish").empty(); }, 30s)) << nginx_->errorLog();
  const std::string t = std::to_string(wire::UnixSecondsNow() + 3600);
  const std::string packed =
      wire::Base64Encode("vh|keyframe|x|" + t + "|" + wire::NginxPublishToken("show", t, kKey));
  const struct {
    const char* name;
    bool keyConfigured;
    std::string token;
    bool plays;
  } cases[] = {
      {"signed with the pull section's key", true, "", true},
      {"signed by the stream token", false, packed, true},
      {"unsigned", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::InternalConfig::instance().setConfigPath(dir_.write(
        "orvan_sdk_internal.json", c.keyConfigured ? std::string("{\"pull\":{\"key\":\"") + kKey + "\"}}" : "{}"));
    ASSERT_TRUE(dev_->clearRequests().ok());
    RecordingListener listener;
    PullConfig config;
    config.appName = "keyframe";
    config.streamName = "show";
    config.tarvikRsName = "rs-show";
    config.token = c.token;
    config.connectTimeoutMs = 3000;
    auto player = IPullPlayer::create();
    ASSERT_EQ(player->initialize(config), 0);
    player->setReconnectPolicy(3, 500);
    player->setPullListener(&listener);
    ASSERT_EQ(player->startPull("", nullptr), 0);
    // The node was asked for by resource name and media type.
    const std::vector<RecordedRequest> lookups = dev_->requests("/live/sdk/node-ip");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].header("rs_name"), "rs-show");
    EXPECT_EQ(lookups[0].header("media_type"), "RTMP");
    if (c.plays) {
      EXPECT_TRUE(listener.waitFor([](auto& l) { return !l.frames.empty(); }, 30s)) << nginx_->errorLog();
    } else {
      // nginx asked the hook, which refused: the player never sees a picture.
      EXPECT_TRUE(WaitUntil([&] { return !dev_->requests("/live/rtmp/on-publish").empty(); }, 10s));
      EXPECT_FALSE(listener.waitFor([](auto& l) { return !l.frames.empty(); }, 3s));
    }
    player->stopPull();
  }
}

}  // namespace
}  // namespace orvan::test
