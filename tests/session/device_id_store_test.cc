#include "session/controller/device_id_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "session/controller/session_identity.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::TempDir;

constexpr char kGood[] = "0123456789abcdef0123456789abcdef";

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class DeviceIdStoreTest : public ::testing::Test {
 protected:
  std::string run() {
    DeviceIdStore store({shared_, legacy_}, *preferences_, [this](const std::string& line) { log_ += line + "\n"; });
    return store.deviceId();
  }
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  TempDir dir_;
  std::string shared_ = dir_.file("shared/device_id");
  std::string legacy_ = dir_.file("legacy/device_id");
  std::unique_ptr<IPreferencesStore> preferences_ = CreateJsonPreferencesStore(dir_.file("prefs.json"));
  std::string log_;
};

TEST_F(DeviceIdStoreTest, OnlyWellFormedIdsCountAndTheNextSourceIsUsed) {
  struct Case {
    const char* shared;
    const char* legacy;
    const char* preference;
    const char* expected;  // "" = a new id
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "", "", kGood},
      {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef", "", kGood},
      {"0123456789ABCDEF0123456789ABCDEF", "", "0123456789abcdef0123456789abcdef", kGood},
      {"", "", "not an id", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.file("shared"));
    std::filesystem::remove_all(dir_.file("legacy"));
    if (*c.shared) write(shared_, c.shared);
    if (*c.legacy) write(legacy_, c.legacy);
    preferences_->setValue(kDeviceIdPreferenceKey, c.preference);
    const std::string id = run();
    if (*c.expected) {
      EXPECT_EQ(id, c.expected) << c.shared;
    } else {
      EXPECT_EQ(id.size(), 32u);
      EXPECT_NE(id, kGood);
    }
    // Whatever was chosen is now in the shared file and the preferences.
    std::ifstream in(shared_);
    std::string stored;
    in >> stored;
    EXPECT_EQ(stored, id);
    EXPECT_EQ(preferences_->stringValue(kDeviceIdPreferenceKey), id);
  }
}

TEST_F(DeviceIdStoreTest, SharedFolderAndFileAreUserOnly) {
  const std::string id = run();
  EXPECT_EQ(ModeOf(dir_.file("shared")), 0700u);
  EXPECT_EQ(ModeOf(shared_), 0600u);
  EXPECT_EQ(id.size(), 32u);
  // As an earlier version left them: the id stays, the modes are tightened.
  ::chmod(dir_.file("shared").c_str(), 0755);
  ::chmod(shared_.c_str(), 0644);
  EXPECT_EQ(run(), id);
  EXPECT_EQ(ModeOf(dir_.file("shared")), 0700u);
  EXPECT_EQ(ModeOf(shared_), 0600u);
}

TEST_F(DeviceIdStoreTest, UntrustedFolderIsNotWrittenThrough) {
  // Everyone may write the folder: another account could swap the file.
  std::filesystem::create_directories(dir_.file("shared"));
  ::chmod(dir_.file("shared").c_str(), 0777);
  const std::string first = run();
  EXPECT_FALSE(std::filesystem::exists(shared_));
  EXPECT_NE(log_.find("设备 ID 只存在本 App 偏好设置里"), std::string::npos);
  EXPECT_EQ(run(), first);  // the preferences keep it

  // A link planted in place of the file is never followed for reading.
  ::chmod(dir_.file("shared").c_str(), 0755);
  write(dir_.file("elsewhere"), std::string(kGood) + "\n");
  std::filesystem::create_symlink(dir_.file("elsewhere"), shared_);
  EXPECT_EQ(run(), first);
  EXPECT_FALSE(std::filesystem::is_symlink(shared_));
}

TEST(SessionIdentityTest, ControllerUserIdsShareThePrefixAndDifferInTheSuffix) {
  EXPECT_EQ(ControllerUserId(kGood, "a1b2"), "ctl0123456789aba1b2");
  EXPECT_EQ(ControllerUserId("0123", "a1b2"), "ctl0123a1b2");
  const std::string one = NewConnectionSuffix();
  EXPECT_EQ(one.size(), 4u);
}

}  // namespace
}  // namespace kestov
