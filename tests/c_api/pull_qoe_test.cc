// What the pull sessions tell telemetry about their source: the stream id
// (never the address itself) and the on-demand kind.
#include "c_api/pull_qoe.h"
#include "c_api/pull_stats.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvan::capi {
namespace {

TEST(PullQoeTest, StreamIdComesFromTheQueryOrTheLastPathElement) {
  struct Case {
    const char* url;
    const char* id;
  };
  const Case cases[] = {
      {"", ""},
      {"https://cdn.example.net/vod/movie.mp4?sig=abc", "movie"},
      {"https://cdn.example.net/play?app=x&StreamId=cam9&t=1", "cam9"},
      {"https://cdn.example.net/play?stream=&x=1#frag", "play"},
      {"rtmp://10.0.0.1/live/room-1", "room-1"},
      {"http://host.example.net", ""},
      {"/home/user/videos/clip.final.mp4", "clip.final"},
      {"C:\\videos\\clip.mkv", "clip"},
      {"https://host.example.net/dir/", "dir"},
      {"/tmp/.hidden", ".hidden"},
      {"https://host/a/b.m3u8#top", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(QoeStreamIdFromUrl(c.url), c.id) << c.url;
}

TEST(PullQoeTest, OnDemandKindFollowsTheAddress) {
  struct Case {
    const char* url;
    const char* kind;
  };
  const Case cases[] = {
      {"", "VOD_HTTP"},
      {"https://cdn.example.net/a.mp4", "VOD_HTTP"},
      {"HTTP://cdn.example.net/a.mp4", "VOD_HTTP"},
      {"file:///tmp/a.mp4", "VOD_LOCAL"},
      {"rtmps://host/app/a", "VOD"},
      {"C:\\videos\\a.mp4", "VOD_LOCAL"},
      {"/tmp/a.mp4", "VOD_LOCAL"},
      {"\\\\server\\share\\a.mp4", "VOD_LOCAL"},
      {"a.mp4", "VOD_HTTP"},
  };
  for (const Case& c : cases) EXPECT_EQ(VodKindFromUrl(c.url), c.kind) << c.url;
}

// The means on_vod_stats reports: samples in which either rate is positive
// count (a silent picture or a still sound counts as 0 for the other).
TEST(PullStatsTest, BitRateMeansCountSamplesWithAnyPositiveRate) {
  struct Case {
    std::vector<std::pair<int, int>> samples;  // video, audio kbit/s
    int video;
    int audio;
  };
  const Case cases[] = {
      {{}, -1, -1},
      {{{0, 0}, {0, 0}}, -1, -1},
      {{{0, 1}}, 0, 1},
      {{{800, 64}, {0, 0}, {401, 65}}, 601, 65},  // 600.5 and 64.5 round up
      {{{-5, 0}, {100, 0}}, 100, 0},
      {{{-1, 64}, {200, 64}}, 200, 64},   // a negative rate is no measurement of its kind
      {{{300, -1}, {100, -1}}, 200, -1},
  };
  for (const Case& c : cases) {
    VodBitrateMeans means;
    for (const auto& [video, audio] : c.samples) {
      StreamingStats s;
      s.videoBitrateKbps = video;
      s.audioBitrateKbps = audio;
      means.add(s);
    }
    EXPECT_EQ(means.videoKbps(), c.video) << c.samples.size() << " samples";
    EXPECT_EQ(means.audioKbps(), c.audio) << c.samples.size() << " samples";
  }
}

}  // namespace
}  // namespace orvan::capi
