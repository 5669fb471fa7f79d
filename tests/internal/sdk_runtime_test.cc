#include "internal/sdk_runtime.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/webrtc_compat.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace orvan::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Collects the error lines libwebrtc's logging hands to sinks while it lives.
class ErrorLineCapture : public webrtc::LogSink {
 public:
  ErrorLineCapture() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_ERROR); }
  ~ErrorLineCapture() override { webrtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(message);
  }
  void OnLogMessage(const std::string& message) override {
    OnLogMessage(message, webrtc::LS_INFO);
  }

  int countContaining(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(SdkRuntimeTest, StopRunsHooksNewestFirstAndOnlyOnce) {
  SdkRuntime runtime;
  std::vector<int> order;
  runtime.onStop([&] { order.push_back(1); });
  runtime.onStop({});  // ignored
  runtime.onStop([&] { order.push_back(2); });
  runtime.onStop([&] { order.push_back(3); });
  EXPECT_FALSE(runtime.stopping());

  runtime.stop();
  runtime.stop();

  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(runtime.stopping());
  EXPECT_TRUE(runtime.taskGroup().stopped());
}

TEST(SdkRuntimeTest, HookRegisteredDuringOrAfterStopRunsAtOnceOnCallerThread) {
  SdkRuntime runtime;
  std::vector<std::string> ran;
  // Registering from inside a hook also proves hooks run outside the hook lock.
  runtime.onStop([&] {
    runtime.onStop([&] { ran.push_back("inner"); });
    ran.push_back("outer");
  });
  runtime.stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer"}));

  std::thread::id hookThread;
  runtime.onStop([&] { hookThread = std::this_thread::get_id(); });
  EXPECT_EQ(hookThread, std::this_thread::get_id());

  runtime.stop();
  EXPECT_EQ(ran.size(), 2u);

  EXPECT_THROW(runtime.onStop([] { throw std::runtime_error("late"); }), std::runtime_error);
}

TEST(SdkRuntimeTest, ThrowingHooksAreLoggedAndShutdownGoesOn) {
  ErrorLineCapture capture;
  SdkRuntime runtime;
  std::vector<int> ran;
  runtime.onStop([&] { ran.push_back(1); });
  runtime.onStop([] { throw 42; });
  runtime.onStop([] { throw std::runtime_error("hook exploded"); });
  runtime.onStop([&] { ran.push_back(4); });

  std::atomic<bool> taskEnded{false};
  ASSERT_TRUE(runtime.taskGroup().launch([&] {
    runtime.taskGroup().waitFor(60000);
    taskEnded = true;
  }));

  runtime.stop();

  EXPECT_EQ(ran, (std::vector<int>{4, 1}));
  EXPECT_EQ(capture.countContaining("[SdkRuntime] stop hook failed: hook exploded"), 1);
  EXPECT_EQ(capture.countContaining("[SdkRuntime] stop hook failed"), 2);
  EXPECT_TRUE(taskEnded);
}

TEST(SdkRuntimeTest, LogUploadRequestsAreRefusedWhileInFlight) {
  SdkRuntime runtime;
  EXPECT_TRUE(runtime.beginLogUpload("req-1"));
  EXPECT_FALSE(runtime.beginLogUpload("req-1"));
  EXPECT_TRUE(runtime.beginLogUpload("req-2"));
  runtime.endLogUpload("req-1");
  EXPECT_TRUE(runtime.beginLogUpload("req-1"));

  runtime.setRemoteConfigVersion(7);
  runtime.setRemoteSoftwareDecoder(false);
  EXPECT_EQ(runtime.remoteConfigVersion(), 7);
  EXPECT_EQ(runtime.remoteSoftwareDecoder(), std::optional<bool>(false));
}

TEST(JoiningTaskGroupTest, WaitForRunsItsFullTimeUntilStopped) {
  diagnostics::JoiningTaskGroup group;
  EXPECT_TRUE(group.waitFor(20));
  EXPECT_TRUE(group.waitFor(-5));
}

TEST(JoiningTaskGroupTest, JoinAllCutsWaitsShortAndWaitsForTasks) {
  diagnostics::JoiningTaskGroup group;
  constexpr int kTasks = 3;
  std::atomic<int> waiting{0};
  std::atomic<int> cutShort{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.launch([&] {
      ++waiting;
      if (!group.waitFor(60000)) ++cutShort;
    }));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (waiting < kTasks && Clock::now() < deadline) std::this_thread::yield();

  const auto start = Clock::now();
  group.joinAll();
  EXPECT_EQ(cutShort, kTasks);  // every task has ended when joinAll returns
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(JoiningTaskGroupTest, StoppedGroupRefusesTasksAndWaits) {
  diagnostics::JoiningTaskGroup group;
  group.joinAll();
  bool ran = false;
  EXPECT_FALSE(group.launch([&] { ran = true; }));
  const auto start = Clock::now();
  EXPECT_FALSE(group.waitFor(60000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  group.joinAll();
  EXPECT_FALSE(ran);
}

TEST(JoiningTaskGroupTest, ThrowingTaskDoesNotEndTheProcess) {
  diagnostics::JoiningTaskGroup group;
  std::atomic<bool> secondRan{false};
  ASSERT_TRUE(group.launch([] { throw std::runtime_error("task failure"); }));
  ASSERT_TRUE(group.launch([&] { secondRan = true; }));
  group.joinAll();
  EXPECT_TRUE(secondRan);
}

// ---- The process exit sequence, seen from outside ----

using orvan::test::RunCommand;
using orvan::test::ShellQuote;

std::vector<std::string> LogFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("orvan_", 0) == 0) files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Index of the first line matching `pattern`, -1 when none.
long IndexOfLine(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], re)) return static_cast<long>(i);
  }
  return -1;
}

TEST(RuntimeExitTest, ExitRunsHooksJoinsTasksAndWritesEveryLine) {
  constexpr int kLines = 3000;
  const auto& keys = test::TestKeys();
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    test::TempDir tmp;
    const std::string pub = tmp.write("pub.pem", keys.publicPem);
    const std::string priv = tmp.write("priv.pem", keys.privatePem);
    const std::string config = tmp.write(
        "orvan_sdk_internal.json",
        encrypted ? R"({"log": {"enabled": true, "public_key_file": ")" + pub + R"("}})"
                  : R"({"log": {"enabled": true, "encrypt": false}})");
    const std::string logDir = tmp.file("logs");

    std::string out;
    const auto start = Clock::now();
    const int code = RunCommand(std::string(ORVAN_EXIT_PROBE) + " " + ShellQuote(logDir) + " " +
                                    ShellQuote(config) + " " + std::to_string(kLines),
                                out);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out, "main-returns\nhook-3\nhook-2\nhook-1\ntask-ended\n");
    EXPECT_LT(elapsed, std::chrono::seconds(40));  // the task's 60 s pause was cut short

    const std::vector<std::string> files = LogFilesIn(logDir);
    ASSERT_FALSE(files.empty());
    std::string text;
    for (const auto& file : files) {
      EXPECT_EQ(test::ReadFile(file).rfind("OLOG", 0) == 0, encrypted) << file;
      std::string dumped;
      ASSERT_EQ(RunCommand(std::string(ORVAN_LOGDUMP) + " --key " + ShellQuote(priv) + " " +
                               ShellQuote(file),
                           dumped),
                0)
          << file;
      text += dumped;
    }

    const std::vector<std::string> lines = Lines(text);
    std::set<int> seen;
    int duplicates = 0;
    const std::regex probeLine(R"(^\[[-0-9]{10} [:0-9]{8}\.\d{3}\] \[WARN\] .*probe line (\d+)$)");
    for (const auto& line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, probeLine)) duplicates += !seen.insert(std::stoi(m[1])).second;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(duplicates, 0);

    const long hookError =
        IndexOfLine(lines, R"(^\[.*\] \[ERROR\] .*\[SdkRuntime\] stop hook failed: probe hook failure$)");
    const long taskEnd = IndexOfLine(lines, R"(^\[.*\] \[WARN\] .*probe task ended, full pause 0$)");
    EXPECT_GE(hookError, 0);
    EXPECT_GE(taskEnd, 0);
    EXPECT_LT(hookError, taskEnd);  // hooks run before the task group is joined
  }
}

}  // namespace
}  // namespace orvan::internal
