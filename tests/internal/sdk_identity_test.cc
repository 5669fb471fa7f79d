#include "internal/sdk_identity.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cctype>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace orvan {
namespace {

using streaming::MakeSdkIdentity;
using streaming::SdkIdentityInputs;
using test::ReadFile;
using test::TempDir;

struct TextCase {
  const char* name;
  std::string raw;
  std::string expected;
};

TEST(SdkIdentityTest, InstallIdAndPackageAreCleanedAndCut) {
  const TextCase cases[] = {
      {"control bytes and edge blanks go", " ab\tc\n ", "abc"},
      {"inner spaces stay", "a b", "a b"},
      {"DEL byte goes", "a\x7f" "b", "ab"},
      {"only blanks fall back", "    ", "unknown"},
      {"empty falls back", "", "unknown"},
      {"multi-byte text stays", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"cut to 128 bytes", std::string(200, 'p'), std::string(128, 'p')},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = MakeSdkIdentity({"orvanstaging", c.raw, c.raw, "3.0.3.3"});
    EXPECT_EQ(identity.installId, c.expected);
    EXPECT_EQ(identity.appPackage, c.expected);
  }
}

TEST(SdkIdentityTest, VersionIsCutTo64AndFallsBack) {
  EXPECT_EQ(MakeSdkIdentity({"x", "i", "p", ""}).sdkVersion, "0.0.0");
  EXPECT_EQ(MakeSdkIdentity({"x", "i", "p", " \t"}).sdkVersion, "0.0.0");
  EXPECT_EQ(MakeSdkIdentity({"x", "i", "p", std::string(70, '9')}).sdkVersion, std::string(64, '9'));
  EXPECT_EQ(MakeSdkIdentity({"x", "i", "p", "3.0.3.3"}).platform, "mac");
}

TEST(SdkIdentityTest, ChannelRule) {
  const TextCase cases[] = {
      {"lower-cased, hyphen kept, other signs removed", "Orvan-Beta!", "orvan-beta"},
      {"underscore and digits kept", "ab_12", "ab_12"},
      {"leading digit", "1orvan", "orvanet"},
      {"single letter is too short", "a", "orvanet"},
      {"40 letters cut to 32", std::string(40, 'q'), std::string(32, 'q')},
      {"nothing left", "!!!", "orvanet"},
      {"leading underscore", "_orvan", "orvanet"},
      {"compiled-in word", "orvanstaging", "orvanstaging"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeSdkIdentity({c.raw, "i", "p", "1"}).channel, c.expected);
  }
}

TEST(SdkIdentityTest, ProcessRecordIsStableAndClean) {
  // Keeps the install id out of the real user configuration.
  static TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const streaming::SdkIdentity& first = streaming::sdkIdentity();
  EXPECT_EQ(&first, &streaming::sdkIdentity());
  EXPECT_EQ(first.channel, "orvanstaging");
  EXPECT_EQ(first.sdkVersion, "3.0.3.3");
  EXPECT_FALSE(first.installId.empty());
}

// The application as the process name tells it: package lower-cased, no
// version known ("unknown"), and a character the kernel's 15-byte cut went
// through left out rather than sent as a broken byte.
TEST(AppInfoTest, ProcessNameGivesPackageAndNameAndTheVersionIsUnknown) {
  char saved[17] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
  struct Case {
    const char* set;
    const char* name;
  };
  const Case cases[] = {
      {"Kestov-Test", "Kestov-Test"},
      {"abcdefghijklm\xE4\xB8\xAD", "abcdefghijklm"},     // 16 bytes: the kernel keeps 15
      {"abcdefghijkl\xE4\xB8\xAD", "abcdefghijkl\xE4\xB8\xAD"},  // 15 bytes, whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(prctl(PR_SET_NAME, c.set), 0);
    const qoe::QoeAppInfo app = qoe::qoeReadAppInfo();
    EXPECT_EQ(app.name, c.name);
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(app.package, lower);
    EXPECT_EQ(app.version, "unknown");
  }
  prctl(PR_SET_NAME, saved);
}

TEST(InstallIdTest, CreatedOnceInUserOnlyFileAndKeepsOtherDefaults) {
  TempDir dir;
  const std::string path = dir.file("cfg/OrvanetSDK/user_defaults.json");
  const std::string id = qoe::LoadOrCreateInstallId(path);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(qoe::LoadOrCreateInstallId(path), id);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Another key of the same file survives a new id.
  nlohmann::json stored = {{"other.key", 5}};
  dir.write("mixed.json", stored.dump());
  const std::string other = qoe::LoadOrCreateInstallId(dir.file("mixed.json"));
  EXPECT_NE(other, id);
  const nlohmann::json after = nlohmann::json::parse(ReadFile(dir.file("mixed.json")));
  EXPECT_EQ(after["other.key"], 5);
  EXPECT_EQ(after[qoe::kInstallIdKey], other);

  // Defaults nested beyond 64 levels are not read (nor built).
  dir.write("deep.json", "{\"" + std::string(qoe::kInstallIdKey) + "\": \"kept-id\", \"n\": " + std::string(64, '[') +
                             std::string(64, ']') + "}");
  EXPECT_NE(qoe::LoadOrCreateInstallId(dir.file("deep.json")), "kept-id");
}

TEST(InstallIdTest, BrokenFileIsReplacedAndUnwritablePlaceStillGivesAnId) {
  TempDir dir;
  const std::string broken = dir.write("broken.json", "{not json");
  const std::string id = qoe::LoadOrCreateInstallId(broken);
  EXPECT_EQ(qoe::LoadOrCreateInstallId(broken), id);

  const std::string blocked = dir.write("plainfile", "x") + "/sub/user_defaults.json";
  EXPECT_EQ(qoe::LoadOrCreateInstallId(blocked).size(), 36u);
}

TEST(DeviceInfoTest, ReadsEachSourceAndLeavesUnreadableOnesEmpty) {
  TempDir dir;
  qoe::DeviceInfoSources sources;
  sources.productNameFile = dir.write("product_name", "ThinkPad  X1\n");
  sources.osReleaseFile = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  sources.cpuInfoFile =
      dir.write("cpuinfo", "processor\t: 0\nmodel name\t: Intel(R)   Core(TM)  i7\nprocessor\t: 1\n");
  std::filesystem::create_directories(dir.file("drm/card0/device"));
  std::filesystem::create_directories(dir.file("drm/card0-HDMI-A-1"));
  dir.write("drm/card0/device/uevent", "DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:3E9B\n");
  sources.drmDir = dir.file("drm");

  const qoe::QoeDeviceInfo info = qoe::ReadDeviceInfo(sources);
  EXPECT_EQ(info.deviceModel, "ThinkPad  X1");
  EXPECT_EQ(info.osVersion, "12.0.0");
  EXPECT_EQ(info.cpuModel, "Intel(R) Core(TM) i7");
  EXPECT_EQ(info.gpuModel, "i915 8086:3E9B");
  EXPECT_EQ(info.deviceKind, "desktop");

  const qoe::QoeDeviceInfo none = qoe::ReadDeviceInfo(
      {dir.file("missing"), dir.file("missing"), dir.file("missing"), dir.file("missing")});
  EXPECT_EQ(none.deviceModel, "");
  EXPECT_EQ(none.osVersion, "");
  EXPECT_EQ(none.cpuModel, "");
  EXPECT_EQ(none.gpuModel, "");
}

TEST(DeviceInfoTest, OsVersionBecomesMajorMinorPatch) {
  const std::pair<std::string, std::string> cases[] = {
      {"VERSION_ID=22.04", "22.4.0"}, {"VERSION_ID=\"1.2.3.4\"", "1.2.3"}, {"VERSION_ID=rolling", ""}, {"", ""}};
  TempDir dir;
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    qoe::DeviceInfoSources sources;
    sources.osReleaseFile = dir.write("os-release", text + "\n");
    sources.productNameFile = sources.cpuInfoFile = sources.drmDir = dir.file("missing");
    EXPECT_EQ(qoe::ReadDeviceInfo(sources).osVersion, expected);
  }
}

}  // namespace
}  // namespace orvan
