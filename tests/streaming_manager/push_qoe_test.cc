// The quality telemetry of pushes made through the C interface and through
// the class built on it: each program publishes to nginx-rtmp on 127.0.0.1
// (its publish hook the devserver's signed-URL check) while a second
// orvan-devserver is the QoE collector and remote configuration; each push
// arrives there as an RTMP_PUSH session with its events, from start to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qoe/collector_client.h"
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

  // Runs the C program publishing `stream` with `token`; its output.
  std::string push(const std::string& stream, const std::string& token, const std::string& expect, int port = 0) {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port ? port : server_->port()) + "/live/" + stream;
    return run(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " + token + " " + expect);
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
    const char* text;  // the publisher's failure text, as the failure carries it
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
      EXPECT_NE(r.value("nativeErrorName", "").find(c.text), std::string::npos) << r.dump();
    }
  }
}

}  // namespace
}  // namespace orvan::test
