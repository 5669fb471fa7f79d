#include "internal/logger.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace orvan {
namespace {

constexpr size_t kSizeMB = 5;
constexpr int32_t kFlushWaitMs = 10000;
constexpr char kPlainHead[] = "========================================\nOrvanSDK Log File\nCreated: ";

std::vector<std::string> LogFileNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("orvan_", 0) == 0) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using orvan::test::RunCommand;
using orvan::test::ShellQuote;

// Each test gets its own logger and configuration file; the process
// configuration path is put back afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { useConfig("{}"); }
  void TearDown() override { internal::InternalConfig::instance().setConfigPath(""); }

  void useConfig(const std::string& json) {
    internal::InternalConfig::instance().setConfigPath(tmp.write("orvan_sdk_internal.json", json));
  }
  std::string logDir() const { return tmp.file("logs"); }
  std::string plainLogText(Logger& logger) {
    logger.flushFileLogging(kFlushWaitMs);
    return test::ReadFile(logger.getCurrentLogFilePath());
  }

  test::TempDir tmp;
};

TEST(ParseSeverityTest, MapsExactWordsElseFallback) {
  const struct {
    const char* text;
    webrtc::LoggingSeverity expected;
  } cases[] = {
      {"verbose", webrtc::LS_VERBOSE}, {"info", webrtc::LS_INFO},
      {"warning", webrtc::LS_WARNING}, {"error", webrtc::LS_ERROR},
      {"none", webrtc::LS_NONE},       {"Warning", webrtc::LS_INFO},
      {"", webrtc::LS_INFO},           {"error ", webrtc::LS_INFO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSeverity(c.text, webrtc::LS_INFO), c.expected) << '"' << c.text << '"';
  }
}

TEST_F(LoggerTest, LocalLogSwitchPrecedenceIsAppThenConfigThenRemote) {
  enum App { kNoApp, kAppOff, kAppOn };
  const struct {
    const char* name;
    const char* config;
    App app;
    bool remoteOn;
    bool expectOn;
    int expectState;
    webrtc::LoggingSeverity expectSeverity;
  } cases[] = {
      {"no decision, remote on", "{}", kNoApp, true, true, 1, webrtc::LS_INFO},
      {"no decision, remote off", "{}", kNoApp, false, false, 0, webrtc::LS_WARNING},
      {"config off beats remote", R"({"log":{"enabled":false}})", kNoApp, true, false, 2,
       webrtc::LS_WARNING},
      {"config on beats remote", R"({"log":{"enabled":true}})", kNoApp, false, true, 1,
       webrtc::LS_WARNING},
      {"app off beats config and remote", R"({"log":{"enabled":true}})", kAppOff, true, false, 2,
       webrtc::LS_WARNING},
      {"app on beats config off", R"({"log":{"enabled":false}})", kAppOn, false, true, 1,
       webrtc::LS_WARNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    useConfig(c.config);
    Logger logger;
    if (c.app != kNoApp) logger.setLocalLogEnabled(c.app == kAppOn);
    EXPECT_TRUE(logger.initFileLoggingIfEnabled(dir.path(), kSizeMB));
    logger.setLocalLogEnabledByRemote(c.remoteOn, "info");

    EXPECT_EQ(logger.isLocalLogEnabled(), c.expectOn);
    EXPECT_EQ(logger.localLogState(), c.expectState);
    EXPECT_EQ(logger.severity(), c.expectSeverity);
    EXPECT_EQ(LogFileNames(dir.path()).size(), c.expectOn ? 1u : 0u);
  }
}

TEST_F(LoggerTest, NothingIsWrittenUntilRemoteSwitchesOnThenRecordedFolderIsUsed) {
  Logger logger;
  EXPECT_TRUE(logger.initFileLoggingIfEnabled(logDir(), kSizeMB));
  EXPECT_TRUE(LogFileNames(logDir()).empty());
  EXPECT_EQ(logger.getCurrentLogFilePath(), "");
  EXPECT_EQ(logger.localLogState(), 0);

  logger.setLocalLogEnabledByRemote(true, "");

  EXPECT_EQ(logger.localLogState(), 1);
  EXPECT_EQ(logger.severity(), webrtc::LS_WARNING);
  EXPECT_EQ(logger.logDirectory(), logDir());
  const auto names = LogFileNames(logDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(logger.getCurrentLogFilePath(), logDir() + "/" + names[0]);

  logger.setLocalLogEnabledByRemote(false, "");
  EXPECT_EQ(logger.getCurrentLogFilePath(), "");
  EXPECT_EQ(logger.localLogState(), 0);
}

TEST_F(LoggerTest, ConfigSwitchingOffStopsFileStartedByRemote) {
  Logger logger;
  logger.initFileLoggingIfEnabled(logDir(), kSizeMB);
  logger.setLocalLogEnabledByRemote(true, "");
  ASSERT_NE(logger.getCurrentLogFilePath(), "");

  useConfig(R"({"log":{"enabled":false}})");
  EXPECT_TRUE(logger.initFileLoggingIfEnabled(logDir(), kSizeMB));
  EXPECT_EQ(logger.getCurrentLogFilePath(), "");
  EXPECT_EQ(logger.localLogState(), 2);
}

TEST_F(LoggerTest, SameFolderKeepsTheFileAndAnotherFolderReplacesIt) {
  // Encrypted files are never reused, so a second sink would show as a second file.
  Logger logger;
  ASSERT_TRUE(logger.initFileLogging(logDir(), kSizeMB));
  const std::string first = logger.getCurrentLogFilePath();
  ASSERT_TRUE(logger.initFileLogging(logDir(), kSizeMB));
  EXPECT_EQ(logger.getCurrentLogFilePath(), first);
  EXPECT_EQ(LogFileNames(logDir()).size(), 1u);

  const std::string other = tmp.file("other");
  ASSERT_TRUE(logger.initFileLogging(other, kSizeMB));
  EXPECT_EQ(logger.getCurrentLogFilePath().rfind(other + "/orvan_", 0), 0u);
}

TEST_F(LoggerTest, UnusableFolderKeepsCurrentFileAndFails) {
  Logger logger;
  ASSERT_TRUE(logger.initFileLogging(logDir(), kSizeMB));
  const std::string current = logger.getCurrentLogFilePath();
  const std::string blocker = tmp.write("not-a-folder", "x");

  EXPECT_FALSE(logger.initFileLogging(blocker + "/sub", kSizeMB));
  EXPECT_EQ(logger.getCurrentLogFilePath(), current);
}

TEST_F(LoggerTest, RemoteVerboseOverridesConfiguredLevelAndSurvivesInit) {
  useConfig(R"({"log":{"level":"error","encrypt":false}})");
  Logger logger;
  logger.setLocalLogEnabledByRemote(true, "verbose");
  EXPECT_EQ(logger.severity(), webrtc::LS_VERBOSE);

  ASSERT_TRUE(logger.initFileLogging(logDir(), kSizeMB));
  EXPECT_EQ(logger.severity(), webrtc::LS_VERBOSE);
  RTC_LOG(LS_VERBOSE) << "verbose line reaches the file";

  const std::string text = plainLogText(logger);
  EXPECT_NE(text.find("] [VERBOSE] "), std::string::npos);
  EXPECT_NE(text.find("verbose line reaches the file\n"), std::string::npos);
  EXPECT_NE(text.find("StreamingManager: file log level = (app)\n"), std::string::npos);
}

TEST_F(LoggerTest, ConfiguredLevelFiltersFileAndSetSeverityReregisters) {
  const struct {
    const char* level;
    webrtc::LoggingSeverity expected;
    bool errorWritten;
  } cases[] = {
      {"error", webrtc::LS_ERROR, true},
      {"none", webrtc::LS_NONE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    test::TempDir dir;
    useConfig(std::string(R"({"log":{"encrypt":false,"level":")") + c.level + R"("}})");
    Logger logger;
    ASSERT_TRUE(logger.initFileLogging(dir.path(), kSizeMB));
    EXPECT_EQ(logger.severity(), c.expected);
    // A sink that takes nothing is not registered: with one registered,
    // libwebrtc would build every line, verbose ones included.
    EXPECT_EQ(webrtc::LogMessage::IsNoop(webrtc::LS_VERBOSE), !c.errorWritten);
    RTC_LOG(LS_WARNING) << "warning before setSeverity";
    RTC_LOG(LS_ERROR) << "error at configured level";

    logger.setSeverity(webrtc::LS_WARNING);
    RTC_LOG(LS_WARNING) << "warning after setSeverity";

    const std::string text = plainLogText(logger);
    EXPECT_EQ(text.rfind(kPlainHead, 0), 0u);
    EXPECT_EQ(text.find("warning before setSeverity"), std::string::npos);
    EXPECT_EQ(text.find("error at configured level") != std::string::npos, c.errorWritten);
    EXPECT_NE(text.find("warning after setSeverity"), std::string::npos);
  }
}

TEST_F(LoggerTest, LoggedLinesComeBackThroughLogdump) {
  constexpr int kLines = 200;
  const auto& keys = test::TestKeys();
  const std::string pub = tmp.write("pub.pem", keys.publicPem);
  const std::string priv = tmp.write("priv.pem", keys.privatePem);
  const std::regex fileName("orvan_\\d{8}_\\d{6}_\\d{3}_" + std::to_string(getpid()) + "\\.log");
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[WARN\] .*dump check (\d+))");

  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    test::TempDir dir;
    useConfig(encrypted ? R"({"log":{"enabled":true,"public_key_file":")" + pub + R"("}})"
                        : R"({"log":{"enabled":true,"encrypt":false}})");
    Logger logger;
    ASSERT_TRUE(logger.initFileLoggingIfEnabled(dir.path(), kSizeMB));
    for (int i = 0; i < kLines; ++i) RTC_LOG(LS_WARNING) << "dump check " << i;
    logger.stopFileLogging();

    const auto names = LogFileNames(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], fileName)) << names[0];
    const std::string path = dir.path() + "/" + names[0];
    const std::string raw = test::ReadFile(path);
    EXPECT_EQ(raw.rfind(encrypted ? "OLOG" : kPlainHead, 0), 0u);

    std::string dumped;
    ASSERT_EQ(RunCommand(std::string(ORVAN_LOGDUMP) + " --key " + ShellQuote(priv) + " " + ShellQuote(path),
                         dumped),
              0);
    std::vector<int> numbers;
    size_t pos = 0;
    while (pos < dumped.size()) {
      size_t end = dumped.find('\n', pos);
      if (end == std::string::npos) end = dumped.size();
      const std::string text = dumped.substr(pos, end - pos);
      std::smatch m;
      if (text.find("dump check ") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(text, m, line)) << text;
        if (!m.empty()) numbers.push_back(std::stoi(m[1]));
      }
      pos = end + 1;
    }
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i) expected[i] = i;
    EXPECT_EQ(numbers, expected);
  }
}

}  // namespace
}  // namespace orvan
