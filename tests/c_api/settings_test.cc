// Process-wide exports: error texts, the install id rules, configuration
// lookups with their fallback and the proxy address in effect.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "internal/install_id_store.h"
#include "internal/internal_config.h"
#include "orvan/orvan_c.h"
#include "orvan/orvan_global_c.h"
#include "orvan/orvan_log.h"
#include "support/dev_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan {
namespace {

// The application's local-log switch takes a bool and answers 0, and its
// state reads back through orvan_is_local_log_enabled.
TEST(SettingsCApiTest, LocalLogSwitchTakesABoolAndAnswersZero) {
  static_assert(std::is_same_v<decltype(&orvan_set_local_log_enabled), int (*)(bool)>);
  const bool before = orvan_is_local_log_enabled();
  for (const bool on : {true, false, true}) {
    EXPECT_EQ(orvan_set_local_log_enabled(on), 0);
    EXPECT_EQ(orvan_is_local_log_enabled(), on);
  }
  orvan_set_local_log_enabled(before);
}

TEST(SettingsCApiTest, EveryCodeHasATextAndOthersAreUnknown) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "Success"},          {1, "Invalid argument"},     {4, "Not in channel"},
               {9, "Room is full"},     {105, "Data channel send buffer full"},
               {207, "Microphone is muted by the system"},           {301, "Token expired"},
               {401, "Install id could not be saved"},               {901, "Not supported"},
               {8, "Unknown error"},    {106, "Unknown error"},      {-1, "Unknown error"},
               {902, "Unknown error"}};
  for (const auto& c : cases) EXPECT_STREQ(orvan_error_to_string(c.code), c.text) << c.code;
}

TEST(SettingsCApiTest, InstallIdIsTrimmedCheckedSavedAndFixedOnceInUse) {
  test::TempDir dir;
  const std::string defaults = dir.file("user_defaults.json");
  internal::InstallIdStore store(defaults);
  using Outcome = internal::InstallIdOutcome;
  EXPECT_EQ(store.set(" \tmac-1.a_b \n"), Outcome::kAccepted);
  EXPECT_EQ(store.current(), "mac-1.a_b");
  EXPECT_NE(test::ReadFile(defaults).find("\"mac-1.a_b\""), std::string::npos) << "saved";
  for (const std::string bad : {std::string("a b"), std::string(""), std::string("  "), std::string(129, 'x'),
                                std::string("id/../x")}) {
    std::string reason;
    EXPECT_EQ(store.set(bad, &reason), Outcome::kInvalid) << bad;
    EXPECT_EQ(reason, "install id must be 1-128 chars of [A-Za-z0-9._-]");
  }
  EXPECT_EQ(store.set(std::string(128, 'x')), Outcome::kAccepted);
  EXPECT_EQ(store.acquire(), std::string(128, 'x'));
  EXPECT_EQ(store.set("another"), Outcome::kInUse);
  EXPECT_EQ(store.set(std::string(128, 'x')), Outcome::kAccepted) << "the id in use again";
  EXPECT_EQ(store.current(), std::string(128, 'x'));

  // A fresh store reads what was saved.
  internal::InstallIdStore reread(defaults);
  EXPECT_EQ(reread.current(), std::string(128, 'x'));
  dir.write("plain-file", "");
  internal::InstallIdStore unwritable(dir.file("plain-file/user_defaults.json"));
  EXPECT_EQ(unwritable.set("fine"), Outcome::kNotSaved);

  EXPECT_EQ(orvan_set_install_id(nullptr), 1);
  EXPECT_EQ(orvan_set_install_id("has space"), 1);
}

TEST(SettingsCApiTest, ConfigLookupsFallBackToServerAndProxyToTheFile) {
  test::TempDir dir;
  ASSERT_EQ(orvan_set_internal_config_path(
                dir.write("config.json", R"({"server": {"host": "srv", "key": "k1"}, "push": {"host": "",
                                             "key": "pushkey"}, "proxy": {"addr": ""}})")
                    .c_str()),
            0);
  char out[16];
  EXPECT_EQ(orvan_get_internal_config_string("push", "host", out, sizeof out), 0);
  EXPECT_STREQ(out, "srv") << "an empty value falls back to [server]";
  EXPECT_EQ(orvan_get_internal_config_string("push", "key", out, sizeof out), 0);
  EXPECT_STREQ(out, "pushkey");
  EXPECT_EQ(orvan_get_internal_config_string(nullptr, "key", out, sizeof out), 0);
  EXPECT_STREQ(out, "k1");
  EXPECT_EQ(orvan_get_internal_config_string("push", "none", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(orvan_get_internal_config_string("push", "key", out, 7), 1) << "\"pushkey\" needs 8 bytes";
  EXPECT_STREQ(out, "");
  EXPECT_EQ(orvan_get_internal_config_string("push", "key", out, 8), 0);
  EXPECT_EQ(orvan_get_internal_config_string("push", nullptr, out, 8), 1);

  // Without an address of the application's, the file's is in effect.
  dir.write("config.json", R"({"proxy": {"addr": "http://127.0.0.1:9"}})");
  EXPECT_EQ(orvan_set_proxy_address(nullptr), 0);
  EXPECT_STREQ(orvan_get_proxy_address(), "http://127.0.0.1:9");
  EXPECT_EQ(orvan_set_internal_config_path(nullptr), 0);
}

// The application's proxy address is what makes the remote configuration run:
// the first fetch reaches the proxy with the install id set before it, which
// is then fixed for the process.
TEST(SettingsCApiTest, ProxyAddressStartsTheRemoteConfigurationFetches) {
  test::DevServerProcess proxy(ORVAN_DEV_SERVER);
  ASSERT_TRUE(proxy.started()) << proxy.startError();
  ASSERT_EQ(orvan_set_install_id("  capi-settings-1 "), 0);
  ASSERT_EQ(orvan_set_proxy_address(proxy.baseUrl().c_str()), 0);
  EXPECT_EQ(orvan_get_proxy_address(), proxy.baseUrl());
  ASSERT_TRUE(test::WaitUntil([&] { return !proxy.requests("/live/sdk/config").empty(); },
                              std::chrono::seconds(30)));
  EXPECT_NE(proxy.requests("/live/sdk/config").front().query.find("capi-settings-1"), std::string::npos);
  EXPECT_EQ(orvan_set_install_id("capi-settings-2"), 400);
  EXPECT_EQ(orvan_set_install_id("capi-settings-1"), 0);
  EXPECT_STREQ(orvan_get_install_id(), "capi-settings-1");
}

}  // namespace
}  // namespace orvan
