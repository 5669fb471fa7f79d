#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/user_file.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(UserFileTest, AtomicWriteMakesUserOnlyFolderAndFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string folder = dir.file("a/b");
  const std::string path = folder + "/state.json";
  ASSERT_TRUE(WriteUserFileAtomically(path, "first"));
  ASSERT_TRUE(WriteUserFileAtomically(path, std::string("se\0cond", 7)));

  EXPECT_EQ(ReadUserFile(path), std::string("se\0cond", 7));
  EXPECT_EQ(ModeOf(path) & 0777, 0600u);
  EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
  EXPECT_EQ(ModeOf(dir.file("a")) & 0777, 0700u);
  EXPECT_TRUE(MakeUserOnlyDirs(folder));  // already there
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "state.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A link planted where a private file goes is replaced, never written through.
TEST(UserFileTest, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  TempDir dir;
  const std::string victim = dir.write("victim", "untouched");
  const std::string path = dir.file("authority");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_TRUE(WriteUserFileAtomically(path, "cookie"));
  EXPECT_TRUE(S_ISREG(ModeOf(path)));
  EXPECT_EQ(ReadFile(path), "cookie");
  EXPECT_EQ(ReadFile(victim), "untouched");
}

TEST(UserFileTest, ReadsTellMissingAndFoldersFromEmptyFiles) {
  TempDir dir;
  EXPECT_EQ(ReadUserFile(dir.write("empty", "")), std::string());
  EXPECT_EQ(ReadUserFile(dir.file("missing")), std::nullopt);
  EXPECT_EQ(ReadUserFile(dir.path()), std::nullopt);

  EXPECT_EQ(ReadJsonObjectFile(dir.write("object", R"({"a":1})")), nlohmann::json({{"a", 1}}));
  for (const char* text : {"[1,2]", "{broken", ""}) {
    EXPECT_EQ(ReadJsonObjectFile(dir.write("other", text)), nlohmann::json::object()) << text;
  }
  EXPECT_EQ(ReadJsonObjectFile(dir.file("missing")), nlohmann::json::object());
  // Preferences nested beyond 64 levels are not built.
  auto nested = [](int depth) {
    return "{\"n\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ReadJsonObjectFile(dir.write("deep64", nested(64))).contains("n"));
  EXPECT_EQ(ReadJsonObjectFile(dir.write("deep65", nested(65))), nlohmann::json::object());
}

TEST(UserFileTest, PrivateFolderIsOursAndNobodyElseCanRedirectOrWriteOnTheWay) {
  constexpr uid_t kOtherUser = 65534;
  TempDir dir;
  auto folder = [&](const std::string& name, std::filesystem::perms mode, uid_t owner = ::geteuid()) {
    const std::string path = dir.file(name);
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, mode);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  };
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    const std::string path = dir.file(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
    return path;
  };
  using std::filesystem::perms;
  const std::string own = folder("own", perms::owner_all);
  folder("sticky", perms::all | perms::sticky_bit);
  folder("open", perms::all);
  const struct {
    const char* name;
    std::string path;
    bool isPrivate;
  } cases[] = {
      {"ours, 0700", own, true},
      {"ours, 0755",
       folder("readable", perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec),
       true},
      {"ours, group may write", folder("group", perms::owner_all | perms::group_all), false},
      {"another user's", folder("theirs", perms::owner_all, kOtherUser), false},
      {"a link of ours to it", link(own, "our-link", ::geteuid()), false},
      {"behind another user's link", link(dir.path(), "their-link", kOtherUser) + "/own", false},
      {"behind a link of ours", link(dir.path(), "our-way", ::geteuid()) + "/own", true},
      {"in a folder everyone may write to", folder("open/inside", perms::owner_all), false},
      {"in a sticky shared folder", folder("sticky/inside", perms::owner_all), true},
      {"missing", dir.file("missing"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateFolder(c.path), c.isPrivate) << c.name;

  // Not made through another user's link either.
  const std::string planted = link(own, "planted", kOtherUser);
  EXPECT_FALSE(MakeUserOnlyDirs(planted + "/state"));
  EXPECT_TRUE(std::filesystem::is_empty(own));
}

TEST(UserFileTest, AtomicWriteFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  const std::string blocker = dir.write("plain", "x");
  EXPECT_FALSE(WriteUserFileAtomically(blocker + "/inside/file", "y"));
  EXPECT_FALSE(MakeUserOnlyDirs(blocker + "/inside"));
  EXPECT_EQ(ReadFile(blocker), "x");
}

}  // namespace
}  // namespace kestov
