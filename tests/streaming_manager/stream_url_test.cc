// The push URL forms, the stream-token step and the lenient token helpers:
// tables of configurations and the text each one must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_api/orvan_token.h"
#include "streaming_manager/stream_url.h"
#include "streaming_manager/streaming_session_impl.h"
#include "wire/base64.h"
#include "wire/join_token.h"
#include "wire/nginx_publish_token.h"

namespace orvan::internal {
namespace {

StreamConfig Config(const std::string& host, const std::string& app, const std::string& stream) {
  StreamConfig config;
  config.host = host;
  config.appName = app;
  config.streamName = stream;
  return config;
}

struct UrlCase {
  const char* name;
  StreamConfig config;
  StreamingProtocol protocol;
  PushServerSettings settings;
  std::string url;
  std::string tcUrl;
};

TEST(StreamUrlTest, FormsFollowProtocolFamilyAndSettings) {
  auto withVhost = [](StreamConfig c, const std::string& vhost) {
    c.vhost = vhost;
    return c;
  };
  auto withAuth = [](StreamConfig c, const std::string& t, const std::string& token) {
    c.nginxT = t;
    c.nginxToken = token;
    return c;
  };
  auto withToken = [](StreamConfig c, const std::string& token) {
    c.token = token;
    return c;
  };
  PushServerSettings whip8443;
  whip8443.httpPort = 8443;
  PushServerSettings whip443;
  whip443.httpPort = 443;
  PushServerSettings nginxType;
  nginxType.nodeType = "nginx";
  const std::vector<UrlCase> cases = {
      {"ipv4 literal picks ZLMediaKit with the default vhost", Config("10.0.0.5", "live", "s1"),
       StreamingProtocol::RTMP, {}, "rtmp://10.0.0.5:1935/live/s1?vhost=__defaultVhost__", ""},
      {"a name picks nginx, its port cut, tcUrl from the vhost",
       withAuth(withVhost(Config("media.example:1940", "live", "s1"), "v.example"), "99", "abc"),
       StreamingProtocol::RTMP, {}, "rtmp://media.example:1935/live/s1?t=99&token=abc", "rtmp://v.example/live"},
      {"nginx without vhost has no tcUrl", Config("media.example", "live", "s1"), StreamingProtocol::RTMP, {},
       "rtmp://media.example:1935/live/s1", ""},
      {"WHIP on 8443 is https with the port", Config("media.example", "live", "s"), StreamingProtocol::RTC, whip8443,
       "https://media.example:8443/whip/live/s", ""},
      {"WHIP on 443 is https without the port", Config("media.example", "live", "s"), StreamingProtocol::RTC,
       whip443, "https://media.example/whip/live/s", ""},
      {"WHIP on 80 is plain without the port", Config("media.example", "live", "s"), StreamingProtocol::RTC, {},
       "http://media.example/whip/live/s", ""},
      {"WHIP nginx without app: the stream right after the authority", Config("media.example", "", "s"),
       StreamingProtocol::RTC, {}, "http://media.example/s", ""},
      {"WHIP ZLMediaKit: only vhost and token in the query",
       withToken(withVhost(Config("10.1.2.3", "", ""), "v.example"), "tok"), StreamingProtocol::RTC, {},
       "http://10.1.2.3/index/api/whip?vhost=v.example&token=tok", ""},
      {"the node type wins over the host's form", Config("10.0.0.5", "live", "s1"), StreamingProtocol::RTMP,
       nginxType, "rtmp://10.0.0.5:1935/live/s1", ""},
      {"names are percent-encoded, never a new parameter", Config("media.example", "live", "a?t=1&x"),
       StreamingProtocol::RTMP, {}, "rtmp://media.example:1935/live/a%3Ft%3D1%26x", ""},
      {"no host and no lookup: no URL", Config("", "live", "s1"), StreamingProtocol::RTMP, {}, "", ""},
      {"a host that is not one: no URL", Config("evil/host", "live", "s1"), StreamingProtocol::RTMP, {}, "", ""},
  };
  for (const UrlCase& c : cases) {
    const BuiltStreamUrl built = BuildStreamUrl(c.config, c.protocol, c.settings);
    EXPECT_EQ(built.url, c.url) << c.name;
    EXPECT_EQ(built.tcUrl, c.tcUrl) << c.name;
  }
}

// A signing key signs the stream name: t is now plus the configured
// lifetime (a negative one counting as none, never a time already past), the
// token the MD5 of stream, t and key; the application's own values give way.
TEST(StreamUrlTest, ASigningKeySignsTheStreamName) {
  struct SigningCase {
    const char* name;
    std::string stream;
    int32_t expireSeconds;
    int64_t lifetime;  // the t expected, less now; -1: no signature
  };
  const std::vector<SigningCase> cases = {
      {"the configured lifetime", "s1", 60, 60},
      {"the default lifetime", "s1", kDefaultExpireSeconds, kDefaultExpireSeconds},
      {"a negative lifetime counts as none", "s1", -100, 0},
      {"no stream name: nothing to sign", "", 60, -1},
  };
  for (const SigningCase& c : cases) {
    for (const StreamingProtocol protocol : {StreamingProtocol::RTMP, StreamingProtocol::RTC}) {
      StreamConfig config = Config("media.example", "live", c.stream);
      config.nginxT = "5";
      config.nginxToken = "app-token";
      PushServerSettings settings;
      settings.nodeType = "nginx";
      settings.signingKey = "k";
      settings.expireSeconds = c.expireSeconds;
      const int64_t before = wire::UnixSecondsNow();
      const std::string url = BuildStreamUrl(config, protocol, settings).url;
      const int64_t after = wire::UnixSecondsNow();
      const size_t query = url.find("?t=");
      ASSERT_NE(query, std::string::npos) << c.name << ": " << url;
      const size_t amp = url.find("&token=", query);
      ASSERT_NE(amp, std::string::npos) << c.name << ": " << url;
      const std::string t = url.substr(query + 3, amp - query - 3);
      const std::string token = url.substr(amp + 7);
      if (c.lifetime < 0) {
        EXPECT_EQ(t, "5") << c.name;
        EXPECT_EQ(token, "app-token") << c.name;
        continue;
      }
      const int64_t expiry = std::stoll(t);
      EXPECT_GE(expiry, before + c.lifetime) << c.name;
      EXPECT_LE(expiry, after + c.lifetime) << c.name;
      EXPECT_EQ(token, wire::NginxPublishToken(c.stream, t, "k")) << c.name;
    }
  }
}

TEST(StreamUrlTest, NodeLookupDecidesHostPortAndFamily) {
  struct LookupCase {
    const char* name;
    StreamingProtocol protocol;
    std::string address;
    std::string source;
    std::string nodeType;
    std::string url;
  };
  const std::vector<LookupCase> cases = {
      {"origin picks ZLMediaKit over node_type nginx", StreamingProtocol::RTMP, "1.2.3.4", "origin", "nginx",
       "rtmp://1.2.3.4:1935/live/s?vhost=__defaultVhost__"},
      {"RTC node with a port keeps it", StreamingProtocol::RTC, "1.2.3.4:8080", "nginx", "",
       "http://1.2.3.4:8080/whip/live/s"},
      {"a port that is not a number is a failed lookup", StreamingProtocol::RTC, "1.2.3.4:80x", "nginx", "", ""},
  };
  for (const LookupCase& c : cases) {
    StreamConfig config = Config("", "live", "s");
    config.tarvikRsName = "rs";
    PushServerSettings settings;
    settings.nodeType = c.nodeType;
    settings.lookup = [&](const std::string&, const std::string&, const std::string&, std::string* address,
                          std::string* source) {
      *address = c.address;
      *source = c.source;
      return true;
    };
    EXPECT_EQ(BuildStreamUrl(config, c.protocol, settings).url, c.url) << c.name;
  }
  // Local-server mode never looks up.
  StreamConfig local = Config("", "live", "s");
  local.useLocalServer = true;
  local.tarvikRsName = "rs";
  PushServerSettings settings;
  bool asked = false;
  settings.lookup = [&](auto&&...) { return asked = true; };
  EXPECT_EQ(BuildStreamUrl(local, StreamingProtocol::RTMP, settings).url, "");
  EXPECT_FALSE(asked);
}

TEST(StreamUrlTest, TokenSetsVhostAndAppAndTheDomainWins) {
  struct TokenCase {
    const char* name;
    std::string decoded;  // empty: the token text is used as given
    std::string raw;
    std::string domain;
    std::string vhost;
    std::string app;
  };
  const std::vector<TokenCase> cases = {
      {"two fields", "v.example|app1", "", "", "v.example", "app1"},
      {"five fields", "v.example|app1|x|123|abc", "", "", "v.example", "app1"},
      {"empty app keeps the caller's", "v.example|", "", "", "caller.vhost", "callerapp"},
      {"one field keeps the caller's", "v.example", "", "", "caller.vhost", "callerapp"},
      {"not base64 keeps the caller's", "", "a.b*c", "", "caller.vhost", "callerapp"},
      {"the domain replaces the token's vhost", "v.example|app1", "", "d.example", "d.example", "app1"},
  };
  for (const TokenCase& c : cases) {
    StreamConfig config;
    config.vhost = "caller.vhost";
    config.appName = "callerapp";
    config.token = c.decoded.empty() ? c.raw : wire::Base64Encode(c.decoded);
    ApplyStreamToken(&config, c.domain);
    EXPECT_EQ(config.vhost, c.vhost) << c.name;
    EXPECT_EQ(config.appName, c.app) << c.name;
  }
}

TEST(TokenHelpersTest, ForgivingBase64AcceptsBothAlphabetsPaddingAndBreaks) {
  const std::string bytes = "\xfb\xff\xbe|vhost|app";
  const std::string standard = wire::Base64Encode(bytes);
  std::string urlSafe = standard;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = standard;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const std::string broken = standard.substr(0, 4) + "\r\n " + standard.substr(4);
  for (const std::string& text : {standard, urlSafe, unpadded, broken}) {
    EXPECT_EQ(OrvanBase64DecodeForgiving(text), bytes) << text;
  }
  EXPECT_EQ(OrvanBase64DecodeForgiving("QUJD.REVG"), "");
  EXPECT_EQ(OrvanBase64DecodeForgiving("QUJD*"), "");
  EXPECT_EQ(OrvanBase64DecodeForgiving("QQ"), "A");
  EXPECT_EQ(OrvanBase64DecodeForgiving("QUJDR"), "ABC");
}

TEST(TokenHelpersTest, SplitAndVhost) {
  EXPECT_EQ(OrvanSplitPipes("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(OrvanSplitPipes(""), (std::vector<std::string>{""}));
  EXPECT_EQ(OrvanExtractVhost(wire::Base64Encode("v.example|chan")), "v.example");
  EXPECT_EQ(OrvanExtractVhost(wire::Base64Encode("whole")), "whole");
  EXPECT_EQ(OrvanExtractVhost("bad.token"), "");
  EXPECT_EQ(OrvanExtractVhost(""), "");
}

TEST(SessionRulesTest, FullUrlAndErrorCodes) {
  StreamConfig config = Config("rtmp://h:1936/", "live", "room");
  config.streamKey = "k&1";
  EXPECT_EQ(FullStreamUrl(config), "rtmp://h:1936/live/room?key=k%261");
  EXPECT_EQ(FullStreamUrl(Config("rtmp://h", "", "room")), "rtmp://h/room");
  // A signed nginx publish carries its expiry and token after the key.
  config.nginxT = "1700000000";
  config.nginxToken = "0123abcd";
  EXPECT_EQ(FullStreamUrl(config), "rtmp://h:1936/live/room?key=k%261&t=1700000000&token=0123abcd");
  config.streamKey.clear();
  EXPECT_EQ(FullStreamUrl(config), "rtmp://h:1936/live/room?t=1700000000&token=0123abcd");
  const std::vector<std::pair<int, int>> codes = {{0, 104}, {1, 300}, {2, 201}, {3, 900}, {4, 900}, {-1, 900}};
  for (const auto& [category, code] : codes) EXPECT_EQ(SessionErrorCode(category), code) << category;
  EXPECT_STREQ(SessionStateName(static_cast<SessionState>(9)), "UNKNOWN");
}

}  // namespace
}  // namespace orvan::internal
