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
