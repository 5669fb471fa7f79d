// The value objects of the engine classes and their C records.
#include "classes/rtc_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvan/orvan_rtc_video_frame.h"

namespace orvan::internal {
namespace {

std::string Str(const char* text) { return text == nullptr ? "(null)" : text; }

TEST(RtcRecordsTest, NewObjectsHaveTheirDefaults) {
  const OrvanRTCChannelOptionsObjc options;
  OrvanChannelMediaOptions cDefaults;
  orvan_channel_media_options_init(&cDefaults);
  const OrvanChannelMediaOptions record = ChannelOptionsRecord(&options);
  EXPECT_EQ(std::memcmp(&record, &cDefaults, sizeof record), 0) << "publishes and subscribes all, screen on camera";
  const OrvanChannelMediaOptions none = ChannelOptionsRecord(nullptr);
  EXPECT_EQ(std::memcmp(&none, &cDefaults, sizeof none), 0);

  const OrvanVideoEncoderConfig plain = EncoderConfigRecord(OrvanRTCVideoEncoderConfigObjc{});
  const OrvanVideoEncoderConfig preset = EncoderConfigRecord(OrvanRTCVideoEncoderConfigObjc::defaultConfig());
  EXPECT_EQ(std::vector<int32_t>({plain.width, plain.height, plain.frame_rate, plain.min_bitrate_kbps,
                                  plain.max_bitrate_kbps, plain.codec}),
            std::vector<int32_t>({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int32_t>({preset.width, preset.height, preset.frame_rate, preset.min_bitrate_kbps,
                                  preset.max_bitrate_kbps, preset.codec}),
            std::vector<int32_t>({1280, 720, 30, 600, 2000, 0}));

  EXPECT_TRUE(OrvanRTCScreenCaptureConfigObjc{}.captureCursor);
  EXPECT_EQ(OrvanRTCEngineConfigObjc{}.logLevel, 2);
}

TEST(RtcRecordsTest, EngineConfigFillsItsRecordWithEmptyTextsAsNull) {
  OrvanRTCEngineConfigObjc config;
  config.appId = "app";
  config.signalingURL = "ws://127.0.0.1:1/ws/signaling";
  config.logLevel = 4;
  config.logPath = "/tmp/logs";
  config.logMaxFileSizeMB = 7;
  config.enableTarvik = true;
  config.tarvikRsName = "rs";
  config.iceServers = {{"turn:127.0.0.1:3478", "u", "secret"}, {"stun:127.0.0.1:3478", "", ""}};
  const EngineConfigRecord record(config);
  const OrvanEngineConfig& r = record.get();
  EXPECT_EQ(Str(r.app_id), "app");
  EXPECT_EQ(Str(r.signaling_url), "ws://127.0.0.1:1/ws/signaling");
  EXPECT_EQ(r.log_level, 4);
  EXPECT_EQ(Str(r.log_path), "/tmp/logs");
  EXPECT_EQ(r.log_max_file_size_mb, 7);
  EXPECT_EQ(r.enable_proxy, 1);
  EXPECT_EQ(Str(r.proxy_app_key), "(null)");
  EXPECT_EQ(Str(r.proxy_route_name), "rs");
  ASSERT_EQ(r.ice_server_count, 2);
  EXPECT_EQ(Str(r.ice_servers[0].url), "turn:127.0.0.1:3478");
  EXPECT_EQ(Str(r.ice_servers[0].credential), "secret");
  EXPECT_EQ(Str(r.ice_servers[1].username), "(null)");

  const EngineConfigRecord empty(OrvanRTCEngineConfigObjc{});
  EXPECT_EQ(empty.get().app_id, nullptr);
  EXPECT_EQ(empty.get().ice_servers, nullptr);
  EXPECT_EQ(empty.get().ice_server_count, 0);
}

TEST(RtcRecordsTest, ChannelOptionsRoundTripFlagByFlag) {
  // Each case switches one flag away from its default; the record's byte at
  // that position must follow, and the way back must give the same object.
  for (int flag = 0; flag < 8; ++flag) {
    OrvanRTCChannelOptionsObjc options;
    bool* flags[] = {&options.publishAudio,         &options.publishVideo,         &options.publishStream,
                     &options.subscribeRemoteAudio, &options.subscribeRemoteVideo, &options.autoSubscribeAudio,
                     &options.autoSubscribeVideo,   &options.separateScreenTrack};
    *flags[flag] = !*flags[flag];
    const OrvanChannelMediaOptions record = ChannelOptionsRecord(&options);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (int i = 0; i < 8; ++i) {
      const bool expected = (i != 7) != (i == flag);  // all on but the last, then the flip
      EXPECT_EQ(bytes[i], expected ? 1 : 0) << "flag " << flag << " byte " << i;
    }
    const OrvanRTCChannelOptionsObjc back = ChannelOptionsFromRecord(record);
    const OrvanChannelMediaOptions again = ChannelOptionsRecord(&back);
    EXPECT_EQ(std::memcmp(&again, &record, sizeof record), 0) << "flag " << flag;
  }
}

TEST(RtcRecordsTest, ScreenCaptureRegionIsCopiedOnlyWhenItApplies) {
  const OrvanScreenCaptureConfig none = ScreenCaptureRecord(nullptr);
  EXPECT_EQ(none.capture_cursor, 1);
  EXPECT_EQ(none.width + none.height + none.frame_rate + none.has_region + none.region_width, 0);

  OrvanRTCScreenCaptureConfigObjc config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  config.captureCursor = false;
  config.regionX = 10;
  config.regionY = 20;
  config.regionWidth = 300;
  config.regionHeight = 200;
  const OrvanScreenCaptureConfig ignored = ScreenCaptureRecord(&config);
  EXPECT_EQ(ignored.width, 1920);
  EXPECT_EQ(ignored.frame_rate, 30);
  EXPECT_EQ(ignored.capture_cursor, 0);
  EXPECT_EQ(ignored.has_region, 0);
  EXPECT_EQ(ignored.region_x + ignored.region_y + ignored.region_width + ignored.region_height, 0);
  config.hasRegion = true;
  const OrvanScreenCaptureConfig region = ScreenCaptureRecord(&config);
  EXPECT_EQ(region.has_region, 1);
  EXPECT_EQ(std::vector<int32_t>({region.region_x, region.region_y, region.region_width, region.region_height}),
            std::vector<int32_t>({10, 20, 300, 200}));
}

TEST(RtcRecordsTest, OutputRecordsBecomeValueObjects) {
  OrvanCallStats stats{};
  stats.width = 1280;
  stats.height = 720;
  stats.frame_rate = 29.5;
  stats.video_bitrate_kbps = 1500;
  stats.audio_bitrate_kbps = 32;
  stats.rtt_ms = 12.5;
  stats.packet_loss_rate = 0.25;
  std::memcpy(stats.video_codec, "H264", 5);
  std::memset(stats.audio_codec, 'x', sizeof stats.audio_codec);  // no NUL: cut at the field's end
  OrvanRTCCallStatsObjc s = CallStatsFromRecord(stats);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_DOUBLE_EQ(s.fps, 29.5);
  EXPECT_DOUBLE_EQ(s.renderFps, -1);
  EXPECT_EQ(s.videoBitrateKbps, 1500);
  EXPECT_EQ(s.audioBitrateKbps, 32);
  EXPECT_DOUBLE_EQ(s.rttMs, 12.5);
  EXPECT_DOUBLE_EQ(s.packetLossRate, 0.25);
  EXPECT_EQ(s.videoCodec, "H264");
  EXPECT_EQ(s.audioCodec, std::string(16, 'x'));
  EXPECT_EQ(s.localCandidateType, "");
  OrvanMediaRoute route{};
  std::memcpy(route.local_candidate_type, "relay", 6);
  std::memcpy(route.remote_candidate_type, "host", 5);
  std::memcpy(route.transport, "udp", 4);
  AddMediaRoute(route, s);
  EXPECT_EQ(s.localCandidateType + "/" + s.remoteCandidateType + "/" + s.mediaTransport, "relay/host/udp");

  const OrvanRTCVolumeInfoObjc volume = VolumeInfoFromRecord(OrvanAudioVolumeInfo{nullptr, 80, 1});
  EXPECT_EQ(volume.userId, "");
  EXPECT_EQ(volume.volume, 80);
  EXPECT_TRUE(volume.isLocal);

  OrvanPeerServerInfo peer{};
  peer.peer_id = 42;
  std::memset(peer.name, 'n', 255);
  peer.connected = 1;
  const OrvanRTCPeerInfoObjc p = PeerInfoFromRecord(peer);
  EXPECT_EQ(p.peerId, 42);
  EXPECT_EQ(p.name, std::string(255, 'n'));
  EXPECT_TRUE(p.connected);

  OrvanParticipant participant{};
  std::memcpy(participant.user_id, "alice", 6);
  participant.publishing = 1;
  const OrvanRTCParticipantObjc who = ParticipantFromRecord(participant);
  EXPECT_EQ(who.userId, "alice");
  EXPECT_FALSE(who.subscribed);
  EXPECT_TRUE(who.publishing);

  const OrvanRTCCaptureGeometryObjc g = CaptureGeometryFromRecord(OrvanCaptureGeometry{7, -1920, 0, 1920, 1080, 1280, 720});
  EXPECT_TRUE(g.valid);
  EXPECT_EQ(std::vector<int32_t>({g.screenLeft, g.screenTop, g.screenWidth, g.screenHeight, g.encodedWidth,
                                  g.encodedHeight}),
            std::vector<int32_t>({-1920, 0, 1920, 1080, 1280, 720}));
  EXPECT_FALSE(CaptureGeometryFromRecord(OrvanCaptureGeometry{}).valid);
}

TEST(RtcRecordsTest, InputEventsTakeOnlyTheFieldsOfTheirType) {
  const OrvanMouseMoveEvent move{-5, 360, 1920, 1080};
  const OrvanMouseButtonEvent button{3, 1};
  const OrvanMouseScrollEvent scroll{0, -120};
  const OrvanKeyboardEvent key{0xA5, 1, 0x0F};
  struct Case {
    int type;
    const void* event;
    std::string expected;  // type from x,y,w,h button pressed dx,dy vk mods "text"
  };
  const Case cases[] = {
      {1, &move, "1 bob -5,360,1920,1080 0 0 0,0 0 0 ''"},
      {2, &button, "2 bob 0,0,0,0 3 1 0,0 0 0 ''"},
      {3, &scroll, "3 bob 0,0,0,0 0 0 0,-120 0 0 ''"},
      {4, &key, "4 bob 0,0,0,0 0 1 0,0 165 15 ''"},
      {5, "abc", "5 bob 0,0,0,0 0 0 0,0 0 0 'abc'"},
      {9, &move, "9 bob 0,0,0,0 0 0 0,0 0 0 ''"},
      {1, nullptr, "1 bob 0,0,0,0 0 0 0,0 0 0 ''"},
  };
  for (const Case& c : cases) {
    const OrvanRTCInputEventObjc e = InputEventFromRecord("bob", c.type, c.event);
    const std::string got = std::to_string(e.type) + " " + e.fromUserId + " " + std::to_string(e.x) + "," +
                            std::to_string(e.y) + "," + std::to_string(e.refWidth) + "," +
                            std::to_string(e.refHeight) + " " + std::to_string(e.button) + " " +
                            std::to_string(e.pressed) + " " + std::to_string(e.deltaX) + "," +
                            std::to_string(e.deltaY) + " " + std::to_string(e.vkCode) + " " +
                            std::to_string(e.modifiers) + " '" + e.clipboardText + "'";
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(InputEventFromRecord(nullptr, 1, &move).fromUserId, "");
}

TEST(RtcRecordsTest, ScreenListKeepsToItsLimit) {
  std::vector<OrvanScreenInfo> records(20);
  for (int i = 0; i < 20; ++i) {
    records[i].screen_id = 100 + i;
    std::snprintf(records[i].name, sizeof records[i].name, "screen %d", i);
    records[i].width = 1000 + i;
    records[i].height = 700 + i;
    records[i].primary = i == 0;
  }
  std::memset(records[1].name, 'n', sizeof records[1].name);  // no NUL: cut at the field's end
  struct Case {
    int count;
    size_t expected;
  };
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{16, 16}, Case{20, 16}}) {
    EXPECT_EQ(ScreensFromRecords(records.data(), c.count).size(), c.expected) << c.count;
  }
  const std::vector<OrvanScreenInfoObjc> screens = ScreensFromRecords(records.data(), 20);
  EXPECT_EQ(screens[0].screenId, 100u);
  EXPECT_EQ(screens[0].name, "screen 0");
  EXPECT_EQ(screens[0].width, 1000);
  EXPECT_EQ(screens[0].height, 700);
  EXPECT_TRUE(screens[0].isPrimary);
  EXPECT_FALSE(screens[15].isPrimary);
  EXPECT_EQ(screens[1].name, std::string(256, 'n'));
  EXPECT_TRUE(ScreensFromRecords(nullptr, 3).empty());
}

TEST(RtcRecordsTest, ConnectionIdListDropsEmptyPartsAndWhiteSpace) {
  const auto joined = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += "[" + id + "]";
    return out;
  };
  EXPECT_EQ(joined(SplitConnectionIds("a, b,,c")), "[a][b][c]");
  EXPECT_EQ(joined(SplitConnectionIds("default")), "[default]");
  EXPECT_EQ(joined(SplitConnectionIds("")), "");
  EXPECT_EQ(joined(SplitConnectionIds(" , \t,")), "");
  EXPECT_EQ(joined(SplitConnectionIds("  side one ,x")), "[side one][x]");
}

TEST(RtcRecordsTest, PixelBufferInterleavesChromaFromI420) {
  // 3 x 3: two chroma rows of two pairs; strides wider than the picture.
  const uint8_t y[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  const uint8_t u[] = {10, 11, 0, 12, 13, 0};
  const uint8_t v[] = {20, 21, 0, 22, 23, 0};
  OrvanRTCVideoFrameObjc frame;
  frame.width = 3;
  frame.height = 3;
  frame.yData = y;
  frame.uData = u;
  frame.vData = v;
  frame.yStride = 4;
  frame.uStride = 3;
  frame.vStride = 3;
  const auto buffer = frame.copyPixelBuffer();
  ASSERT_NE(buffer, nullptr);
  ASSERT_GE(buffer->lumaStride, 3);
  ASSERT_GE(buffer->chromaStride, 4);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(buffer->luma[row * buffer->lumaStride + col], y[row * 4 + col]);
    }
  }
  const uint8_t* c0 = buffer->chroma.data();
  const uint8_t* c1 = c0 + buffer->chromaStride;
  EXPECT_EQ(std::vector<uint8_t>(c0, c0 + 4), std::vector<uint8_t>({10, 20, 11, 21}));
  EXPECT_EQ(std::vector<uint8_t>(c1, c1 + 4), std::vector<uint8_t>({12, 22, 13, 23}));

  // 1 x 1: one luma byte, one chroma pair.
  frame.width = 1;
  frame.height = 1;
  const auto one = frame.copyPixelBuffer();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->luma[0], 1);
  EXPECT_EQ(one->chroma[0], 10);
  EXPECT_EQ(one->chroma[1], 20);

  frame.height = 0;
  EXPECT_EQ(frame.copyPixelBuffer(), nullptr);
  frame.height = 1;
  frame.vData = nullptr;
  EXPECT_EQ(frame.copyPixelBuffer(), nullptr);
}

}  // namespace
}  // namespace orvan::internal
