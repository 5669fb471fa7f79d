// The media puller's pure rules: live catch-up, the RTMP address rewriting
// and its automatic tcUrl, and local file: addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/playback/live_catch_up.h"
#include "streaming/playback/local_file_url.h"
#include "streaming/playback/source_opener.h"

namespace orvan::internal {
namespace {

constexpr int64_t kTick = LiveCatchUp::kSampleIntervalNs;

TEST(LiveCatchUpTest, BacklogAboveThreeSecondsPlaysFasterByBandUntilBackWithinTwo) {
  struct Step {
    int64_t backlogMs;
    LiveCatchUp::Action action;
    double rate;
  };
  const std::vector<Step> steps = {
      {2500, LiveCatchUp::Action::kNone, 0},        // below the entry
      {3000, LiveCatchUp::Action::kNone, 0},        // the entry is "above 3 s"
      {3500, LiveCatchUp::Action::kStart, 1.2},     // below 4 s
      {3900, LiveCatchUp::Action::kNone, 0},        // same band
      {4000, LiveCatchUp::Action::kChangeRate, 1.4},
      {6999, LiveCatchUp::Action::kNone, 0},
      {7000, LiveCatchUp::Action::kChangeRate, 1.6},
      {5000, LiveCatchUp::Action::kChangeRate, 1.4},
      {2001, LiveCatchUp::Action::kChangeRate, 1.2},
      {2000, LiveCatchUp::Action::kStop, 0},        // caught up
      {2500, LiveCatchUp::Action::kNone, 0},
  };
  LiveCatchUp rule;
  int64_t now = 0;
  for (const auto& step : steps) {
    const auto d = rule.sample(step.backlogMs, false, now += kTick);
    EXPECT_EQ(d.action, step.action) << step.backlogMs;
    if (step.rate > 0) EXPECT_DOUBLE_EQ(d.rate, step.rate) << step.backlogMs;
  }
}

TEST(LiveCatchUpTest, SamplesEveryTwoSecondsStopsWhenTheBacklogDoublesAndLeavesTheAppsRate) {
  LiveCatchUp rule;
  EXPECT_EQ(rule.sample(5000, false, kTick).action, LiveCatchUp::Action::kStart);
  EXPECT_EQ(rule.sample(1000, false, kTick + kTick / 2).action, LiveCatchUp::Action::kNone)
      << "within the interval nothing is decided";
  const auto grown = rule.sample(10001, false, 2 * kTick);
  EXPECT_EQ(grown.action, LiveCatchUp::Action::kStop);
  EXPECT_STREQ(grown.reason, "backlog still growing — cannot catch up");
  EXPECT_FALSE(rule.catching());

  EXPECT_EQ(rule.sample(5000, true, 3 * kTick).action, LiveCatchUp::Action::kNone)
      << "the application's own rate is never overridden";
  EXPECT_EQ(rule.sample(5000, false, 4 * kTick).action, LiveCatchUp::Action::kStart);
  const auto app = rule.sample(5000, true, 5 * kTick);
  EXPECT_EQ(app.action, LiveCatchUp::Action::kStop);
  EXPECT_STREQ(app.reason, "app controls the rate");
  EXPECT_EQ(rule.sample(5000, false, 6 * kTick).action, LiveCatchUp::Action::kStart);
  EXPECT_TRUE(rule.stop());
  EXPECT_FALSE(rule.stop()) << "stopping twice reports once";
}

TEST(RtmpAddressTest, NamesResolveToIPv4WithThePortWrittenOutAndTheTcUrlKeepsTheName) {
  struct Case {
    std::string url, resolved, tcUrl;
  };
  const std::vector<Case> cases = {
      {"rtmp://localhost/live/cam?k=1", "rtmp://127.0.0.1:1935/live/cam?k=1", "rtmp://localhost/live"},
      {"rtmp://localhost:1940/live/cam", "rtmp://127.0.0.1:1940/live/cam", "rtmp://localhost:1940/live"},
      {"rtmp://127.0.0.1:1940/live/cam", "rtmp://127.0.0.1:1940/live/cam", "rtmp://127.0.0.1:1940/live"},
      {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live"},
      {"rtmp://localhost", "rtmp://127.0.0.1:1935", ""},  // no application: no tcUrl
      {"rtmp://127.0.0.1/", "rtmp://127.0.0.1/", ""},
      {"rtmps://localhost/live/cam", "rtmps://localhost/live/cam", "rtmps://localhost/live"},  // rtmp:// only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRtmpUrlToIPv4(c.url), c.resolved) << c.url;
    EXPECT_EQ(AutomaticTcUrl(c.url), c.tcUrl) << c.url;
  }
}

TEST(LocalFileUrlTest, FileAddressesGiveTheDecodedPathInEveryForm) {
  struct Case {
    const char* url;
    const char* path;
    bool foreign;  // names a drive or a network host: refused on this system
  };
  const Case cases[] = {
      {"file:///tmp/my%20clip.mp4", "/tmp/my clip.mp4", false},
      {"FILE:///tmp/my%20clip.mp4", "/tmp/my clip.mp4", false},
      {"File://localhost/tmp/a%2Bb+c.mp4", "/tmp/a+b+c.mp4", false},
      {"file://LOCALHOST/tmp/a.mp4", "\\\\LOCALHOST\\tmp\\a.mp4", true},  // "localhost" only in lower case
      {"file:/tmp/a%zz%4.mp4", "/tmp/a%zz%4.mp4", false},                   // malformed escapes kept
      {"file:clip%2emp4", "clip.mp4", false},
      {"file:///C:/dir/a%20b.mp4", "C:/dir/a b.mp4", true},
      {"file://localhost/c:/dir/f", "c:/dir/f", true},
      {"file://C:/dir/f", "C:/dir/f", true},
      {"file://server/share/a%20b.mp4", "\\\\server\\share\\a b.mp4", true},
      {"file://server", "\\\\server", true},
      {"file:///", "/", false},
      {"file:", "", false},
      {"/tmp/plain%20name.mp4", "/tmp/plain%20name.mp4", false},
      {"http://host/a%20b.mp4", "http://host/a%20b.mp4", false},
      {"fil", "fil", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streaming::NormalizeLocalFileUrl(c.url), c.path) << c.url;
    EXPECT_EQ(streaming::ForeignFileUrlReason(c.url).empty(), !c.foreign) << c.url;
  }
  EXPECT_FALSE(streaming::detail::HasDriveLetter("/C", 1)) << "nothing follows the letter";
  EXPECT_FALSE(streaming::detail::HasDriveLetter("/1:", 1));
  EXPECT_TRUE(streaming::detail::HasDriveLetter("/z:", 1));
}

}  // namespace
}  // namespace orvan::internal
