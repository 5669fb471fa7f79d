// The streaming family's argument rules and the process-wide functions,
// without a server: URL parsing, configuration round trips, key copies,
// stale handles, log levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvan/orvan_global_c.h"
#include "orvan/orvan_streaming_c.h"

namespace {

struct Handle {
  Handle() : h(orvan_streaming_create()) {}
  ~Handle() { orvan_streaming_destroy(h); }
  OrvanStreamingHandle h;
};

std::string S(const char* text) { return text != nullptr ? text : ""; }

TEST(StreamingCApiTest, StreamUrlSetsHostPortAppStreamAndKey) {
  struct Case {
    const char* url;
    int result;
    const char* host;
    int port;
    const char* app;
    const char* stream;
    const char* key;
  };
  // Each row starts from host "old", port 7, app "oldapp", stream "olds", key "oldkey".
  const std::vector<Case> cases = {
      {"rtmp://h:1936/live/room?key=k1", 0, "h", 1936, "live", "room", "k1"},
      {"rtmp://h/live", 0, "h", 1935, "live", "", ""},
      {"rtmp://h", 0, "h", 1935, "oldapp", "olds", "oldkey"},
      {"rtmp://h:x/live", 900, "old", 7, "oldapp", "olds", "oldkey"},
      {"rtmps://h/live/s", 1, "old", 7, "oldapp", "olds", "oldkey"},
      {" rtmp://h/live/s", 1, "old", 7, "oldapp", "olds", "oldkey"},
      {"rtmp://h/live/room?a=1&key=k", 0, "h", 1935, "live", "room", "oldkey"},
      {"rtmp://h:1936x/live/room/extra", 0, "h", 1936, "live", "room/extra", ""},
  };
  for (const Case& c : cases) {
    Handle handle;
    OrvanStreamConfig config{};
    config.host = "old";
    config.port = 7;
    config.app_name = "oldapp";
    config.stream_name = "olds";
    config.stream_key = "oldkey";
    ASSERT_EQ(orvan_streaming_update_config(handle.h, &config), 0);
    EXPECT_EQ(orvan_streaming_set_stream_url(handle.h, c.url), c.result) << c.url;
    OrvanStreamConfig back{};
    ASSERT_EQ(orvan_streaming_get_config(handle.h, &back), 0);
    EXPECT_EQ(S(back.host), c.host) << c.url;
    EXPECT_EQ(back.port, c.port) << c.url;
    EXPECT_EQ(S(back.app_name), c.app) << c.url;
    EXPECT_EQ(S(back.stream_name), c.stream) << c.url;
    EXPECT_EQ(S(back.stream_key), c.key) << c.url;
  }
}

TEST(StreamingCApiTest, ConfigRoundTripKeepsEveryFieldAndTheKey) {
  Handle handle;
  ASSERT_EQ(orvan_streaming_set_xor_key(handle.h, "a1b2c3d4"), 0);
  OrvanStreamConfig config{};
  config.width = 640;
  config.height = 360;
  config.fps = 25;
  config.video_bitrate = 900000;
  config.protocol = 1;
  config.host = "media.example";
  config.enable_tarvik = true;
  config.tarvik_rs_name = "rs";
  config.use_local_server = true;
  config.video_codec = 1;
  config.audio_codec = 7;
  ASSERT_EQ(orvan_streaming_update_config(handle.h, &config), 0);
  OrvanStreamConfig back{};
  ASSERT_EQ(orvan_streaming_get_config(handle.h, &back), 0);
  ASSERT_EQ(orvan_streaming_update_config(handle.h, &back), 0);
  OrvanStreamConfig again{};
  ASSERT_EQ(orvan_streaming_get_config(handle.h, &again), 0);
  EXPECT_EQ(again.width, 640);
  EXPECT_EQ(again.fps, 25);
  EXPECT_EQ(again.protocol, 1);
  EXPECT_EQ(S(again.host), "media.example");
  EXPECT_TRUE(again.enable_tarvik);
  EXPECT_EQ(S(again.tarvik_rs_name), "rs");
  EXPECT_TRUE(again.use_local_server);
  EXPECT_EQ(again.video_codec, 1);
  EXPECT_EQ(again.audio_codec, 0);  // anything but 1 is AAC
  char key[4];
  EXPECT_EQ(orvan_streaming_get_xor_key(handle.h, key, sizeof key), 3);
  EXPECT_STREQ(key, "a1b");
  EXPECT_EQ(orvan_streaming_set_xor_key(handle.h, "a1b"), 1);  // odd length
}

// A size the sources and encoders cannot take is refused whole: nothing of
// the record is stored. 0x0 leaves the size to the source.
TEST(StreamingCApiTest, ConfigSizesOutsideTwoTo8192AreRefusedAndChangeNothing) {
  struct Case {
    int width;
    int height;
    int result;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},      {2, 2, 0},      {8192, 8192, 0}, {641, 361, 0},         {-640, 360, 1},
      {640, -360, 1}, {1, 1, 1},      {1, 360, 1},     {640, 1, 1},           {0, 360, 1},
      {640, 0, 1},    {8193, 360, 1}, {640, 8193, 1},  {100000, 100000, 1},   {INT32_MIN, 360, 1},
      {640, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    Handle handle;
    OrvanStreamConfig before{};
    before.width = 1280;
    before.height = 720;
    before.fps = 25;
    before.host = "kept";
    ASSERT_EQ(orvan_streaming_update_config(handle.h, &before), 0);
    OrvanStreamConfig config = before;
    config.width = c.width;
    config.height = c.height;
    config.fps = 15;
    config.host = "new";
    EXPECT_EQ(orvan_streaming_update_config(handle.h, &config), c.result) << c.width << "x" << c.height;
    OrvanStreamConfig back{};
    ASSERT_EQ(orvan_streaming_get_config(handle.h, &back), 0);
    const OrvanStreamConfig& stored = c.result == 0 ? config : before;
    EXPECT_EQ(back.width, stored.width) << c.width << "x" << c.height;
    EXPECT_EQ(back.height, stored.height) << c.width << "x" << c.height;
    EXPECT_EQ(back.fps, stored.fps) << c.width << "x" << c.height;
    EXPECT_EQ(S(back.host), S(stored.host)) << c.width << "x" << c.height;
  }
}

TEST(StreamingCApiTest, StaleAndNullHandlesAreRefused) {
  OrvanStreamingHandle stale = orvan_streaming_create();
  orvan_streaming_destroy(stale);
  OrvanStreamingStats stats;
  std::memset(&stats, 0xff, sizeof stats);
  for (OrvanStreamingHandle h : {stale, static_cast<OrvanStreamingHandle>(nullptr)}) {
    EXPECT_EQ(orvan_streaming_initialize(h), 1);
    EXPECT_EQ(orvan_streaming_start(h), 1);
    EXPECT_FALSE(orvan_streaming_is_streaming(h));
    EXPECT_EQ(orvan_streaming_get_state(h), ORVAN_STREAMING_IDLE);
    EXPECT_EQ(orvan_streaming_get_stats(h, &stats), 1);
    EXPECT_EQ(stats.bytes_sent, 0);
  }
  Handle handle;
  EXPECT_EQ(orvan_streaming_get_stats(handle.h, nullptr), 1);
  EXPECT_EQ(orvan_streaming_update_config(handle.h, nullptr), 1);
  EXPECT_EQ(orvan_streaming_start(handle.h), 2);  // not initialized
}

TEST(StreamingCApiTest, PictureControlsRefuseBadHandlesAndArguments) {
  OrvanStreamingHandle stale = orvan_streaming_create();
  orvan_streaming_destroy(stale);
  const uint8_t pixel[4] = {0, 0, 255, 255};
  const OrvanVideoSourceConfig screen{1};
  for (OrvanStreamingHandle h : {stale, static_cast<OrvanStreamingHandle>(nullptr)}) {
    EXPECT_EQ(orvan_streaming_switch_camera(h), 1);
    EXPECT_EQ(orvan_streaming_switch_orientation(h), 1);
    EXPECT_EQ(orvan_streaming_change_resolution(h, 640, 360), 1);
    EXPECT_EQ(orvan_streaming_set_stream_mirror(h, true, false), 1);
    EXPECT_EQ(orvan_streaming_set_preview_mirror(h, true, false), 1);
    EXPECT_EQ(orvan_streaming_set_preview_scale_mode(h, 1), 1);
    EXPECT_EQ(orvan_streaming_set_preview_rotation(h, 90), 1);
    EXPECT_EQ(orvan_streaming_set_bitmap_source(h, pixel, 1, 1), 1);
    EXPECT_EQ(orvan_streaming_restore_camera(h), 1);
    EXPECT_EQ(orvan_streaming_switch_video_source(h, &screen), 1);
    EXPECT_EQ(orvan_streaming_set_beauty_enabled(h, true), 1);
    EXPECT_EQ(orvan_streaming_set_beauty_level(h, 0.3f), 1);
    EXPECT_FALSE(orvan_streaming_is_beauty_enabled(h));
    EXPECT_EQ(orvan_streaming_set_audio_capture_volume(h, 0.5f), 1);
    EXPECT_EQ(orvan_streaming_get_audio_capture_volume(h), 0.0f);
  }
  Handle handle;
  // Before initialize: what needs the manager running says 2 (or 1 for the
  // bitmap); sizes are checked first.
  EXPECT_EQ(orvan_streaming_switch_camera(handle.h), 2);
  EXPECT_EQ(orvan_streaming_switch_video_source(handle.h, &screen), 2);
  EXPECT_EQ(orvan_streaming_switch_video_source(handle.h, nullptr), 1);
  EXPECT_EQ(orvan_streaming_change_resolution(handle.h, 640, 360), 2);
  EXPECT_EQ(orvan_streaming_restore_camera(handle.h), 2) << "no camera is opened for an idle manager";
  EXPECT_EQ(orvan_streaming_set_bitmap_source(handle.h, pixel, 1, 1), 1);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 360}, {640, 0}, {8193, 360}, {640, -2}}) {
    EXPECT_EQ(orvan_streaming_change_resolution(handle.h, w, h), 1) << w << "x" << h;
  }
  // Settings only stored apply at any time.
  EXPECT_EQ(orvan_streaming_set_preview_rotation(handle.h, -90), 0);
  EXPECT_EQ(orvan_streaming_set_preview_scale_mode(handle.h, 0), 0);
  EXPECT_FALSE(orvan_streaming_is_beauty_enabled(handle.h));
  EXPECT_EQ(orvan_streaming_set_beauty_enabled(handle.h, true), 0);
  EXPECT_TRUE(orvan_streaming_is_beauty_enabled(handle.h));
  EXPECT_EQ(orvan_streaming_set_beauty_level(handle.h, 3.0f), 0);
  EXPECT_EQ(orvan_streaming_get_audio_capture_volume(handle.h), 1.0f);
  for (const auto& [set, stored] : std::vector<std::pair<float, float>>{{1.7f, 1.0f}, {0.4f, 0.4f}, {-0.2f, 0.0f}}) {
    EXPECT_EQ(orvan_streaming_set_audio_capture_volume(handle.h, set), 0);
    EXPECT_EQ(orvan_streaming_get_audio_capture_volume(handle.h), stored) << set;
  }
}

TEST(GlobalCApiTest, LogLevelsMapBothWays) {
  const std::vector<std::pair<int, int>> levels = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 2}, {-1, 2}};
  const int before = orvan_get_log_level();
  for (const auto& [set, got] : levels) {
    EXPECT_EQ(orvan_set_log_level(set), 0);
    EXPECT_EQ(orvan_get_log_level(), got) << set;
  }
  orvan_set_log_level(before);
}

TEST(GlobalCApiTest, DeviceTextsFollowTheCopyOutRule) {
  ASSERT_EQ(orvan_set_recording_device(nullptr), 0);  // the system default
  char one[1];
  EXPECT_EQ(orvan_get_recording_device(one, 1), 0);
  EXPECT_STREQ(one, "");
  EXPECT_EQ(orvan_get_recording_device(nullptr, 8), 1);
  EXPECT_EQ(orvan_get_playback_device(one, 0), 1);
  EXPECT_EQ(orvan_set_recording_device("no-such-device-7f"), 202);
  EXPECT_EQ(orvan_set_playback_device("no-such-device-7f"), 205);
  OrvanAudioDeviceInfo devices[2];
  int count = -1;
  EXPECT_EQ(orvan_get_audio_devices(1, devices, 0, &count), 1);
  EXPECT_EQ(orvan_get_audio_devices(1, nullptr, 2, &count), 1);
  EXPECT_EQ(orvan_set_app_version(nullptr), 0);
  EXPECT_EQ(orvan_tarvik_initialize(), 0);
}

}  // namespace
