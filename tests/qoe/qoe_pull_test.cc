// On-demand playback through the pull C interface (c_pull_player, the C
// interface alone, in its own process) with the real orvan-devserver as QoE
// collector: the playback arrives as one VOD_PLAY session of the local-file
// kind, with its events, ended by the end of the media.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "collector_client.h"
#include "orvan/orvan_c.h"
#include "qoe/qoe_orvan_autoinit.h"
#include "streaming/playback/test_media.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

// The collector, and a configuration that sends telemetry to it, for
// c_pull_player runs in processes of their own.
class QoePullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(collector_.started()) << collector_.startError();
    std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
    const nlohmann::json config = {{"qoe",
                                    {{"ingest_key", "pull-test-key"},
                                     {"sdk_channel", "orvanstaging"},
                                     {"upload_url", collector_.baseUrl() + "/v2/qoe/batch"}}},
                                   {"proxy", {{"addr", collector_.baseUrl()}}}};
    dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", config.dump());
  }
  // c_pull_player with `args`; its output.
  std::string play(const std::string& args) {
    std::string out;
    const int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) + " timeout -s KILL 120 " +
                                  ShellQuote(C_PULL_PLAYER) + " " + args + " 2>/dev/null",
                              out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // The records of the collector's ended session of `type` (empty when none came).
  nlohmann::json endedSession(const char* type) {
    nlohmann::json records;
    WaitFor(
        [&] {
          for (const nlohmann::json& s : CollectorSessions(collector_)) {
            if (s["sessionType"] != type || !s["ended"].get<bool>()) continue;
            records = CollectorRecords(collector_, s["sessionId"]);
            if (!records.empty() && records.back()["type"] == "session_end") return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    return records;
  }

  DevServerProcess collector_{ORVAN_DEV_SERVER};
  TempDir dir_;
};

TEST_F(QoePullTest, LocalFilePlaybackThroughTheCInterfaceReportsAVodSessionToTheCollector) {
  ASSERT_EQ(MakeTestFile(dir_.file("clip.mp4"), 6.0), "");
  play(ShellQuote(dir_.file("clip.mp4")));
  const nlohmann::json records = endedSession("VOD_PLAY");
  ASSERT_FALSE(records.empty()) << collector_.request("GET", "/_dev/qoe/sessions").body << collector_.logText();

  const nlohmann::json& start = records.front();
  EXPECT_EQ(start["type"], "session_start") << records.dump(1);
  EXPECT_EQ(start["protocol"], "VOD_LOCAL");
  EXPECT_EQ(start.value("streamId", ""), "clip") << "the file's name, never its path";
  const std::vector<std::string> events = EventTypes(records);
  for (const char* expected : {"PREPARE", "PLAY_START", "FIRST_VIDEO_FRAME", "FIRST_AUDIO_FRAME", "SEEK"})
    EXPECT_TRUE(Has(events, expected)) << expected << "\n" << records.dump(1);
  EXPECT_FALSE(Has(events, "ERROR")) << records.dump(1);
  const nlohmann::json& end = records.back();
  EXPECT_EQ(end["endReason"], "COMPLETED") << end.dump();
  EXPECT_GE(end.value("seekCount", 0), 1);
  EXPECT_EQ(end.value("mediaDurationMs", 0), 6000) << end.dump();
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["seq"], static_cast<int64_t>(i));
}

TEST_F(QoePullTest, LivePullThroughTheCInterfaceReportsALivePullSessionToTheCollector) {
  ASSERT_EQ(MakeTestFile(dir_.file("clip.flv"), 8.0), "");
  play("--live " + ShellQuote(dir_.file("clip.flv")) + " 4");
  const nlohmann::json records = endedSession("RTMP_PULL");
  ASSERT_FALSE(records.empty()) << collector_.request("GET", "/_dev/qoe/sessions").body << collector_.logText();
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["seq"], static_cast<int64_t>(i));
  const nlohmann::json& start = records.front();
  EXPECT_EQ(start["type"], "session_start") << records.dump(1);
  EXPECT_EQ(start["protocol"], "RTMP");
  EXPECT_EQ(start.value("streamId", ""), "clip") << "the file's name, never its path";
  const std::vector<std::string> events = EventTypes(records);
  for (const char* expected : {"FIRST_VIDEO_FRAME", "FIRST_AUDIO_FRAME"})
    EXPECT_TRUE(Has(events, expected)) << expected << "\n" << records.dump(1);
  EXPECT_FALSE(Has(events, "ERROR")) << records.dump(1);
  const nlohmann::json& end = records.back();
  EXPECT_EQ(end["endReason"], "USER_STOP") << end.dump();
  // The one-second samples of the player's statistics reached the records.
  EXPECT_EQ(end.value("videoCodec", "").rfind("H264", 0), 0u) << end.dump();
  EXPECT_EQ(end.value("audioCodec", ""), "AAC") << end.dump();
  EXPECT_TRUE(CollectorSessions(collector_).dump().find("VOD_PLAY") == std::string::npos) << "not on demand";
}

// The application's statistics of an on-demand playback (on_vod_stats,
// installed before the start): one every 5 s (the sample interval), of the
// local-file kind, with the mean rates of the playback so far and the
// process's figures; live statistics (on_stats) never come.
TEST(QoeVodStatsTest, OnDemandStatisticsReachTheApplicationEveryInterval) {
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("long.mp4"), 14.0), "");
  std::string out;
  const int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir.file("config")) + " timeout -s KILL 120 " +
                                ShellQuote(C_PULL_HOLDER) + " --file " + ShellQuote(dir.file("long.mp4")) +
                                " 11 2>/dev/null",
                            out);
  ASSERT_EQ(rc, 0) << out;
  std::smatch vod;
  ASSERT_TRUE(std::regex_search(
      out, vod, std::regex(R"(on_vod_stats: (\d+) calls, last kind (\S*) mean video (-?\d+) kbps audio (-?\d+) kbps)")))
      << out;
  // About 11 s of playback after the first frame: two or three intervals.
  EXPECT_GE(std::stoi(vod[1]), 2) << out;
  EXPECT_LE(std::stoi(vod[1]), 3) << out;
  EXPECT_EQ(vod[2], "VOD_LOCAL");
  EXPECT_GT(std::stoi(vod[3]), 0) << out;
  EXPECT_GT(std::stoi(vod[4]), 0) << out;
  EXPECT_NE(out.find("on_stats: 0 calls"), std::string::npos) << out;
  std::smatch process;
  ASSERT_TRUE(std::regex_search(out, process, std::regex(R"(process: cpu (\S+) memory (\S+))"))) << out;
  EXPECT_GE(std::stod(process[1]), 0) << out;
  EXPECT_GT(std::stod(process[2]), 0) << out;
}

TEST(QoeProxyTest, TelemetryFollowsTheProxyAddressTheApplicationSets) {
  // This process's configuration names no upload URL, so batches go to the
  // proxy the application names, and move with it.
  struct Case {
    const char* proxy;
    const char* uploadUrl;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080", "http://127.0.0.1:18080/v2/qoe/batch"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/v2/qoe/batch"},
      {"", "http://127.0.0.1:9/v2/qoe/batch"},  // clearing keeps the last address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    ASSERT_EQ(orvan_set_proxy_address(c.proxy), 0);
    EXPECT_EQ(qoe::OrvanQoE::instance().uploadUrl(), c.uploadUrl);
  }
}

}  // namespace
}  // namespace orvan::test
