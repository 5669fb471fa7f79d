// Crash capture seen from outside: a child process crashes, its report is
// checked, and later starts process, upload and remove it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/pending_reports.h"
#include "support/dev_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/base64.h"

namespace orvan::test {
namespace {
namespace fs = std::filesystem;

struct ChildResult {
  bool signaled = false;
  int signal = 0;
  int exitCode = -1;
};

// Starts the crash child with its own configuration folder.
pid_t SpawnChild(const TempDir& dir, const std::string& mode) {
  const std::string logDir = dir.file("logs");
  const std::string config = dir.file("config.json");
  const std::string home = dir.file("home");
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    const int devNull = open("/dev/null", O_WRONLY);
    if (getenv("ORVAN_TEST_CHILD_STDERR") == nullptr) dup2(devNull, STDERR_FILENO);
    execl(ORVAN_CRASH_CHILD, ORVAN_CRASH_CHILD, logDir.c_str(), config.c_str(), mode.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

ChildResult WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult result;
  result.signaled = WIFSIGNALED(status);
  result.signal = result.signaled ? WTERMSIG(status) : 0;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs the crash child to its end.
ChildResult RunChild(const TempDir& dir, const std::string& mode) { return WaitChild(SpawnChild(dir, mode)); }

std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& extension = "") {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && (extension.empty() || it->path().extension() == extension)) {
      files.push_back(it->path());
    }
  }
  return files;
}

void WriteConfig(const TempDir& dir, const std::string& uploadUrl) {
  nlohmann::json config = {{"log", {{"encrypt", false}}}};
  if (!uploadUrl.empty()) config["crash"] = {{"upload_url", uploadUrl}, {"attempts", 1}};
  dir.write("config.json", config.dump());
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* signalLine;
  bool otherThread;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

// A sanitizer build installs its own fault handlers, which take the child's
// signal before ours does: crashes are checked in the plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_CRASH_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's fault handler takes the signal"
#else
#define SKIP_CRASH_UNDER_SANITIZER() static_cast<void>(0)
#endif

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override { SKIP_CRASH_UNDER_SANITIZER(); }
};

TEST_P(CrashReportTest, ChildCrashLeavesACompletePrivateReport) {
  const CrashCase& c = GetParam();
  TempDir dir;
  WriteConfig(dir, "");
  const ChildResult result = RunChild(dir, c.mode);
  ASSERT_TRUE(result.signaled) << "exit code " << result.exitCode;
  EXPECT_EQ(result.signal, c.signal);

  const fs::path pending = fs::path(dir.file("logs")) / "crash" / "pending";
  const std::vector<fs::path> reports = FilesIn(pending);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".crash");
  struct stat info = {};
  ASSERT_EQ(stat(reports[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nor can another user list the reports.
  for (const fs::path& folder : {pending.parent_path(), pending}) {
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  const std::string text = ReadFile(reports[0]);
  for (const char* field : {"Crash Report v1\n", "SDK Version: 3.0.3.3\n", "\nOS: Linux", "\nInstall Id: ",
                            "\nApp: crash_child unknown\n", "\nProcess: crash_child [",
                            "\nLaunch Time (unix ms): ", "\nCrash Time (unix ms): ",
                            "\nCrashed Thread: ", " crashed with thread state:\n", "  rip: 0x",
                            "\nBinary Images:\n"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
  }
  EXPECT_NE(text.find(std::string("\nSignal: ") + c.signalLine), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "\nEOF\n");
  const int64_t launch = diagnostics::CrashReportMsField(text, "Launch Time (unix ms): ");
  const int64_t crash = diagnostics::CrashReportMsField(text, "Crash Time (unix ms): ");
  EXPECT_GT(launch, 0);
  EXPECT_GE(crash, launch);

  // The crashed thread is the one the report names, with frames of its own.
  const int64_t crashed = diagnostics::CrashReportMsField(text, "Crashed Thread: ");
  const std::string threadLine = "\nThread " + std::to_string(crashed) + " Crashed:";
  const size_t at = text.find(threadLine);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(crashed != 0, c.otherThread) << text;
  if (c.otherThread) {
    EXPECT_EQ(text.compare(at + threadLine.size(), 14, " orvan-worker\n"), 0) << text;
    EXPECT_NE(text.find("\nThread 0: crash_child\n    (no thread state)\n"), std::string::npos) << text;
  }
  EXPECT_EQ(text.compare(text.find('\n', at + 1) + 1, 4, "0   "), 0) << text;
  const std::string summary = diagnostics::SummarizeCrashReport(text);
  EXPECT_EQ(summary.rfind(std::string("Signal: ") + c.signalLine, 0), 0u) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CrashReportTest,
    ::testing::Values(CrashCase{"segv", SIGSEGV, "SIGSEGV (11) code 1 fault address 0x0000000000000000", false},
                      CrashCase{"abort", SIGABRT, "SIGABRT (6) code -6", false},
                      CrashCase{"overflow", SIGSEGV, "SIGSEGV (11) code ", false},
                      CrashCase{"thread-segv", SIGSEGV, "SIGSEGV (11) code 1", true},
                      CrashCase{"thread-abort", SIGABRT, "SIGABRT (6)", true},
                      CrashCase{"executor-overflow", SIGSEGV, "SIGSEGV (11) code ", true},
                      CrashCase{"rtcthread-overflow", SIGSEGV, "SIGSEGV (11) code ", true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name = info.param.mode;
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

TEST(CrashReport, UncaughtExceptionTextReachesTheReport) {
  SKIP_CRASH_UNDER_SANITIZER();
  TempDir dir;
  WriteConfig(dir, "");
  const ChildResult result = RunChild(dir, "exception");
  ASSERT_TRUE(result.signaled);
  EXPECT_EQ(result.signal, SIGABRT);
  const std::vector<fs::path> reports = FilesIn(fs::path(dir.file("logs")) / "crash" / "pending");
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = ReadFile(reports[0]);
  EXPECT_NE(text.find("\nException: C++ exception std::runtime_error: boom at start\n"), std::string::npos) << text;
}

TEST(CrashReport, DisabledCaptureDiesTheSameWayWithoutAReport) {
  SKIP_CRASH_UNDER_SANITIZER();
  TempDir dir;
  WriteConfig(dir, "");
  const ChildResult result = RunChild(dir, "disabled-segv");
  ASSERT_TRUE(result.signaled);
  EXPECT_EQ(result.signal, SIGSEGV);
  EXPECT_TRUE(FilesIn(fs::path(dir.file("logs")) / "crash" / "pending").empty());
}

std::vector<nlohmann::json> Uploads(const DevServerProcess& server) {
  const DevHttpResult answer = server.request("GET", "/_dev/uploads");
  std::vector<nlohmann::json> uploads;
  if (!answer.ok()) return uploads;
  const nlohmann::json listing = nlohmann::json::parse(answer.body);
  for (const nlohmann::json& upload : listing["uploads"]) uploads.push_back(upload);
  return uploads;
}

// A child that reports to the development server has crashed once.
class CrashUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_CRASH_UNDER_SANITIZER();
    ASSERT_TRUE(server_.started()) << server_.startError();
    WriteConfig(dir_, server_.baseUrl() + "/sdk/crash-report");
    ASSERT_TRUE(RunChild(dir_, "segv").signaled);
    const std::vector<fs::path> pending = FilesIn(crashDir_ / "pending");
    ASSERT_EQ(pending.size(), 1u);
    pending_ = pending[0];
  }

  DevServerProcess server_{ORVAN_DEV_SERVER};
  TempDir dir_;
  const fs::path crashDir_ = fs::path(dir_.file("logs")) / "crash";
  // The crash's report as the handler wrote it.
  fs::path pending_;
};

TEST_F(CrashUploadTest, NextStartUploadsTheReportOrKeepsItUntilAnUploadSucceeds) {
  const std::string original = ReadFile(pending_);
  const std::string storedName = "orvan_crash_" + pending_.filename().string();

  // The server_ refuses: the report is stored, marked as the incident, kept.
  ASSERT_TRUE(server_.request("POST", "/_dev/uploads", R"({"status":503})").ok());
  ASSERT_EQ(RunChild(dir_, "start").exitCode, 0);
  EXPECT_TRUE(FilesIn(crashDir_ / "pending").empty());
  EXPECT_TRUE(fs::exists(crashDir_ / storedName));
  const nlohmann::json marker = nlohmann::json::parse(ReadFile(crashDir_ / "incident.json"));
  EXPECT_EQ(marker["file"], "crash/" + storedName);
  EXPECT_EQ(marker["incident"], "NATIVE_CRASH");
  EXPECT_TRUE(Uploads(server_).empty());

  // Accepted at the following start: uploaded byte for byte, then removed
  // together with the incident marker that named it.
  ASSERT_TRUE(server_.request("POST", "/_dev/uploads", R"({"status":0})").ok());
  ASSERT_EQ(RunChild(dir_, "start").exitCode, 0);
  const std::vector<nlohmann::json> uploads = Uploads(server_);
  ASSERT_EQ(uploads.size(), 1u) << server_.logText();
  EXPECT_EQ(uploads[0]["kind"], "crash");
  EXPECT_EQ(uploads[0]["name"], storedName);
  std::string body;
  ASSERT_TRUE(wire::Base64Decode(uploads[0]["body_base64"].get<std::string>(), &body));
  EXPECT_EQ(body, original);
  EXPECT_FALSE(fs::exists(crashDir_ / storedName));
  EXPECT_FALSE(fs::exists(crashDir_ / "incident.json"));
}

TEST_F(CrashUploadTest, StopAbortsAStalledUploadAndTheReportWaitsForTheNextStart) {
  const fs::path stored = crashDir_ / ("orvan_crash_" + pending_.filename().string());

  // The server_ takes the report but holds its answer back far beyond the
  // upload's 30 s timeout; the SDK stops while the upload is in flight.
  ASSERT_TRUE(server_.request("POST", "/_dev/uploads", R"({"status":0,"delay_ms":600000})").ok());
  const pid_t pid = SpawnChild(dir_, "start-until-term");
  const bool inFlight = WaitUntil([&] { return !server_.requests("/sdk/crash-report").empty(); },
                                  std::chrono::seconds(20));
  const auto stopAt = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  const ChildResult stopped = WaitChild(pid);
  const auto stopTook = std::chrono::steady_clock::now() - stopAt;
  ASSERT_TRUE(inFlight) << server_.logText();
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_LT(stopTook, std::chrono::seconds(20));  // not the transfer's timeout
  EXPECT_TRUE(fs::exists(stored));  // not known to have arrived: kept

  ASSERT_TRUE(server_.request("POST", "/_dev/uploads", R"({"status":0})").ok());
  ASSERT_EQ(RunChild(dir_, "start").exitCode, 0);
  EXPECT_FALSE(fs::exists(stored));
}

}  // namespace
}  // namespace orvan::test
