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

TEST(QoePullTest, LocalFilePlaybackThroughTheCInterfaceReportsAVodSessionToTheCollector) {
  DevServerProcess collector(ORVAN_DEV_SERVER);
  ASSERT_TRUE(collector.started()) << collector.startError();
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.mp4"), 6.0), "");
  std::filesystem::create_directories(dir.file("config/OrvanetSDK"));
  const nlohmann::json config = {{"qoe",
                                  {{"ingest_key", "pull-test-key"},
                                   {"sdk_channel", "orvanstaging"},
                                   {"upload_url", collector.baseUrl() + "/v2/qoe/batch"}}},
                                 {"proxy", {{"addr", collector.baseUrl()}}}};
  dir.write("config/OrvanetSDK/orvan_sdk_internal.json", config.dump());

  std::string out;
  const int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir.file("config")) + " timeout -s KILL 120 " +
                                ShellQuote(C_PULL_PLAYER) + " " + ShellQuote(dir.file("clip.mp4")) + " 2>/dev/null",
                            out);
  ASSERT_EQ(rc, 0) << out;

  nlohmann::json records;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const nlohmann::json& s : CollectorSessions(collector)) {
          if (s["sessionType"] != "VOD_PLAY" || !s["ended"].get<bool>()) continue;
          records = CollectorRecords(collector, s["sessionId"]);
          if (!records.empty() && records.back()["type"] == "session_end") return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << collector.request("GET", "/_dev/qoe/sessions").body << collector.logText();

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

// The application's statistics of an on-demand playback (on_vod_stats,
// installed before the start): one every 5 s (the sample interval), of the
// local-file kind, with the mean rates of the playback so far and the
// process's figures; live statistics (on_stats) never come.
TEST(QoePullTest, OnDemandStatisticsReachTheApplicationEveryInterval) {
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

TEST(QoePullTest, TelemetryFollowsTheProxyAddressTheApplicationSets) {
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
