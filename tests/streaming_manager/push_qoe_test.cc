// The quality telemetry of pushes made through the C interface and through
// the class built on it: each program publishes to nginx-rtmp on 127.0.0.1
// (its publish hook the devserver's signed-URL check) while a second
// orvan-devserver is the QoE collector and remote configuration; each push
// arrives there as an RTMP_PUSH session with its events, from start to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qoe/collector_client.h"
#include "qoe/window_grades.h"
#include "streaming/live_push/signed_rtmp_server.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr char kSigningKey[] = "push-qoe-test-key-5c1e";
constexpr int kReportPeriodMs = 2000;

class PushQoeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    server_ = std::make_unique<SignedRtmpServer>(ORVAN_DEV_SERVER, kSigningKey);
    ASSERT_EQ(server_->error(), "");
    t_ = server_->expiry();
    collector_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER);
    ASSERT_TRUE(collector_->started()) << collector_->startError();
    // The remote configuration shortens the live report period to 2 s.
    ASSERT_TRUE(SetRemoteReportPeriod(*collector_, kReportPeriodMs, "push-test-v1"));
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", QoeInternalConfig(*collector_, "push-test-key"));
  }

  void TearDown() override {
    if (HasFailure() && collector_) std::cerr << "---- collector ----\n" << collector_->logText();
  }

  // Runs the C program publishing `stream` with `token` (held `holdSeconds`
  // once streaming); its output.
  std::string push(const std::string& stream, const std::string& token, const std::string& expect, int port = 0,
                   int holdSeconds = 2) {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port ? port : server_->port()) + "/live/" + stream;
    return run(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " + token + " " + expect + " " +
               std::to_string(holdSeconds));
  }

  // Runs the class program publishing `stream`; its output.
  std::string pushThroughClass(const std::string& stream) {
    return run(ShellQuote(CLASS_PROGRAM) + " 127.0.0.1 " + std::to_string(server_->port()) + " " + stream + " " + t_ +
               " " + server_->token(stream, t_));
  }

  std::string run(const std::string& command) {
    std::string out;
    const int status =
        RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " " + command + " 2>&1", out);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The records of the one ended RTMP_PUSH session of `stream`.
  nlohmann::json endedPush(const std::string& stream) {
    nlohmann::json found;
    WaitFor(
        [&] {
          for (const nlohmann::json& s : CollectorSessions(*collector_)) {
            if (s["sessionType"] != "RTMP_PUSH" || !s["ended"].get<bool>()) continue;
            const nlohmann::json records = CollectorRecords(*collector_, s["sessionId"]);
            if (!records.empty() && records[0].value("streamId", "") == stream) {
              found = records;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    return found;
  }

  // A push's records: started, connected, stopped by the user, no failure.
  void ExpectStartedAndStopped(const nlohmann::json& records);

  std::string t_;
  std::unique_ptr<SignedRtmpServer> server_;
  std::unique_ptr<DevServerProcess> collector_;
  TempDir dir_;
};

TEST_F(PushQoeTest, PushFromStartToStopReachesTheCollector) {
  struct Case {
    const char* stream;
    bool throughClass;
  };
  for (const Case& c : {Case{"qoe-c", false}, Case{"qoe-class", true}}) {
    SCOPED_TRACE(c.stream);
    const std::string out = c.throughClass ? pushThroughClass(c.stream)
                                           : push(c.stream, server_->token(c.stream, t_), "streaming");
    ASSERT_NE(out.find("state 2"), std::string::npos) << out;
    ExpectStartedAndStopped(endedPush(c.stream));
  }
}

void PushQoeTest::ExpectStartedAndStopped(const nlohmann::json& records) {
  ASSERT_FALSE(records.empty()) << collector_->request("GET", "/_dev/qoe/sessions").body;
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["seq"], static_cast<int64_t>(i));
  EXPECT_EQ(records.front()["type"], "session_start");
  EXPECT_EQ(records.front()["protocol"], "RTMP");
  EXPECT_EQ(records.back()["type"], "session_end");
  EXPECT_EQ(records.back()["endReason"], "USER_STOP") << records.dump(1);
  const std::vector<std::string> events = EventTypes(records);
  EXPECT_TRUE(Has(events, "PUSH_START")) << records.dump(1);
  EXPECT_TRUE(Has(events, "PUSH_SUCCESS")) << records.dump(1);
  EXPECT_FALSE(Has(events, "PUSH_FAILED"));
  EXPECT_FALSE(Has(events, "ERROR"));
  // The start names the targets of the configuration (640x360 at 30 fps, 800 kbps).
  const nlohmann::json& start = records.front();
  EXPECT_EQ(start.value("targetVideoWidth", 0), 640) << start.dump();
  EXPECT_EQ(start.value("targetVideoBitrateKbps", 0), 800) << start.dump();
  // The codecs come from the one-second samples of the manager's statistics.
  EXPECT_EQ(records.back().value("audioCodec", ""), "AAC") << records.back().dump();
}

// A push held for 7 s: its 2-second windows (the remote report period) on
// connected, flowing media carry the sizes, rates and codecs that the
// pusher's own statistics gave in the same run, graded by the rules from the
// figures they carry, and the session's end sums the grades.
TEST_F(PushQoeTest, HeldPushReportsWindowsThatAgreeWithThePushersStatistics) {
  constexpr int kHoldSeconds = 7;
  const std::string stream = "qoe-windows";
  const std::string out = push(stream, server_->token(stream, t_), "streaming", 0, kHoldSeconds);
  ASSERT_NE(out.find("OK"), std::string::npos) << out;

  // The pusher's statistics, once a second through the hold.
  struct Range {
    int low = INT_MAX, high = INT_MIN;
    void add(int v) { low = std::min(low, v), high = std::max(high, v); }
  } fps, width, height, videoKbps, audioKbps;
  const std::regex line(R"(stats bytes=\d+ fps=(\d+) size=(\d+)x(\d+) video=(\d+) audio=(\d+) kbps)");
  int seconds = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it, ++seconds) {
    // The first second's rates may still be ramping up.
    if (seconds == 0) continue;
    fps.add(std::stoi((*it)[1])), width.add(std::stoi((*it)[2])), height.add(std::stoi((*it)[3]));
    videoKbps.add(std::stoi((*it)[4])), audioKbps.add(std::stoi((*it)[5]));
  }
  ASSERT_EQ(seconds, kHoldSeconds) << out;
  ASSERT_GT(videoKbps.low, 0) << out;
  ASSERT_GT(audioKbps.low, 0) << out;

  const nlohmann::json records = endedPush(stream);
  ASSERT_FALSE(records.empty()) << collector_->request("GET", "/_dev/qoe/sessions").body;
  ExpectStartedAndStopped(records);

  int fullWindows = 0;
  int gradedWindows = 0;
  int measuredWindows = 0;
  int worstGrade = -1;
  for (const nlohmann::json& r : records) {
    if (r["type"] != "period_report") continue;
    SCOPED_TRACE(r.dump());
    if (ExpectFlowingWindow(r, kReportPeriodMs, "push-test-v1", /*sends=*/true, /*receives=*/false)) ++fullWindows;
    // A broadcaster receives nothing.
    for (const char* key : {"recvVideoFps", "recvVideoBitrateKbps", "recvAudioBitrateKbps", "downlinkLoss"})
      EXPECT_FALSE(r.contains(key)) << key;
    // The pusher measures its rates, round trip and peer over each second it
    // has sent: windows sampled before its first second ended (it connects
    // and starts encoding within the first window, later on a loaded
    // machine) carry none of them yet. Once measured they are in every window.
    if (!r.contains("sendVideoBitrateKbps") && measuredWindows == 0) {
      for (const char* key : {"sendVideoFps", "sendVideoWidth", "sendVideoHeight", "sendAudioBitrateKbps"})
        EXPECT_FALSE(r.contains(key)) << key;
    } else {
      ++measuredWindows;
      // What the pusher's statistics said during the hold; rates move from
      // one second to the next, so a window's sample lies within their range
      // with some slack.
      EXPECT_GE(r.value("sendVideoWidth", 0), width.low);
      EXPECT_LE(r.value("sendVideoWidth", 0), width.high);
      EXPECT_GE(r.value("sendVideoHeight", 0), height.low);
      EXPECT_LE(r.value("sendVideoHeight", 0), height.high);
      EXPECT_GE(r.value("sendVideoFps", 0), fps.low - 3) << out;
      EXPECT_LE(r.value("sendVideoFps", 0), fps.high + 3) << out;
      EXPECT_GE(r.value("sendVideoBitrateKbps", 0), videoKbps.low / 2) << out;
      EXPECT_LE(r.value("sendVideoBitrateKbps", 0), videoKbps.high * 2) << out;
      EXPECT_GE(r.value("sendAudioBitrateKbps", 0), audioKbps.low / 2) << out;
      EXPECT_LE(r.value("sendAudioBitrateKbps", 0), audioKbps.high * 2) << out;
      EXPECT_EQ(r.value("mediaTransport", ""), "tcp");
      EXPECT_EQ(r.value("mediaRemotePort", 0), server_->port());
      // The TCP round trip of the publishing socket, short on the loopback.
      EXPECT_GE(r.value("rttMs", -1), 0);
      EXPECT_LT(r.value("rttMs", -1), 100);
    }
    EXPECT_EQ(r.value("audioCodec", ""), "AAC");
    EXPECT_EQ(r.value("videoCodec", "").rfind("H264", 0), 0u);
    if (r.value("qualityEligible", false)) {
      ++gradedWindows;
      const int grade = GradeIndex(r.value("windowQuality", ""));
      ASSERT_GE(grade, 0);
      worstGrade = std::max(worstGrade, grade);
    }
  }
  EXPECT_GE(fullWindows, 2) << records.dump(1);
  EXPECT_GE(measuredWindows, 2) << records.dump(1);
  EXPECT_GE(gradedWindows, 2) << "a round trip was measured in every window";

  // The end sums the graded windows (and the graded tail, when there was
  // one) and names the worst grade; a push has no start-up grade.
  const nlohmann::json& end = records.back();
  int64_t countedWindows = 0;
  for (const char* grade : {"Good", "Fair", "Poor", "Bad"})
    countedWindows += end.value(std::string("cumulative") + grade + "Count", int64_t{0});
  EXPECT_GE(countedWindows, gradedWindows) << end.dump();
  EXPECT_LE(countedWindows, gradedWindows + 1) << end.dump();
  EXPECT_EQ(end.value("qualityEligible", false), gradedWindows > 0) << end.dump();
  if (worstGrade >= 0) {
    EXPECT_GE(GradeIndex(end.value("finalQuality", "")), worstGrade) << end.dump();
    EXPECT_EQ(end.value("worstQuality", ""), end.value("finalQuality", "")) << end.dump();
  }
  EXPECT_FALSE(end.contains("startupQuality")) << end.dump();
  EXPECT_FALSE(end.contains("firstFrameCostMs")) << end.dump();
  EXPECT_EQ(end.value("reconnectCount", -1), 0);
  EXPECT_GE(end.value("durationMs", int64_t{0}), kHoldSeconds * 1000);
}

// A push started right after the previous one stopped: the first push's
// late stop report must not end the second one's telemetry session.
TEST_F(PushQoeTest, QuickRestartKeepsTheSecondSessionOpenUntilItsOwnStop) {
  const std::string stream = "qoe-restart";
  const std::string out = push(stream, server_->token(stream, t_), "restart");
  ASSERT_NE(out.find("OK"), std::string::npos) << out;
  std::vector<nlohmann::json> sessions;
  ASSERT_TRUE(WaitFor(
      [&] {
        sessions.clear();
        for (const nlohmann::json& s : CollectorSessions(*collector_)) {
          if (s["sessionType"] != "RTMP_PUSH" || !s["ended"].get<bool>()) continue;
          nlohmann::json records = CollectorRecords(*collector_, s["sessionId"]);
          if (!records.empty() && records[0].value("streamId", "") == stream) sessions.push_back(records);
        }
        return sessions.size() == 2;
      },
      std::chrono::seconds(30)))
      << sessions.size() << " ended sessions";
  for (const nlohmann::json& records : sessions) ExpectStartedAndStopped(records);
}

TEST_F(PushQoeTest, FailedPushReportsItsFailure) {
  struct Case {
    const char* stream;
    const char* key;  // signs the token; empty: the server's
    int port;         // 0: the server's
    const char* errorCode;
    const char* text;  // the publisher's failure text, which telemetry never carries
  };
  // Port 1 on the loopback: nothing listens there, the connection is refused.
  for (const Case& c : {Case{"qoe-refused", "wrong-key", 0, "TOKEN_INVALID", "Invalid stream name or duplicate stream"},
                        Case{"qoe-nobody", "", 1, "CONNECT_FAILED", "Max retries reached"}}) {
    SCOPED_TRACE(c.stream);
    const std::string out = push(c.stream, server_->token(c.stream, t_, c.key), "failed", c.port);
    ASSERT_NE(out.find("state 5"), std::string::npos) << out;

    const nlohmann::json records = endedPush(c.stream);
    ASSERT_FALSE(records.empty()) << collector_->request("GET", "/_dev/qoe/sessions").body;
    const std::vector<std::string> events = EventTypes(records);
    EXPECT_TRUE(Has(events, "PUSH_START")) << records.dump(1);
    EXPECT_TRUE(Has(events, "PUSH_FAILED")) << records.dump(1);
    EXPECT_FALSE(Has(events, "PUSH_SUCCESS"));
    EXPECT_EQ(records.back()["type"], "session_end");
    EXPECT_EQ(records.back()["endReason"], "ERROR") << records.dump(1);
    for (const nlohmann::json& r : records) {
      if (r.value("eventType", "") != "PUSH_FAILED") continue;
      // A failure after retries names the connection as its root.
      EXPECT_TRUE(r.value("errorCode", "") == c.errorCode || r.value("rootErrorCode", "") == c.errorCode)
          << r.dump();
      // The publisher's own words stay out of telemetry: the code names the cause.
      EXPECT_FALSE(r.contains("nativeErrorName")) << r.dump();
      EXPECT_EQ(r.dump().find(c.text), std::string::npos) << r.dump();
    }
  }
}

}  // namespace
}  // namespace orvan::test
