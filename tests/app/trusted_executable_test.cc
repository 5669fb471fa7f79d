// Knowing a process by the program it runs: what counts as a program the
// system installed, for files and for running processes.
#include "platform/trusted_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

// A copy of `from` at `to`, executable.
void CopyProgram(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

TEST(TrustedExecutableTest, OnlyClosedFilesUnderTheSystemsProgramFoldersCount) {
  orvan::test::TempDir dir;
  CopyProgram("/usr/bin/sleep", dir.file("sleep"));
  ASSERT_EQ(::symlink("/usr/bin/sleep", dir.file("link-to-sleep").c_str()), 0);
  struct Case {
    std::string path;
    bool system;
  } cases[] = {
      {"/usr/bin/sleep", true},
      {"/usr/bin/env", true},
      {dir.file("sleep"), false},           // the same bytes, owned by whoever, elsewhere
      {dir.file("link-to-sleep"), false},   // a link is not followed
      {"/usr/bin/../../" + dir.file("sleep").substr(1), false},
      {"/usr/bin/", false},
      {"/usr/bin/no-such-program-here", false},
      {"usr/bin/sleep", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemProgramFile(c.path), c.system) << c.path;
}

TEST(TrustedExecutableTest, AProcessIsKnownByItsExecutableNotByItsName) {
  orvan::test::TempDir dir;
  // The system's sleep, and a copy of it named like it in a private folder.
  CopyProgram("/usr/bin/sleep", dir.file("sleep"));
  for (const std::string& program : {std::string("/usr/bin/sleep"), dir.file("sleep")}) {
    orvan::test::ChildProcess process;
    std::string error;
    ASSERT_TRUE(process.spawn({program, "30"}, dir.file("log"), &error)) << error;
    const std::optional<std::string> exe = SystemProgramOf(process.pid());
    if (program == "/usr/bin/sleep") {
      EXPECT_EQ(exe, "/usr/bin/sleep");
    } else {
      EXPECT_FALSE(exe) << *exe;
    }
    // The start time names the same process however often it is read.
    const std::optional<uint64_t> started = ProcessStartTime(process.pid());
    ASSERT_TRUE(started);
    EXPECT_EQ(ProcessStartTime(process.pid()), started);
    process.stop();
  }
  // This test program runs from the build folder.
  EXPECT_FALSE(SystemProgramOf(::getpid()));
  EXPECT_FALSE(SystemProgramOf(0));
  EXPECT_FALSE(ProcessStartTime(-1));
}

}  // namespace
}  // namespace kestov
