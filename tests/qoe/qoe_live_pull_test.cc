// A live RTMP pull through the pull C interface (c_pull_holder, the C
// interface alone, in its own process) of a stream that the ffmpeg tool
// publishes to nginx with the RTMP module, with the real orvan-devserver as
// QoE collector and remote configuration: the pull arrives as one RTMP_PULL
// session of the audience, named by the stream, with its first frames,
// 2-second windows (the remote report period) on connected, flowing media,
// graded, and figures that agree with the player's own statistics.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "collector_client.h"
#include "window_grades.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr int kReportPeriodMs = 2000;
constexpr int kHoldSeconds = 7;
constexpr char kStream[] = "qoelive";

class QoeLivePullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    nginx_ = std::make_unique<NginxRtmpProcess>();
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
    collector_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER);
    ASSERT_TRUE(collector_->started()) << collector_->startError();
    // The remote configuration shortens the live report period to 2 s.
    ASSERT_TRUE(SetRemoteReportPeriod(*collector_, kReportPeriodMs, "live-pull-test-v1"));
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", QoeInternalConfig(*collector_, "live-pull-test-key"));
    ASSERT_EQ(MakeTestFile(dir_.file("source.flv"), 4.0), "");
  }

  void TearDown() override {
    if (HasFailure() && collector_) std::cerr << "---- orvan-devserver ----\n" << collector_->logText();
  }

  // Publishes the source file in a loop, in real time.
  void publish(ChildProcess& process) {
    std::string error;
    ASSERT_TRUE(process.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                               "-i", dir_.file("source.flv"), "-c", "copy", "-f", "flv", nginx_->publishUrl("hls", kStream)},
                              dir_.file("publisher.log"), &error))
        << error;
  }

  // The records of the one ended session of `type`.
  nlohmann::json endedSession(const std::string& type) {
    nlohmann::json found;
    WaitFor(
        [&] {
          for (const nlohmann::json& s : CollectorSessions(*collector_)) {
            if (s["sessionType"] != type || !s["ended"].get<bool>()) continue;
            const nlohmann::json records = CollectorRecords(*collector_, s["sessionId"]);
            if (!records.empty() && records.back()["type"] == "session_end") {
              found = records;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    return found;
  }

  TempDir dir_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
  std::unique_ptr<DevServerProcess> collector_;
};

TEST_F(QoeLivePullTest, RtmpLivePullThroughTheCInterfaceReportsAnAudienceSessionToTheCollector) {
  ChildProcess publisher;
  publish(publisher);
  // The player retries while the publisher's first packets reach nginx.
  std::string out;
  const int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL 120 " +
                                ShellQuote(C_PULL_HOLDER) + " 127.0.0.1 " + std::to_string(nginx_->port()) + " hls " +
                                kStream + " " + std::to_string(kHoldSeconds) + " 2>" + ShellQuote(dir_.file("puller.err")),
                            out);
  ASSERT_EQ(rc, 0) << out << ReadFile(dir_.file("puller.err"));

  // What the player measured at the end of the hold.
  std::smatch held;
  ASSERT_TRUE(std::regex_search(out, held, std::regex(R"(hold stats: (\d+) fps (\d+)x(\d+) video (\d+) kbps)")))
      << out;
  const int heldFps = std::stoi(held[1]);
  const int heldWidth = std::stoi(held[2]);
  const int heldHeight = std::stoi(held[3]);
  const int heldVideoKbps = std::stoi(held[4]);
  std::smatch codecs;
  ASSERT_TRUE(std::regex_search(out, codecs, std::regex(R"(codecs (\S*) (\S*))"))) << out;
  // The application's own statistics callback carries the process figures too.
  std::smatch process;
  ASSERT_TRUE(std::regex_search(out, process, std::regex(R"(process: cpu (\S+) memory (\S+))"))) << out;
  EXPECT_GE(std::stod(process[1]), 0) << out;
  EXPECT_GT(std::stod(process[2]), 0) << out;
  // The application was handed frames and statistics as it played.
  std::smatch shown, delivered;
  ASSERT_TRUE(std::regex_search(out, shown, std::regex(R"(frames shown: (\d+))"))) << out;
  EXPECT_GT(std::stoi(shown[1]), 0) << out;
  ASSERT_TRUE(std::regex_search(out, delivered, std::regex(R"(on_stats: (\d+) calls)"))) << out;
  EXPECT_GE(std::stoi(delivered[1]), 1) << out;

  const nlohmann::json records = endedSession("RTMP_PULL");
  ASSERT_FALSE(records.empty()) << collector_->request("GET", "/_dev/qoe/sessions").body;
  std::set<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], static_cast<int64_t>(i));
    EXPECT_TRUE(ids.insert(records[i]["recordId"].get<std::string>()).second) << "a record id twice";
    EXPECT_EQ(records[i]["recordScope"], "SESSION");
    // Never the address played, nor who the application says it is.
    EXPECT_FALSE(records[i].contains("userId"));
    EXPECT_EQ(records[i].dump().find("rtmp://"), std::string::npos) << records[i].dump();
  }

  const nlohmann::json& start = records.front();
  EXPECT_EQ(start["type"], "session_start") << records.dump(1);
  EXPECT_EQ(start["protocol"], "RTMP");
  EXPECT_EQ(start["role"], "audience");
  EXPECT_EQ(start.value("streamId", ""), kStream);

  const std::vector<std::string> events = EventTypes(records);
  for (const char* expected : {"PLAY_START", "FIRST_VIDEO_FRAME", "FIRST_AUDIO_FRAME", "VIDEO_DECODER_SELECTED"})
    EXPECT_TRUE(Has(events, expected)) << expected << "\n" << records.dump(1);
  for (const char* unexpected : {"ERROR", "PLAY_FAILED", "PUSH_START", "RECONNECT_START"})
    EXPECT_FALSE(Has(events, unexpected)) << unexpected << "\n" << records.dump(1);
  for (const nlohmann::json& r : records) {
    if (r.value("eventType", "") != "FIRST_VIDEO_FRAME") continue;
    EXPECT_EQ(r.value("width", 0), heldWidth) << r.dump();
    EXPECT_EQ(r.value("height", 0), heldHeight) << r.dump();
    EXPECT_GE(r.value("costMs", -1), 0) << r.dump();
  }

  // Windows of the remote period on connected, flowing media, graded.
  int fullWindows = 0;
  const nlohmann::json* lastWindow = nullptr;
  const nlohmann::json* lastFullWindow = nullptr;
  for (const nlohmann::json& r : records) {
    if (r["type"] != "period_report") continue;
    SCOPED_TRACE(r.dump());
    lastWindow = &r;
    if (ExpectFlowingWindow(r, kReportPeriodMs, "live-pull-test-v1", /*sends=*/false, /*receives=*/true)) {
      ++fullWindows;
      lastFullWindow = &r;
    }
    EXPECT_TRUE(r.contains("sendQualityReason"));
    EXPECT_EQ(r["sendQualityReason"], "NO_MEDIA_EXPECTED") << "an audience sends nothing";
    EXPECT_FALSE(r.contains("sendVideoBitrateKbps"));
  }
  EXPECT_GE(fullWindows, 2) << records.dump(1);
  ASSERT_NE(lastWindow, nullptr);
  // The last window agrees with the player's statistics of the same run.
  EXPECT_EQ(lastWindow->value("recvVideoWidth", 0), heldWidth) << lastWindow->dump();
  EXPECT_EQ(lastWindow->value("recvVideoHeight", 0), heldHeight) << lastWindow->dump();
  EXPECT_GT(lastWindow->value("recvVideoFps", 0), 0) << lastWindow->dump();
  EXPECT_GT(lastWindow->value("recvVideoBitrateKbps", 0), 0) << lastWindow->dump();
  EXPECT_GT(lastWindow->value("recvAudioBitrateKbps", 0), 0) << lastWindow->dump();
  // The last whole window's rates are the player's own, measured over a
  // window rather than the last second: close, not equal.
  ASSERT_NE(lastFullWindow, nullptr);
  EXPECT_NEAR(lastFullWindow->value("recvVideoFps", 0.0), heldFps, 3.0) << out << lastFullWindow->dump();
  EXPECT_GE(lastFullWindow->value("recvVideoBitrateKbps", 0) * 2, heldVideoKbps) << out << lastFullWindow->dump();
  EXPECT_LE(lastFullWindow->value("recvVideoBitrateKbps", 0), heldVideoKbps * 2) << out << lastFullWindow->dump();
  if (lastWindow->value("qualityEligible", false)) {
    EXPECT_TRUE(lastWindow->contains("windowQuality"));
  }
  EXPECT_EQ(lastWindow->value("recvQualityEligible", false), lastWindow->value("qualityEligible", false));
  EXPECT_EQ(lastWindow->value("videoCodec", "").rfind("H264", 0), 0u) << lastWindow->dump();
  EXPECT_EQ(codecs[1], "h264") << out;
  EXPECT_EQ(lastWindow->value("audioCodec", ""), "AAC") << lastWindow->dump();

  const nlohmann::json& end = records.back();
  EXPECT_EQ(end["endReason"], "USER_STOP") << end.dump();
  EXPECT_EQ(end["reconnectCount"], 0);
  EXPECT_EQ(end["connectionState"], "CONNECTED");
  EXPECT_TRUE(end.contains("firstFrameCostMs")) << end.dump();
  EXPECT_TRUE(end.contains("bufferingCountTotal")) << end.dump();
  EXPECT_EQ(end["summaryCompleteness"], "COMPLETE");
  // The first video frame graded the start-up of the playback.
  EXPECT_EQ(end.value("startupQualityReason", ""), end.value("startupQuality", "") == "GOOD" ? "OK" : "FIRST_FRAME")
      << end.dump();
  EXPECT_GE(end["durationMs"].get<int64_t>(), kHoldSeconds * 1000);
  // The one-second samples of the player's statistics named the codecs for
  // the whole session.
  EXPECT_EQ(end.value("videoCodec", "").rfind("H264", 0), 0u) << end.dump();
  EXPECT_EQ(end.value("audioCodec", ""), "AAC") << end.dump();
  EXPECT_EQ(CollectorSessions(*collector_).dump().find("VOD_PLAY"), std::string::npos)
      << "a live pull is not on demand";
}

}  // namespace
}  // namespace orvan::test
