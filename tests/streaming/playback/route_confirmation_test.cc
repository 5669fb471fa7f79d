// Route confirmation of third-party rtmp(s) addresses: the address grammar,
// the request and answer formats, and the pull player asking the routing
// service of the development server before it plays a stream published to a
// real nginx, directly (passthrough) or from the sink node the service names.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "c_api/route_confirmer.h"
#include "streaming/playback/external_rtmp_route_resolver.h"
#include "streaming/playback/nginx_playback_test.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/dev_server_process.h"
#include "support/log_capture.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;
using streaming::ExternalRtmpRouteResolver;
using streaming::ParsedUrl;
using streaming::RouteMode;
using streaming::RouteResponse;
using streaming::UrlParse;

TEST(ExternalRouteRulesTest, AddressesSplitIntoSchemeHostPortPathAndQuery) {
  struct Case {
    const char* url;
    UrlParse outcome;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"RTMP://Media-Host.:1936/live/s?x=1#y", UrlParse::kOk, "rtmp", "media-host", 1936, "/live/s", "x=1"},
      {"rtmp://user:pw@Media-Host.:1936/live/s?x=1#y", UrlParse::kOk, "rtmp", "media-host", 1936, "/live/s", "x=1"},
      // FFmpeg connects to the host after the last '@': that is the one confirmed.
      {"rtmp://u:p@x@evil.example/app/s", UrlParse::kOk, "rtmp", "evil.example", 0, "/app/s", ""},
      {"rtmps://[fe80::1]:443/a", UrlParse::kOk, "rtmps", "fe80::1", 443, "/a", ""},
      {"rtmps://[FE80::1]/a", UrlParse::kOk, "rtmps", "fe80::1", 0, "/a", ""},
      {"rtmp://h", UrlParse::kOk, "rtmp", "h", 0, "/", ""},
      {"rtmp://h#frag?x=1", UrlParse::kOk, "rtmp", "h", 0, "/", ""},
      {"rtmp://h/a/b#f?x=1", UrlParse::kOk, "rtmp", "h", 0, "/a/b", ""},
      // A query right after the host is no part of it (it is never sent).
      {"rtmp://h:1935?key=secret", UrlParse::kOk, "rtmp", "h", 1935, "/", "key=secret"},
      {"rtmp:///live/x", UrlParse::kOk, "rtmp", "", 0, "/live/x", ""},
      {"http://h/a", UrlParse::kMalformed},
      {"://h/a", UrlParse::kMalformed},
      {"rtmp:/h/a", UrlParse::kMalformed},
      {"rtmpt://h/a", UrlParse::kMalformed},
      {"rtmp://[fe80::1/a", UrlParse::kMalformed},
      {"rtmp://h:abc/a", UrlParse::kBadPort},
      {"rtmp://h:/a", UrlParse::kBadPort},
      {"rtmp://h:-1/a", UrlParse::kBadPort},
      {"rtmp://h:65536/a", UrlParse::kBadPort},
      {"rtmps://[::1]:x/a", UrlParse::kBadPort},
      {"rtmp://h:0/a", UrlParse::kBadPort},
      {"rtmp://h:+1/a", UrlParse::kBadPort},
      {"rtmp://h:01935/a", UrlParse::kOk, "rtmp", "h", 1935, "/a", ""},
      {"rtmp://[fe80::1%eth0]:1936/a", UrlParse::kOk, "rtmp", "fe80::1%eth0", 1936, "/a", ""},
      // Where FFmpeg and a last-':' reading would see different hosts or
      // ports, the address is refused.
      {"rtmp://a:1:2/x", UrlParse::kMalformed},
      {"rtmp://fe80::1/x", UrlParse::kMalformed},
      {"rtmp://[::1]c]:1936/x", UrlParse::kMalformed},
      {"rtmp://[::1]x/a", UrlParse::kMalformed},
      {"rtmp://[a:b]/x", UrlParse::kMalformed},
      {"rtmp://a]b/x", UrlParse::kMalformed},
      {"rtmp://a[b]/x", UrlParse::kMalformed},
      {"rtmp://h o/x", UrlParse::kMalformed},
      {"rtmp://h%2fx/y", UrlParse::kMalformed},
  };
  ParsedUrl longHost;
  EXPECT_EQ(ExternalRtmpRouteResolver::ParseUrlChecked("rtmp://" + std::string(300, 'a') + ".example/x", &longHost),
            UrlParse::kMalformed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl parsed;
    ASSERT_EQ(ExternalRtmpRouteResolver::ParseUrlChecked(c.url, &parsed), c.outcome);
    EXPECT_EQ(ExternalRtmpRouteResolver::ParseUrl(c.url, &parsed), c.outcome == UrlParse::kOk);
    if (c.outcome != UrlParse::kOk) continue;
    EXPECT_EQ(parsed.scheme, c.scheme);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.resourcePath, c.path);
    EXPECT_EQ(parsed.query, c.query);
  }
  EXPECT_EQ(ExternalRtmpRouteResolver::NormalizeHost("Example.COM."), "example.com");
  EXPECT_EQ(ExternalRtmpRouteResolver::NormalizeHost("a.."), "a.");
}

TEST(ExternalRouteRulesTest, SinkAddressesUseTheConnectHostAndPortAndKeepPathAndQuery) {
  struct Case {
    const char* source;
    const char* host;
    int port;
    const char* sink;
  };
  const Case cases[] = {
      {"rtmp://ext/live/s?k=1", "10.0.0.9", 1935, "rtmp://10.0.0.9/live/s?k=1"},
      {"rtmp://ext/live/s", "10.0.0.9", 1936, "rtmp://10.0.0.9:1936/live/s"},
      {"rtmps://ext/live/s", "sink.example", 443, "rtmps://sink.example/live/s"},
      {"rtmps://ext/live/s", "sink.example", 1935, "rtmps://sink.example:1935/live/s"},
      {"rtmps://[fe80::1]:443/a", "fe80::1", 443, "rtmps://[fe80::1]/a"},
      {"rtmp://ext", "[::1]", 1940, "rtmp://[::1]:1940/"},
      {"rtmp://ext/a", "h", 0, "rtmp://h/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ParsedUrl parsed;
    ASSERT_TRUE(ExternalRtmpRouteResolver::ParseUrl(c.source, &parsed));
    EXPECT_EQ(ExternalRtmpRouteResolver::BuildSinkUrl(parsed, c.host, c.port), c.sink);
  }
}

// The route is confirmed for the host and port the puller's connector will
// dial: every address the check accepts must read the same to FFmpeg.
TEST(ExternalRouteRulesTest, AcceptedAddressesReadTheSameToFfmpeg) {
  const char* const addresses[] = {
      "rtmp://a:1:2/x",        "rtmp://a:1/x",           "rtmp://u:p@a:1@b:2/x",   "rtmp://[::1]:1936/x",
      "rtmp://[::1]c]:1936/x", "rtmp://[a:b]c]:1936/x",  "rtmp://x[::1]:5/x",      "rtmp://[::1]:5:6/x",
      "rtmp://h:12a/x",        "rtmp://h: 1/x",          "rtmp://h:1935?x=:1/y",   "rtmp://h#:1/x",
      "rtmps://H.Example.:443", "rtmp://[FE80::1%lo]/x", "rtmp://h@/x",            "rtmp://@h:7/x",
      "rtmp://h:65535/x",      "rtmp://h:99999/x",       "rtmp://h::1/x",          "rtmp://::1/x",
  };
  for (const char* url : addresses) {
    SCOPED_TRACE(url);
    ParsedUrl parsed;
    if (ExternalRtmpRouteResolver::ParseUrlChecked(url, &parsed) != UrlParse::kOk) continue;
    char host[256] = {};
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, url);
    EXPECT_EQ(ExternalRtmpRouteResolver::NormalizeHost(host), parsed.host);
    EXPECT_EQ(port < 0 ? 0 : port, parsed.port);
  }
}

TEST(ExternalRouteRulesTest, ConnectHostsRebuildIntoAddressesThatReadBackTheSameHostAndPort) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.9", true},  {"sink.example", true}, {"fe80::1", true},  {"[fe80::1]", true},
      {"[a:b]c]", false},  {"a]b", false},         {"[::1", false},    {"::1]", false},
      {"a:1", false},      {"a:1:2", false},       {"[zz::1]", false}, {"h%2f", false},
      {"[::1]:5", false},  {"h o", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string answer = nlohmann::json{{"protocol_version", 1},
                                              {"route_mode", "sink"},
                                              {"connect_host", c.host},
                                              {"connect_port", 1936}}
                                   .dump();
    RouteResponse response;
    ASSERT_EQ(ExternalRtmpRouteResolver::ParseResponseJson(answer, &response), c.ok);
    if (!c.ok) continue;
    ParsedUrl source;
    ASSERT_TRUE(ExternalRtmpRouteResolver::ParseUrl("rtmp://ext/live/s", &source));
    const std::string sink =
        ExternalRtmpRouteResolver::BuildSinkUrl(source, response.connectHost, response.connectPort);
    ParsedUrl back;
    ASSERT_EQ(ExternalRtmpRouteResolver::ParseUrlChecked(sink, &back), UrlParse::kOk) << sink;
    std::string expected = c.host;
    if (expected.front() == '[') expected = expected.substr(1, expected.size() - 2);
    EXPECT_EQ(back.host, expected);
    EXPECT_EQ(back.port, 1936);
    EXPECT_EQ(back.resourcePath, "/live/s");
  }
}

TEST(ExternalRouteRulesTest, AnswersAreCheckedStrictly) {
  struct Case {
    const char* text;
    bool ok;
    RouteMode mode;
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"request_id":"r","route_mode":"passthrough"})", true, RouteMode::PASSTHROUGH},
      {R"({"protocol_version":2,"route_mode":"passthrough"})", true, RouteMode::PASSTHROUGH},
      {R"({"protocol_version":1,"request_id":"r","route_mode":"sink","connect_host":"10.0.0.9","connect_port":1936})",
       true, RouteMode::SINK},
      {R"({"protocol_version":1,"request_id":"r","route_mode":"sink","connect_host":"","connect_port":1935})", false},
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"h"})", false},
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"h","connect_port":0})", false},
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"h","connect_port":70000})", false},
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"h","connect_port":"1935"})", false},
      // The connect host names a host and nothing more.
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"evil/x?","connect_port":1935})", false},
      {R"({"protocol_version":1,"route_mode":"sink","connect_host":"u@h","connect_port":1935})", false},
      {R"({"protocol_version":1,"route_mode":"detour"})", false},
      {R"({"protocol_version":1,"route_mode":1})", false},
      {R"({"protocol_version":"1","route_mode":"passthrough"})", false},
      {R"({"protocol_version":1,"request_id":7,"route_mode":"passthrough"})", false},
      {R"({"route_mode":"passthrough"})", false},
      {R"({"protocol_version":1})", false},
      {R"([{"protocol_version":1,"route_mode":"passthrough"}])", false},
      {R"({"protocol_version":1,"route_mode":"passthrough"} x)", false},
      {"{/*c*/\"protocol_version\":1,\"route_mode\":\"passthrough\"}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RouteResponse response;
    EXPECT_EQ(ExternalRtmpRouteResolver::ParseResponseJson(c.text, &response), c.ok);
    if (c.ok) {
      EXPECT_EQ(response.routeMode, c.mode);
    }
  }
  RouteResponse sink;
  ASSERT_TRUE(ExternalRtmpRouteResolver::ParseResponseJson(
      R"({"protocol_version":1,"request_id":"r","route_mode":"sink","connect_host":"10.0.0.9","connect_port":1936})",
      &sink));
  EXPECT_EQ(sink.requestId, "r");
  EXPECT_EQ(sink.connectHost, "10.0.0.9");
  EXPECT_EQ(sink.connectPort, 1936);
}

TEST(ExternalRouteRulesTest, RequestBodyIsCompactSortedAndCarriesNoQuery) {
  ParsedUrl parsed;
  ASSERT_TRUE(ExternalRtmpRouteResolver::ParseUrl("rtmps://Ext.Example:1936/live/s?key=secret", &parsed));
  EXPECT_EQ(ExternalRtmpRouteResolver::BuildRequestJson(parsed, "id-1", "orvanstaging", "inst", "pkg", "mac", "3.0.3.3"),
            R"({"app_package":"pkg","host":"ext.example","install_id":"inst","platform":"mac","port":1936,)"
            R"("protocol_version":1,"request_id":"id-1","resource_path":"/live/s","scheme":"rtmps",)"
            R"("sdk_channel":"orvanstaging","sdk_version":"3.0.3.3"})");
  ASSERT_TRUE(ExternalRtmpRouteResolver::ParseUrl("rtmp://h", &parsed));
  EXPECT_EQ(ExternalRtmpRouteResolver::BuildRequestJson(parsed, "r", "c", "i", "p\"q", "mac", "v"),
            R"({"app_package":"p\"q","host":"h","install_id":"i","platform":"mac","protocol_version":1,)"
            R"("request_id":"r","resource_path":"/","scheme":"rtmp","sdk_channel":"c","sdk_version":"v"})");
  const std::string a = ExternalRtmpRouteResolver::GenerateUuid();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos) << a;
  EXPECT_NE(a, ExternalRtmpRouteResolver::GenerateUuid());
}

// The development server stands for the Tarvik proxy and its routing service.
class RouteConfirmationTest : public NginxPlaybackTest {
 protected:
  void SetUp() override {
    NginxPlaybackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dev_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER);
    ASSERT_TRUE(dev_->started()) << dev_->startError();
    ASSERT_EQ(MakeTestFile(dir_.file("source.flv"), 4.0), "");
    std::string error;
    ASSERT_TRUE(publisher_.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                  "-i", dir_.file("source.flv"), "-c", "copy", "-f", "flv", nginx_->publishUrl("hls", "routed")},
                                 dir_.file("publisher.log"), &error))
        << error;
    capi::InstallTarvikRouteConfirmer();
    internal::TarvikManager::getInstance().setProxyAddress(dev_->baseUrl());
  }
  void TearDown() override { internal::TarvikManager::getInstance().setProxyAddress(""); }

  void SetRoute(const std::string& answerJson) {
    ASSERT_EQ(dev_->request("POST", "/_dev/node-ip/external", answerJson).status, 200) << answerJson;
  }

  // Starts a player on `url`; its result, with the listener kept for the events.
  int Start(const std::string& url, RecordingListener& listener, std::unique_ptr<IPullPlayer>& player) {
    player = IPullPlayer::create();
    PullConfig config;
    if (player->initialize(config) != 0) return -1;
    player->setPullListener(&listener);
    return player->startPull(url, nullptr);
  }

  std::unique_ptr<DevServerProcess> dev_;
  ChildProcess publisher_;
};

TEST_F(RouteConfirmationTest, ThirdPartyStreamPlaysThroughPassthroughAndThroughTheSink) {
  const std::string direct = nginx_->hlsRtmpUrl("routed") + "?key=secret-stream-key";
  const std::string sinkAddress = "127.0.0.1:" + std::to_string(nginx_->port());
  {
    LogCapture log;
    SetRoute(R"({"route_mode":"passthrough"})");
    RecordingListener listener;
    std::unique_ptr<IPullPlayer> player;
    ASSERT_EQ(Start(direct, listener, player), 0);
    EXPECT_TRUE(listener.waitFor([](auto& l) { return l.firstWidth > 0; }, 20s)) << "no video through passthrough";
    player->stopPull();
    const std::vector<RecordedRequest> sent = dev_->requests("/live/sdk/node-ip/external");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent[0].body.find("secret"), std::string::npos) << sent[0].body;
    const nlohmann::json body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["host"], "127.0.0.1");
    EXPECT_EQ(body["port"], nginx_->port());
    EXPECT_EQ(body["resource_path"], "/hls/routed");
    EXPECT_EQ(body["scheme"], "rtmp");
    EXPECT_EQ(body["platform"], "mac");
    EXPECT_EQ(body.size(), 11u);
    EXPECT_FALSE(log.contains("secret-stream-key"));
    EXPECT_TRUE(log.contains(": Requesting route confirmation for rtmp://" + sinkAddress));
    EXPECT_TRUE(log.contains(": Route mode = passthrough"));
  }
  {
    LogCapture log;
    // The address names a host that does not exist: only the sink plays.
    SetRoute(R"({"route_mode":"sink","connect_host":"127.0.0.1","connect_port":)" + std::to_string(nginx_->port()) +
             "}");
    RecordingListener listener;
    std::unique_ptr<IPullPlayer> player;
    ASSERT_EQ(Start("rtmp://third-party.invalid/hls/routed", listener, player), 0);
    EXPECT_TRUE(listener.waitFor([](auto& l) { return l.firstWidth > 0; }, 20s)) << "no video from the sink";
    player->stopPull();
    EXPECT_TRUE(log.contains(": Route mode = sink (no URL logging)"));
    for (const std::string& line : log.matching(sinkAddress + "/hls/routed")) ADD_FAILURE() << "sink address logged: " << line;
  }
}

TEST_F(RouteConfirmationTest, EveryRouteFailureRefusesTheStartWith900) {
  struct Case {
    const char* answer;
    const char* message;
  };
  const Case cases[] = {
      {R"({"status":500,"body":"down"})", "Route service unavailable"},
      {R"({"body":"not json"})", "Route service unavailable"},
      {R"({"request_id":"someone-else"})", "Route service unavailable"},
      {R"({"route_mode":"sink","connect_host":"","connect_port":1935})", "Route service unavailable"},
      {R"({"route_mode":"detour"})", "Route service unavailable"},
      {R"({"delay_ms":5000})", "Route service unavailable"},
      {R"({"protocol_version":2})", "Invalid route response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    SetRoute(c.answer);
    RecordingListener listener;
    std::unique_ptr<IPullPlayer> player;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Start(nginx_->hlsRtmpUrl("routed"), listener, player), 900);
    // One attempt, given up after 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_TRUE(listener.sawEvent(std::string("error 0 ") + c.message));
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_TRUE(listener.frames.empty());
  }
  EXPECT_EQ(dev_->requests("/live/sdk/node-ip/external").size(), std::size(cases));

  // Without the proxy address nothing is asked.
  internal::TarvikManager::getInstance().setProxyAddress("");
  RecordingListener listener;
  std::unique_ptr<IPullPlayer> player;
  EXPECT_EQ(Start(nginx_->hlsRtmpUrl("routed"), listener, player), 900);
  EXPECT_TRUE(listener.sawEvent("error 0 Third-party stream rejected: routing service unavailable."));
  EXPECT_EQ(Start("rtmp://h:port/a", listener, player), 900);
  EXPECT_EQ(Start("rtmp://[::1/a", listener, player), 1);
  EXPECT_EQ(dev_->requests("/live/sdk/node-ip/external").size(), std::size(cases));
}

}  // namespace
}  // namespace orvan::test
