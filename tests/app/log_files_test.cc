#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_log.h"
#include "shell/file_logging.h"
#include "shell/log_file_set.h"
#include "shell/log_flood_filter.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

std::vector<std::string> LogNames(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kFlood = "webrtc: Failed to lookup send time for packet 17\n";

TEST(LogFloodFilter, PassesOneFloodLinePerWindowAndSummarisesTheDropped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> lines;  // line, time
    std::string expected;
  };
  const std::string summary3 = "[Log] 已压缩 3 条同类刷屏日志(Failed to lookup send time for packet)\n";
  const std::vector<Case> cases = {
      {"ordinary lines pass", {{"a\n", 0}, {"b\n", 1}}, "a\nb\n"},
      {"first flood line passes", {{kFlood, 100}}, kFlood},
      {"repeats within the window are dropped", {{kFlood, 0}, {kFlood, 10}, {kFlood, 4999}}, kFlood},
      {"after the window the next passes with a summary",
       {{kFlood, 0}, {kFlood, 1}, {kFlood, 2}, {kFlood, 3}, {kFlood, 5003}},
       kFlood + summary3 + kFlood},
      {"no summary when nothing was dropped", {{kFlood, 0}, {kFlood, 6000}}, kFlood + kFlood},
      {"other lines pass between floods", {{kFlood, 0}, {"x\n", 1}, {kFlood, 2}}, kFlood + "x\n"},
      {"short lines are never flood lines", {{"Failed to lookup\n", 0}, {"Failed to lookup\n", 1}},
       "Failed to lookup\nFailed to lookup\n"},
  };
  for (const auto& c : cases) {
    LogFloodFilter filter;
    std::string out;
    for (auto& [line, t] : c.lines) filter.filterLine(line, t, &out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(LogFloodFilter, ABurstOfAThousandWritesOneAndCountsTheRest) {
  LogFloodFilter filter;
  std::string out;
  for (int i = 0; i < 1000; ++i) filter.filterLine(kFlood, i, &out);
  EXPECT_EQ(out, kFlood);
  EXPECT_EQ(filter.dropped(), 999u);
  filter.filterLine(kFlood, 999 + 5001, &out);
  EXPECT_NE(out.find("已压缩 999 条"), std::string::npos);
}

TEST(LogFiles, NamesClashWithinASecondGetANumber) {
  TempDir dir;
  std::string first, second;
  int a = OpenLogFile(dir.path(), "app_", &first);
  int b = OpenLogFile(dir.path(), "app_", &second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  close(a);
  close(b);
  // Both in one second is the usual case; a tick between them gives a fresh name.
  if (first.substr(0, first.size() - 4) + "_1.log" != second) {
    EXPECT_NE(first, second);
  }
  EXPECT_EQ(first.rfind(".log"), first.size() - 4);
}

TEST(LogFiles, StartKeepsTheNewestFiveOfItsPrefixOnly) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) dir.write("app_20200101_00000" + std::to_string(i) + ".log", "x");
  dir.write("host_20200101_000000.log", "x");
  LogFileSet files(dir.path(), "app_");
  ASSERT_TRUE(files.open());
  auto app = LogNames(dir.path(), "app_");
  ASSERT_EQ(app.size(), 5u);
  EXPECT_EQ(app.front(), "app_20200101_000002.log");  // the two oldest went
  EXPECT_EQ(LogNames(dir.path(), "host_").size(), 1u);
}

TEST(LogFiles, RotatesAfterThirtyTwoMebibytes) {
  TempDir dir;
  LogFileSet files(dir.path(), "host_");
  ASSERT_TRUE(files.open());
  std::string first = files.currentPath();
  const std::string chunk(1024 * 1024 - 1, 'a');
  for (int i = 0; i < 32; ++i) files.write(chunk + "\n");
  std::string second = files.currentPath();
  EXPECT_NE(first, second);
  EXPECT_EQ(std::filesystem::file_size(first), kLogFileLimitBytes);
  files.write("next\n");
  EXPECT_EQ(ReadFile(second), "next\n");
  // Five kept across rotations.
  for (int i = 0; i < 5 * 32; ++i) files.write(chunk + "\n");
  EXPECT_EQ(LogNames(dir.path(), "host_").size(), kLogFilesKept);
}

// Logs hold what the sessions did: other users read neither the files nor
// the folder, also when an earlier version left the folder open to them.
TEST(LogFiles, FilesAndAnExistingFolderAreUserOnly) {
  TempDir dir;
  const std::string folder = dir.path() + "/logs";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  LogFileSet files(folder, "app_");
  ASSERT_TRUE(files.open());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(files.currentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A test names its own folder; it is made user-only like the default one.
TEST(LogFiles, FolderFromTheEnvironment) {
  TempDir dir;
  const char* before = std::getenv("KESTOVVEXI_LOG_DIR");
  const std::string saved = before != nullptr ? before : "";
  const std::string chosen = dir.path() + "/given/logs";
  setenv("KESTOVVEXI_LOG_DIR", chosen.c_str(), 1);
  EXPECT_EQ(VexiLogDirectory(), chosen);
  struct stat st{};
  ASSERT_EQ(stat(chosen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (before != nullptr) {
    setenv("KESTOVVEXI_LOG_DIR", saved.c_str(), 1);
  } else {
    unsetenv("KESTOVVEXI_LOG_DIR");
  }
}

// The whole path in a child process, whose standard error it takes over.
TEST(FileLogging, CopiesStandardErrorIntoTheFileWithoutTheFlood) {
  TempDir dir;
  std::string err_path = dir.file("stderr.txt");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    std::string path = SetupFileLogging(dir.path() + "/logs", "app_");
    if (path.empty()) _exit(3);
    AppLog("hello");
    for (int i = 0; i < 1000; ++i) AppLog("Failed to lookup send time for packet");
    AppLog(std::string(70000, 'z'));  // longer than a line is held back
    AppLog("bye");
    FinishFileLogging();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto names = LogNames(dir.path() + "/logs", "app_");
  ASSERT_EQ(names.size(), 1u);
  std::string log = ReadFile(dir.path() + "/logs/" + names[0]);
  EXPECT_NE(log.find("[Log] 日志: "), std::string::npos);
  EXPECT_NE(log.find("(单个上限 32MB, 保留最新 5 个)"), std::string::npos);
  EXPECT_NE(log.find("hello"), std::string::npos);
  EXPECT_EQ(Count(log, "Failed to lookup send time for packet"), 1u);
  EXPECT_EQ(Count(log, std::string(70000, 'z')), 1u);
  EXPECT_NE(log.find("bye"), std::string::npos);
  // The previous standard error got the same lines.
  EXPECT_EQ(ReadFile(err_path), log);
}

}  // namespace
}  // namespace kestov
