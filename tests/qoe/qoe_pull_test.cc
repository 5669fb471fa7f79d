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
#include "window_grades.h"
#include "orvan/orvan_c.h"
#include "qoe/qoe_orvan_autoinit.h"
#include "streaming/playback/test_media.h"
#include "support/dev_server_process.h"
#include "support/log_capture.h"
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

  // The first frame of either kind grades the start-up by its cost (the
  // built-in thresholds: 2000, 3000, 5000 ms); that record and every later
  // one carry the grade, the records before it none.
  int startupGrade = -1;
  double startupCost = -1;
  for (const nlohmann::json& r : records) {
    SCOPED_TRACE(r.dump());
    const std::string event = r.value("eventType", "");
    if (startupGrade < 0 && (event == "FIRST_VIDEO_FRAME" || event == "FIRST_AUDIO_FRAME")) {
      startupCost = r["costMs"].get<double>();
      startupGrade = startupCost >= 5000 ? 3 : startupCost >= 3000 ? 2 : startupCost >= 2000 ? 1 : 0;
    }
    if (event == "FIRST_VIDEO_FRAME") {
      EXPECT_EQ(r.value("width", 0), 800) << "the test media's size";
      EXPECT_EQ(r.value("height", 0), 128);
    }
    if (startupGrade < 0) {
      EXPECT_FALSE(r.contains("startupQuality"));
      continue;
    }
    EXPECT_EQ(r.value("startupCostMs", -1.0), startupCost);
    EXPECT_EQ(r.value("startupQuality", ""), GradeName(startupGrade));
    EXPECT_EQ(r.value("startupQualityReason", ""), startupGrade == 0 ? "OK" : "FIRST_FRAME");
    EXPECT_EQ(r.value("startupQualityEligible", false), true);
  }
  ASSERT_GE(startupGrade, 0) << records.dump(1);
  // The end names the worst of what was graded (the start-up, the played
  // tail), on media that flowed to the end.
  EXPECT_EQ(end.value("qualityEligible", false), true) << end.dump();
  EXPECT_GE(GradeIndex(end.value("finalQuality", "")), startupGrade) << end.dump();
  EXPECT_GE(end.value("cumulativeBufferingMs", int64_t{-1}), end.value("bufferingMsTotal", int64_t{0})) << end.dump();
  EXPECT_EQ(end.value("mediaUnavailableMs", -1), 0) << end.dump();
  EXPECT_EQ(end["connectionState"], "CONNECTED");
  EXPECT_EQ(end["mediaState"], "FLOWING");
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
      // Addresses that name no host would give a relative URL: refused, the
      // last URL stays.
      {"/", "http://127.0.0.1:9/v2/qoe/batch"},
      {"127.0.0.1:18080", "http://127.0.0.1:9/v2/qoe/batch"},
      {"http:///", "http://127.0.0.1:9/v2/qoe/batch"},
      {"HTTPS://127.0.0.1:18443/", "HTTPS://127.0.0.1:18443/v2/qoe/batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    ASSERT_EQ(orvan_set_proxy_address(c.proxy), 0);
    EXPECT_EQ(qoe::OrvanQoE::instance().uploadUrl(), c.uploadUrl);
  }
}

// Where batches go: the configured URL when it can be reached, else the
// batch path on the proxy, else nowhere; what cannot be reached is refused
// with an error line, never turned into a relative URL.
TEST(QoeProxyTest, UploadUrlComesFromTheConfigurationOrAProxyWithAHost) {
  struct Case {
    const char* configured;
    const char* proxy;
    const char* url;  // empty: none
    bool explicitUrl;
    const char* logged;  // empty: nothing refused
  };
  const Case cases[] = {
      {"http://collector:9/ingest/", "http://proxy:1", "http://collector:9/ingest/", true, ""},
      {"", "http://proxy:1//", "http://proxy:1/v2/qoe/batch", false, ""},
      {"", "HTTPS://proxy", "HTTPS://proxy/v2/qoe/batch", false, ""},
      {"", "", "", false, ""},
      {"", "/", "", false, "[QoE] proxy address \"/\" is not an http(s) URL with a host"},
      {"", "///", "", false, "[QoE] proxy address \"///\" is not an http(s) URL with a host"},
      {"", "proxy:1", "", false, "[QoE] proxy address \"proxy:1\" is not an http(s) URL with a host"},
      {"", "http:///v2", "", false, "[QoE] proxy address \"http:///v2\" is not an http(s) URL with a host"},
      {"", "ftp://proxy", "", false, "[QoE] proxy address \"ftp://proxy\" is not an http(s) URL with a host"},
      {"/v2/qoe/batch", "http://proxy:1", "http://proxy:1/v2/qoe/batch", false,
       "[QoE] upload_url \"/v2/qoe/batch\" is not an http(s) URL with a host; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " | " + c.proxy);
    LogCapture log;
    const qoe::QoeUploadUrlChoice choice = qoe::chooseQoeUploadUrl(c.configured, c.proxy);
    EXPECT_EQ(choice.url, c.url);
    EXPECT_EQ(choice.explicitUrl, c.explicitUrl);
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    } else {
      EXPECT_FALSE(log.contains("is not an http(s) URL")) << log.text();
    }
  }
}

// A program whose configuration names no upload URL posts its batches to the
// proxy address of the configuration when that names a host; an address
// without one leaves telemetry off (nothing reaches the collector).
TEST(QoeProxyTest, OnlyAProxyAddressWithAHostGivesTheUploadUrl) {
  DevServerProcess collector(ORVAN_DEV_SERVER);
  ASSERT_TRUE(collector.started()) << collector.startError();
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.mp4"), 3.0), "");
  const std::string hostAndPort = collector.baseUrl().substr(collector.baseUrl().find("://") + 3);
  struct Case {
    std::string proxy;
    bool delivered;
  };
  const Case cases[] = {{"/", false}, {"///", false}, {hostAndPort, false}, {collector.baseUrl() + "//", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    std::filesystem::create_directories(dir.file("config/OrvanetSDK"));
    const nlohmann::json config = {{"qoe", {{"ingest_key", "proxy-test-key"}, {"sdk_channel", "orvanstaging"}}},
                                   {"proxy", {{"addr", c.proxy}}}};
    dir.write("config/OrvanetSDK/orvan_sdk_internal.json", config.dump());
    std::string out;
    const int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(dir.file("config")) + " timeout -s KILL 120 " +
                                  ShellQuote(C_PULL_HOLDER) + " --file " + ShellQuote(dir.file("clip.mp4")) + " 1 2>&1",
                              out);
    ASSERT_EQ(rc, 0) << out;
    if (c.delivered) {
      EXPECT_TRUE(WaitFor([&] { return !CollectorSessions(collector).empty(); }, std::chrono::seconds(30)))
          << out << collector.logText();
    } else {
      EXPECT_TRUE(CollectorSessions(collector).empty());
      EXPECT_TRUE(collector.requests("/v2/qoe/batch").empty());
    }
  }
}

}  // namespace
}  // namespace orvan::test
