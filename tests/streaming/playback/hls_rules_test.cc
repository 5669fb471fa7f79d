// HLS rules without media: playlists accepted and refused, variant
// addresses, and the bandwidth choice of a variant.
#include <gtest/gtest.h>

#include "streaming/playback/hls_bandwidth_policy.h"
#include "streaming/playback/hls_playlist.h"

namespace orvan::internal {
namespace {

constexpr char kBase[] = "http://media.example:8080/hls/live/show.m3u8?token=x";

TEST(HlsPlaylistTest, VariantAddressesResolveAgainstThePlaylist) {
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"low/index.m3u8", "http://media.example:8080/hls/live/low/index.m3u8"},
      {"/other/index.m3u8", "http://media.example:8080/other/index.m3u8"},
      {"//cdn.example/a.m3u8", "http://cdn.example/a.m3u8"},
      {"https://cdn.example/b.m3u8", "https://cdn.example/b.m3u8"},
      {"HTTP://cdn.example/c.m3u8", "HTTP://cdn.example/c.m3u8"},
      // "://" past the start is no scheme: the reference stays relative.
      {"v.m3u8?u=http://x", "http://media.example:8080/hls/live/v.m3u8?u=http://x"},
      {"a/b.m3u8#http://x", "http://media.example:8080/hls/live/a/b.m3u8#http://x"},
      {"/p?next=https://evil.example/", "http://media.example:8080/p?next=https://evil.example/"},
      {"x_y://z.m3u8", "http://media.example:8080/hls/live/x_y://z.m3u8"},
      {"?token=y", "http://media.example:8080/hls/live/show.m3u8?token=y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlaylistUrl(kBase, c.reference), c.expected) << c.reference;
  EXPECT_EQ(ResolvePlaylistUrl("http://h?x=1", "v.m3u8?u=https://y"), "http://h/v.m3u8?u=https://y");
  EXPECT_EQ(ResolvePlaylistUrl("http://h", "v.m3u8"), "http://h/v.m3u8");
  EXPECT_TRUE(LooksLikeHlsPlaylist("http://h/a/B.M3U8?x=1#y"));
  EXPECT_FALSE(LooksLikeHlsPlaylist("http://h/a.m3u8.mp4"));
  EXPECT_FALSE(LooksLikeHlsPlaylist("http://h/m3u8"));
}

TEST(HlsPlaylistTest, MasterPlaylistListsItsVariantsInOrder) {
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000,CODECS=\"avc1.42e01e,mp4a.40.2\",RESOLUTION=640x360\r\n"
      "\r\n"
      "low/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1800000\n"
      "# a comment\n"
      "https://cdn.example/hi.m3u8\n";
  HlsPlaylistInfo info;
  std::string error;
  ASSERT_TRUE(ParseHlsPlaylist(text, kBase, &info, &error)) << error;
  EXPECT_TRUE(info.master);
  ASSERT_EQ(info.variants.size(), 2u);
  EXPECT_EQ(info.variants[0].bandwidthBps, 400000);
  EXPECT_EQ(info.variants[0].width, 640) << "the quoted CODECS with its comma is skipped whole";
  EXPECT_EQ(info.variants[0].height, 360);
  EXPECT_EQ(info.variants[0].url, "http://media.example:8080/hls/live/low/index.m3u8");
  EXPECT_EQ(info.variants[1].bandwidthBps, 1800000);
  EXPECT_EQ(info.variants[1].width, 0);
  EXPECT_EQ(info.variants[1].url, "https://cdn.example/hi.m3u8");

  ASSERT_TRUE(ParseHlsPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n", kBase, &info, &error));
  EXPECT_FALSE(info.master);
  EXPECT_TRUE(info.variants.empty());
}

TEST(HlsPlaylistTest, MalformedOrUnsafePlaylistsAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "not an HLS playlist (empty)"},
      {"no header", "<html>not found</html>\n", "not an HLS playlist (no #EXTM3U header)"},
      {"binary", std::string("\x00\x01\x02#EXTM3U", 10), "not an HLS playlist (no #EXTM3U header)"},
      {"variant without address at the end", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
       "variant entry without an address"},
      {"two entries for one address", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\na.m3u8\n",
       "variant entry without an address"},
      {"local file variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n",
       "variant address of a refused scheme (file)"},
      {"data variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\ndata:text/plain,x\n",
       "variant address of a refused scheme (data)"},
      {"negative bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=-5\na.m3u8\n",
       "variant entry with a negative bandwidth or size"},
      {"master and media at once", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXTINF:1,\nb.ts\n",
       "playlist mixes variant and segment entries"},
      {"only a header", "#EXTM3U\n#EXT-X-VERSION:3\n", "playlist lists nothing to play"},
  };
  for (const auto& c : cases) {
    HlsPlaylistInfo info;
    std::string error;
    EXPECT_FALSE(ParseHlsPlaylist(c.text, kBase, &info, &error)) << c.name;
    EXPECT_EQ(error, c.reason) << c.name;
  }
}

TEST(HlsPlaylistTest, VariantsBeyondTheLimitAreIgnored) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 100; ++i) text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(i + 1) + "\nv.m3u8\n";
  HlsPlaylistInfo info;
  std::string error;
  ASSERT_TRUE(ParseHlsPlaylist(text, kBase, &info, &error)) << error;
  EXPECT_EQ(info.variants.size(), kMaxHlsVariants);
}

std::vector<HlsQuality> ThreeVariants() {
  std::vector<HlsQuality> v(3);
  const int64_t rates[] = {400000, 900000, 1800000};
  for (int i = 0; i < 3; ++i) {
    v[i].qualityId = i;
    v[i].bandwidthBps = rates[i];
  }
  return v;
}

// Feeds `samples` (kbit/s, -1 nothing downloaded; buffering flag) one a
// second; the decision after each.
std::vector<int> Decisions(int current, const std::vector<std::pair<double, bool>>& samples) {
  HlsBandwidthPolicy policy;
  std::vector<int> out;
  for (const auto& [kbps, buffering] : samples) {
    const int next = policy.next(ThreeVariants(), current, {kbps, buffering});
    out.push_back(next);
    if (next >= 0) current = next;
  }
  return out;
}

TEST(HlsBandwidthPolicyTest, StepsDownFastToWhatFitsAndUpOneStepAfterRoomForIt) {
  const struct {
    const char* name;
    int current;
    std::vector<std::pair<double, bool>> samples;
    std::vector<int> expected;
  } cases[] = {
      {"a wide link climbs one variant per three samples", 0,
       {{50000, false}, {50000, false}, {50000, false}, {50000, false}, {50000, false}, {50000, false}},
       {-1, -1, 1, -1, -1, 2}},
      {"a link that narrows leaves the best variant after two samples for what fits", 2,
       {{1300, false}, {1300, false}},
       {-1, 1}},
      {"while the picture waits the first low sample is enough", 2, {{1300, true}}, {1}},
      {"too narrow for every variant: the lowest", 2, {{300, false}, {300, false}}, {-1, 0}},
      {"one low sample between good ones changes nothing", 2,
       {{5000, false}, {1300, false}, {5000, false}, {5000, false}},
       {-1, -1, -1, -1}},
      {"room for the next variant but not the margin: stays", 1,
       {{2200, false}, {2200, false}, {2200, false}, {2200, false}},
       {-1, -1, -1, -1}},
      {"buffering never steps up", 0, {{50000, true}, {50000, true}, {50000, true}, {50000, true}},
       {-1, -1, -1, -1}},
      {"seconds without a download neither count nor reset", 2,
       {{1300, false}, {-1, false}, {1300, false}},
       {-1, -1, 1}},
      {"the best variant has nowhere up to go", 2, {{90000, false}, {90000, false}, {90000, false}}, {-1, -1, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decisions(c.current, c.samples), c.expected) << c.name;
}

}  // namespace
}  // namespace orvan::internal
