// A one-to-one call between two engines in two processes (c_api_peer, the C
// interface alone) against the real orvan-signal, with the real
// orvan-devserver as QoE collector and remote configuration: each side's
// RTC_CALL session arrives with its events, 2-second windows (the remote
// report period), media states and grades, in batches, each record once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "collector_client.h"
#include "window_grades.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

constexpr int kProgramTimeoutSeconds = 90;
constexpr int kKillAfterSeconds = 120;
constexpr int kHoldSeconds = 9;
constexpr int kReportPeriodMs = 2000;

class QoeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    signal_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    ASSERT_TRUE(signal_->started()) << signal_->startError();
    collector_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER);
    ASSERT_TRUE(collector_->started()) << collector_->startError();
    // The remote configuration shortens the report period to 2 s.
    ASSERT_TRUE(SetRemoteReportPeriod(*collector_, kReportPeriodMs, "call-test-v1"));
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json",
               QoeInternalConfig(*collector_, "call-test-key", {{"ice", {{"loopback_only", true}}}}));
  }

  void TearDown() override {
    if (HasFailure() && collector_) std::cerr << "---- orvan-devserver ----\n" << collector_->logText();
  }

  std::string command(const std::string& role, const std::string& peer, const std::string& extra) {
    std::filesystem::create_directories(dir_.file("logs-" + role));
    return "XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL " +
           std::to_string(kKillAfterSeconds) + " " + ShellQuote(C_API_PEER) + " --" + role + " --signal " +
           ShellQuote(signal_->url()) + " --channel " + ShellQuote(channel_) + " --user " + role + " --peer " +
           peer + " --token " + ShellQuote(signal_->mintToken("capi", channel_, role)) + " --log-dir " +
           ShellQuote(dir_.file("logs-" + role)) + " --timeout " + std::to_string(kProgramTimeoutSeconds) + extra +
           " >" + ShellQuote(dir_.file(role + ".out")) + " 2>" + ShellQuote(dir_.file(role + ".err"));
  }

  std::unique_ptr<SignalServerProcess> signal_;
  std::unique_ptr<DevServerProcess> collector_;
  TempDir dir_;
  std::string channel_ = "qoe-" + std::to_string(::getpid());
};

TEST_F(QoeCallTest, OneToOneCallReportsEachSideInBatchesToTheCollector) {
  XvfbDisplay x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("ORVAN_FAKE_CAMERAS", "cam0|Fake Camera|320x240|15-15", 1);
  setenv("ORVAN_RENDERER", "avsamplelayer", 1);
  std::string codes;
  ASSERT_EQ(RunCommand(command("host", "controller", " --video") + " & h=$!; " +
                           command("controller", "host", " --video --hold " + std::to_string(kHoldSeconds)) +
                           "; c=$?; wait $h; echo \"$? $c\"",
                       codes),
            0);
  unsetenv("ORVAN_RENDERER");
  unsetenv("ORVAN_FAKE_CAMERAS");
  const std::string host = ReadFile(dir_.file("host.out"));
  const std::string controller = ReadFile(dir_.file("controller.out"));
  ASSERT_EQ(codes.substr(0, 3), "0 0") << host << controller << ReadFile(dir_.file("controller.err"));

  // What the controller's engine measured of the host at the end of the hold.
  std::smatch held;
  ASSERT_TRUE(std::regex_search(controller, held,
                                std::regex(R"(hold stats: 0 video (\d+) kbps (\d+)x(\d+) (\d+) fps audio (\d+) kbps)")))
      << controller;
  const int heldVideoKbps = std::stoi(held[1]);

  // Both sides' sessions, ended (their last batches leave without waiting).
  std::map<std::string, nlohmann::json> byUser;
  ASSERT_TRUE(WaitFor(
      [&] {
        byUser.clear();
        for (const nlohmann::json& s : CollectorSessions(*collector_)) {
          if (s["sessionType"] != "RTC_CALL" || !s["ended"].get<bool>()) continue;
          const nlohmann::json records = CollectorRecords(*collector_, s["sessionId"]);
          if (!records.empty()) byUser[records[0].value("userId", "")] = records;
        }
        return byUser.count("host") == 1 && byUser.count("controller") == 1;
      },
      std::chrono::seconds(30)))
      << collector_->request("GET", "/_dev/qoe/sessions").body;

  std::set<std::string> ids;
  for (const auto& [user, records] : byUser) {
    SCOPED_TRACE(user);
    // Numbered from 0 without a gap, each stored once, in batches.
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["seq"], static_cast<int64_t>(i));
      // The final flush resends a batch still in flight (the ingest drops the copy by its id).
      EXPECT_LE(records[i]["copies"].get<int64_t>(), 2);
      EXPECT_EQ(records[i]["roomId"], channel_);
      EXPECT_TRUE(ids.insert(records[i]["recordId"].get<std::string>()).second) << "a record id twice";
    }
    EXPECT_EQ(records.front()["type"], "session_start");
    EXPECT_EQ(records.front()["callType"], "ONE_TO_ONE");
    const nlohmann::json& end = records.back();
    EXPECT_EQ(end["type"], "session_end");
    EXPECT_EQ(end["endReason"], "USER_STOP");
    EXPECT_EQ(end["reconnectCount"], 0);
    const std::vector<std::string> events = EventTypes(records);
    EXPECT_TRUE(Has(events, "JOIN_START")) << records.dump(1);
    EXPECT_TRUE(Has(events, "JOIN_SUCCESS"));
    EXPECT_TRUE(Has(events, "FIRST_VIDEO_FRAME"));
    EXPECT_FALSE(Has(events, "ERROR"));

    // Windows of the remote period, on connected, flowing media, graded.
    int windows = 0;
    int fullWindows = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const nlohmann::json& r = records[i];
      if (r["type"] != "period_report" || r.contains("peerUserId")) continue;
      ++windows;
      SCOPED_TRACE(r.dump());
      // A change of media expectation closes a window early (at 1 s at least).
      EXPECT_GE(r["windowDurationMs"].get<int64_t>(), 1000);
      if (r["windowDurationMs"].get<int64_t>() >= kReportPeriodMs) ++fullWindows;
      EXPECT_LT(r["windowDurationMs"].get<int64_t>(), kReportPeriodMs + 1500);
      EXPECT_EQ(r["connectionState"], "CONNECTED");
      EXPECT_TRUE(r.contains("qualityEligible"));
      // A session grades with the policy in force when it opened: the remote one, or the
      // built-in one when the first answer of the remote configuration came after the join.
      const bool remotePolicy = r["qualityRuleVersion"] == "call-test-v1.availability-v1";
      EXPECT_TRUE(remotePolicy || r["qualityRuleVersion"] == "qoe-default-v2.availability-v1");
      EXPECT_EQ(r["ruleDegraded"], !remotePolicy);
      EXPECT_EQ(r["qualityRuleVersion"], records.back()["qualityRuleVersion"]);
      if (!r.contains("memoryMb")) {
        // Only a window that no sample reached lacks the process figures: one
        // closed by a change of media expectation (a peer came or left) after
        // a period closed and before the next second's sample. It then has no
        // figure of a sample at all, and the change follows it.
        for (const char* key : {"sendVideoBitrateKbps", "sendAudioBitrateKbps", "recvVideoBitrateKbps",
                                "recvAudioBitrateKbps", "appCpu", "systemCpu", "rttMs", "mediaRemoteIp"}) {
          EXPECT_FALSE(r.contains(key)) << key;
        }
        ASSERT_LT(i + 1, records.size());
        EXPECT_EQ(records[i + 1].value("eventType", ""), "MEDIA_EXPECTATION_CHANGED");
        std::cerr << user << ": window " << r["seq"] << " of " << r["windowDurationMs"]
                  << " ms closed before its first sample\n";
      }
      // Losses are percentages: the engine's one-to-one fraction scaled, the
      // receive side counted from packets.
      for (const char* key : {"uplinkLoss", "downlinkLoss"}) {
        if (r.contains(key)) EXPECT_LE(r[key].get<double>(), 100.0) << key;
      }
      // A call both sends and receives; its grades follow from the window's figures.
      ExpectGradesFollowTheRules(r, /*sends=*/true, /*receives=*/true);
    }
    EXPECT_GE(fullWindows, 2) << records.dump(1);
  }

  // The controller's last window agrees with its engine's statistics.
  const nlohmann::json& controllerRecords = byUser["controller"];
  const nlohmann::json* lastWindow = nullptr;
  for (const nlohmann::json& r : controllerRecords) {
    if (r["type"] == "period_report" && !r.contains("peerUserId")) lastWindow = &r;
  }
  ASSERT_NE(lastWindow, nullptr);
  EXPECT_EQ((*lastWindow)["mediaState"], "FLOWING") << lastWindow->dump();
  if (heldVideoKbps > 0) {
    EXPECT_GT((*lastWindow).value("recvVideoBitrateKbps", 0), 0) << lastWindow->dump();
    EXPECT_EQ((*lastWindow).value("recvVideoWidth", 0), std::stoi(held[2])) << lastWindow->dump();
  }
  EXPECT_TRUE(lastWindow->contains("windowQuality")) << lastWindow->dump();
  EXPECT_EQ((*lastWindow)["qualityEligible"], true);
  const nlohmann::json stats = CollectorGet(*collector_, "/_dev/qoe/stats");
  EXPECT_GE(stats["batches"].get<int64_t>(), 2);
}

}  // namespace
}  // namespace orvan::test
