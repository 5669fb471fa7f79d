#include <gtest/gtest.h>

#include "platform/preferences_store.h"
#include "platform/secret_store.h"
#include "shell/channel_settings.h"
#include "shell/internal_config_file.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

TEST(InternalConfigFile, CommentsAndTrailingCommas) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // compact JSON, or "" when it must not parse
  };
  const Case cases[] = {
      {"line and block comments, trailing comma",
       "{ // note\n \"push\": { /* block */ \"domain\": \"a.b\", },\n}", R"({"push":{"domain":"a.b"}})"},
      {"slashes inside a string are kept", R"({"u": "http://x//y"})", R"({"u":"http://x//y"})"},
      {"comment markers inside a string are kept", R"({"u": "a /* b */ c"})", R"({"u":"a /* b */ c"})"},
      {"escaped quote inside a string", R"({"u": "say \"//\" now"})", R"({"u":"say \"//\" now"})"},
      {"a comma before a brace inside a string stays", R"({"u": "a, }", "v": [1, 2, ],})",
       R"({"u":"a, }","v":[1,2]})"},
      {"comment between the comma and the brace", "{\"a\": 1, // last\n}", R"({"a":1})"},
      {"unterminated block comment drops the rest", "{\"a\": 1 /* open", ""},
      {"top level must be an object", "[1, 2]", ""},
  };
  for (const auto& c : cases) {
    ParsedConfig parsed = ParseInternalConfigText(c.text);
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(parsed.object) << c.name;
      EXPECT_FALSE(parsed.error.empty()) << c.name;
    } else {
      ASSERT_TRUE(parsed.object) << c.name << ": " << parsed.error;
      EXPECT_EQ(parsed.object->dump(), c.expected) << c.name;
    }
  }
  // 64 levels are read; one more is refused before anything is built.
  auto nested = [](int depth) {
    return "{\"n\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ParseInternalConfigText(nested(64)).object);
  const ParsedConfig deep = ParseInternalConfigText(nested(65));
  EXPECT_FALSE(deep.object);
  EXPECT_EQ(deep.error, "嵌套超过 64 层");
}

class ChannelSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<IPreferencesStore> prefs = CreateJsonPreferencesStore(dir.file("prefs.json"));
  std::shared_ptr<ISecretStore> secrets = CreateFileSecretStore(dir.file("secrets.json"));

  std::unique_ptr<ChannelSettings> make(const std::string& config = {}) {
    auto settings = std::make_unique<ChannelSettings>(prefs, secrets);
    if (!config.empty()) settings->loadFromInternalConfig(dir.write("orvan_sdk_internal.json", config));
    settings->load();
    return settings;
  }
};

TEST_F(ChannelSettingsTest, DefaultsWithoutFileOrPreferences) {
  auto s = make();
  EXPECT_EQ(s->signalingVhost(), kDefaultSignalingVhost);
  EXPECT_EQ(s->signalingKey(), "");  // no key built in
  EXPECT_EQ(s->channelId(), "vexicontroltest");
  EXPECT_EQ(s->userId(), "");
  EXPECT_TRUE(s->isController());
  EXPECT_EQ(s->proxyAddress(), "");
}

// The file's vhost and key are defaults: they apply where the user saved
// none, and are never written to the preferences (a later change of the file
// shows); what the user saved wins over them.
TEST_F(ChannelSettingsTest, FileValuesAreDefaultsAndWhatTheUserSavedWins) {
  const std::string file = R"({"push": {"domain": "file.vhost", "key": "K1"}, "proxy": {"addr": "http://p:1"}})";
  auto s = make(file);
  EXPECT_EQ(s->signalingVhost(), "file.vhost");
  EXPECT_EQ(s->signalingKey(), "K1");
  EXPECT_EQ(s->proxyAddress(), "http://p:1");
  EXPECT_TRUE(s->vhostFromConfig());
  s->setChannelId("123456789");
  s->save();
  EXPECT_FALSE(prefs->value(kPrefSignalingVhost));
  EXPECT_FALSE(secrets->secret(kPrefSignalingKey));

  // The user saves other values: the next start uses them, file or not.
  s->setSignalingVhost("user.vhost");
  s->setSignalingKey("UserKey");
  s->save();
  auto next = make(file);
  EXPECT_EQ(next->signalingVhost(), "user.vhost");
  EXPECT_EQ(next->signalingKey(), "UserKey");
  EXPECT_FALSE(next->vhostFromConfig());
  EXPECT_FALSE(next->keyFromConfig());
  // Saving again (the session window saves its channel) keeps them.
  next->save();
  EXPECT_EQ(make(file)->signalingVhost(), "user.vhost");

  // The built-in vhost that an earlier version stored with every save is no
  // choice: the file's applies.
  prefs->setValue(kPrefSignalingVhost, kDefaultSignalingVhost);
  secrets->removeSecret(kPrefSignalingKey);
  auto older = make(file);
  EXPECT_EQ(older->signalingVhost(), "file.vhost");
  EXPECT_EQ(older->signalingKey(), "K1");
  // Setting the file's own values again leaves them the file's.
  older->setSignalingVhost("file.vhost");
  older->setSignalingKey("K1");
  older->save();
  EXPECT_FALSE(prefs->value(kPrefSignalingVhost));
  EXPECT_FALSE(secrets->secret(kPrefSignalingKey));
}

TEST_F(ChannelSettingsTest, EmptyDomainInTheFileLetsTheStoredVhostApply) {
  prefs->setValue(kPrefSignalingVhost, "stored.vhost");
  auto s = make(R"({"push": {"domain": ""}})");
  EXPECT_EQ(s->signalingVhost(), "stored.vhost");
}

TEST_F(ChannelSettingsTest, KeyIsKeptInTheSecretStoreNeverInPreferences) {
  auto s = make();
  s->setSignalingKey("S3cretKey");
  s->setChannelId("123456789");
  s->setUserId("");
  s->setIsController(false);
  s->save();
  EXPECT_EQ(ReadFile(dir.file("prefs.json")).find("S3cretKey"), std::string::npos);
  EXPECT_EQ(secrets->secret(kPrefSignalingKey).value_or(""), "S3cretKey");
  auto again = make();
  EXPECT_EQ(again->signalingKey(), "S3cretKey");
  EXPECT_EQ(again->channelId(), "123456789");
  EXPECT_FALSE(again->isController());
}

TEST_F(ChannelSettingsTest, AKeyLeftInTheClearMovesToTheSecretStore) {
  prefs->setValue(kPrefSignalingKey, "OldClearKey");
  auto s = make();
  EXPECT_EQ(s->signalingKey(), "OldClearKey");
  EXPECT_FALSE(prefs->value(kPrefSignalingKey));
  EXPECT_EQ(secrets->secret(kPrefSignalingKey).value_or(""), "OldClearKey");
}

TEST_F(ChannelSettingsTest, RecentIdsNewestFirstAtMostTen) {
  auto s = make();
  for (int i = 1; i <= 11; ++i) s->addRecentChannelId(" id" + std::to_string(i) + "\n");
  auto ids = s->recentChannelIds();
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "id11");
  EXPECT_EQ(ids.back(), "id2");  // id1 dropped
  s->addRecentChannelId("id5");
  ids = s->recentChannelIds();
  EXPECT_EQ(ids.front(), "id5");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "id5"), 1);
  s->addRecentChannelId("   ");
  EXPECT_EQ(s->recentChannelIds().size(), 10u);
  s->removeRecentChannelId("id5");
  EXPECT_EQ(s->recentChannelIds().front(), "id11");
}

TEST_F(ChannelSettingsTest, StoredRecentListKeepsOnlyNonEmptyStrings) {
  prefs->setValue(kPrefRecentChannelIds, nlohmann::json::array({"a", 3, "", "b", nullptr}));
  EXPECT_EQ(make()->recentChannelIds(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChannelSettingsTest, AliasesOverlayServerNames) {
  auto s = make();
  s->rememberDeviceNames({{"111", "Server A"}, {"222", "Server B"}});
  s->setAlias("  My B \n", "222");
  s->setAlias("x", "");  // ignored
  auto names = s->deviceNames();
  EXPECT_EQ(names["111"], "Server A");
  EXPECT_EQ(names["222"], "My B");
  EXPECT_EQ(s->aliasForDevice("222").value_or(""), "My B");
  s->setAlias("", "222");
  EXPECT_FALSE(s->aliasForDevice("222"));
  EXPECT_EQ(s->deviceNames()["222"], "Server B");
}

}  // namespace
}  // namespace kestov
