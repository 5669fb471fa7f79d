// Which account service a process uses: only one named in the internal
// configuration, by an https URL (or http to this machine); anything else
// leaves the account off (there is no built-in address to fall back on).
#include "session/wiring/account_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kestov {
namespace {

TEST(AccountServiceConfig, OnlyAnHttpsOrLoopbackHttpUrlInTheConfigurationTurnsTheAccountOn) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no configuration file at all
    std::optional<AccountServiceConfig> expected;
  };
  const Case cases[] = {
      {"no file", nullptr, std::nullopt},
      {"no account section", R"({"signaling": {"url": "ws://127.0.0.1:1"}})", std::nullopt},
      {"section not an object", R"({"account": "http://127.0.0.1:8089"})", std::nullopt},
      {"no url", R"({"account": {"caFile": "/tmp/ca.pem"}})", std::nullopt},
      {"url not a string", R"({"account": {"url": 8089}})", std::nullopt},
      {"other scheme", R"({"account": {"url": "ftp://example.org"}})", std::nullopt},
      {"websocket scheme", R"({"account": {"url": "ws://127.0.0.1:8089"}})", std::nullopt},
      {"http to this machine", R"({"account": {"url": "http://127.0.0.1:8089"}})",
       AccountServiceConfig{"http://127.0.0.1:8089", ""}},
      {"http to localhost", R"({"account": {"url": "http://localhost/"}})", AccountServiceConfig{"http://localhost/", ""}},
      {"http across a network", R"({"account": {"url": "http://192.0.2.7:8089"}})", std::nullopt},
      {"http to a look-alike host", R"({"account": {"url": "http://127.0.0.1.example.org"}})", std::nullopt},
      {"http with this machine as user info", R"({"account": {"url": "http://127.0.0.1:80@other-host/"}})",
       std::nullopt},
      {"http with user info before this machine", R"({"account": {"url": "http://me@127.0.0.1:8089/"}})",
       std::nullopt},
      {"http with a fragment naming another host", R"({"account": {"url": "http://127.0.0.1:8089#@other-host/"}})",
       std::nullopt},
      {"http to IPv6 loopback", R"({"account": {"url": "http://[::1]:8089/vexi"}})",
       AccountServiceConfig{"http://[::1]:8089/vexi", ""}},
      {"http with a backslash after this machine", R"({"account": {"url": "http://127.0.0.1\\@other-host/"}})",
       std::nullopt},
      {"https with authority", R"({"account": {"url": "https://acct.example", "caFile": "/etc/ca.pem",}})",
       AccountServiceConfig{"https://acct.example", "/etc/ca.pem"}},
  };
  orvan::test::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = c.file ? dir.write("orvan_sdk_internal.json", c.file) : dir.file("missing.json");
    ::setenv("VEXICAP_SDK_INTERNAL_CONFIG", path.c_str(), 1);
    const auto config = LoadAccountServiceConfig();
    ASSERT_EQ(config.has_value(), c.expected.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->url, c.expected->url) << c.name;
    EXPECT_EQ(config->caFile, c.expected->caFile) << c.name;
  }
  ::unsetenv("VEXICAP_SDK_INTERNAL_CONFIG");
}

}  // namespace
}  // namespace kestov
