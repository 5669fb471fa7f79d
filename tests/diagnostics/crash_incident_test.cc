// The crash reporter's rules in process: stored-report names, the remote
// switch, the incident marker's validity, retention of the newest crashes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_reporter.h"
#include "diagnostics/pending_reports.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {
namespace fs = std::filesystem;
namespace diag = diagnostics;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CrashIncident, StoredReportNames) {
  EXPECT_FALSE(diag::IsStoredCrashReport("orvan_crash_"));
  EXPECT_FALSE(diag::IsStoredCrashReport("orvan_crash_20250301_142233_4711.crash.tmp"));
  EXPECT_FALSE(diag::IsStoredCrashReport("20250301_142233_4711.crash"));
  EXPECT_TRUE(diag::IsStoredCrashReport("orvan_crash_x"));
  EXPECT_TRUE(diag::IsStoredCrashReport("orvan_crash_20250301_142233_4711.crash"));
}

TEST(CrashIncident, RemoteSwitchValues) {
  struct Case {
    const char* json;
    bool enabled;
  };
  const Case cases[] = {{R"({"crash_report_enabled":"off"})", false}, {R"({"crash_report_enabled":"No"})", false},
                        {R"({"crash_report_enabled":0})", false},     {R"({"crash_report_enabled":0.0})", false},
                        {R"({"crash_report_enabled":false})", false}, {R"({"crash_report_enabled":""})", true},
                        {R"({"crash_report_enabled":"yes"})", true},  {R"({"crash_report_enabled":2})", true},
                        {R"({"crash_report_enabled":null})", true},   {R"({})", true}};
  for (const Case& c : cases) {
    diag::crash::SetCaptureEnabled(!c.enabled);
    diag::ApplyCrashReportRemoteConfig(nlohmann::json::parse(c.json));
    EXPECT_EQ(diag::crash::CaptureEnabled(), c.enabled) << c.json;
  }
  diag::crash::SetCaptureEnabled(true);
}

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(logs_.path()) / "crash");
    diag::internal::SetIncidentLogDirectoryForTesting(logs_.path());
  }
  void TearDown() override { diag::internal::SetIncidentLogDirectoryForTesting(""); }
  void WriteMarker(const std::string& text) { logs_.write("crash/incident.json", text); }
  bool MarkerExists() const { return fs::exists(fs::path(logs_.path()) / "crash" / "incident.json"); }
  TempDir logs_;
};

TEST_F(MarkerTest, ValidityAndRemoval) {
  logs_.write("crash/orvan_crash_a.crash", "report");
  struct Case {
    std::string marker;
    bool valid;
  };
  const int64_t now = NowMs();
  const std::string file = R"("file":"crash/orvan_crash_a.crash","incident":"NATIVE_CRASH")";
  const Case cases[] = {
      {"{" + file + ",\"ts\":" + std::to_string(now - 1000) + "}", true},
      {"{" + file + ",\"ts\":" + std::to_string(now - 604800000 - 60000) + "}", false},  // older than 7 days
      {"{" + file + ",\"ts\":1.5}", false},                                               // unreadable
      {R"({"file":"crash/orvan_crash_gone.crash","incident":"NATIVE_CRASH","ts":)" + std::to_string(now) + "}", false},
      {"{" + file + ",\"ts\":" + std::to_string(now) + ",\"x\":" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       false},  // nested 100,000 levels deep
  };
  for (const Case& c : cases) {
    WriteMarker(c.marker);
    const auto incident = diag::CurrentCrashIncident();
    EXPECT_EQ(incident.has_value(), c.valid) << c.marker.substr(0, 120);
    EXPECT_EQ(MarkerExists(), c.valid) << c.marker.substr(0, 120);
    if (incident) {
      EXPECT_EQ(incident->launchTs, 0);
    }
  }
}

TEST_F(MarkerTest, ClearedOnlyByTheUploadOfItsReport) {
  logs_.write("crash/orvan_crash_a.crash", "report");
  WriteMarker(R"({"file":"crash/orvan_crash_a.crash","incident":"NATIVE_CRASH","ts":)" + std::to_string(NowMs()) + "}");
  int cleared = 0;
  diag::SetCrashIncidentHooks({nullptr, [&cleared] { ++cleared; }});
  EXPECT_FALSE(diag::ClearCrashIncidentIfUploaded({"orvan_crash_a.crash"}));
  EXPECT_TRUE(MarkerExists());
  EXPECT_TRUE(diag::ClearCrashIncidentIfUploaded({"x.log", "crash/orvan_crash_a.crash"}));
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(cleared, 1);
  diag::SetCrashIncidentHooks({});
}

TEST_F(MarkerTest, PendingProcessingKeepsTheFiveNewestAndWaitsForReportsBeingWritten) {
  const fs::path crash = fs::path(logs_.path()) / "crash";
  const fs::path pending = crash / "pending";
  fs::create_directories(pending);
  const int64_t now = NowMs();
  for (int i = 1; i <= 7; ++i) {
    const std::string stem = "2026010" + std::to_string(i) + "_000000_" + std::to_string(100 + i);
    std::ofstream(pending / (stem + ".crash")) << "Crash Report v1\nLaunch Time (unix ms): " << now - 5000 + i
                                               << "\nCrash Time (unix ms): " << now - 1000 + i
                                               << "\n\nSignal: SIGSEGV (11)\n";
  }
  std::ofstream(pending / "20260109_000000_200.crash.tmp") << "half";  // still being written
  std::ofstream(pending / "20260109_000000_200.log") << "waits with its group";
  std::ofstream(pending / "20260110_000000_300.crash") << "this run's own";
  diag::ProcessPendingReports(crash, pending, "20260110_000000_300");

  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(crash)) {
    if (diag::IsStoredCrashReport(entry.path().filename().string())) stored.push_back(entry.path().filename());
  }
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.front(), "orvan_crash_20260103_000000_103.crash");
  EXPECT_EQ(stored.back(), "orvan_crash_20260107_000000_107.crash");
  EXPECT_TRUE(fs::exists(pending / "20260109_000000_200.log"));
  EXPECT_TRUE(fs::exists(pending / "20260110_000000_300.crash"));
  const auto incident = diag::CurrentCrashIncident();
  ASSERT_TRUE(incident.has_value());
  EXPECT_EQ(incident->file, "crash/orvan_crash_20260107_000000_107.crash");
  EXPECT_EQ(incident->ts, now - 1000 + 7);
  EXPECT_EQ(incident->launchTs, now - 5000 + 7);
}

}  // namespace
}  // namespace orvan::test
