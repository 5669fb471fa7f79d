// The pure parts of the live push: codec records, FLV tags, push URLs and
// their redaction, error texts, the send queue's rules, the dynamic bitrate
// and the publish signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/live_push/codec_records.h"
#include "streaming/live_push/dynamic_bitrate.h"
#include "streaming/live_push/flv_tag_writer.h"
#include "streaming/live_push/interleave_queue.h"
#include "streaming/live_push/payload_scrambler.h"
#include "streaming/live_push/rtmp_error_text.h"
#include "streaming/live_push/rtmp_url.h"
#include "wire/base64.h"
#include "wire/nginx_publish_token.h"

namespace orvan::internal {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(LivePushFormats, AvccTakesProfileFromSpsOrStandsInForAShortOne) {
  struct Case {
    Bytes sps;
    Bytes head;  // first four bytes of the record
  } cases[] = {
      {{0x67}, {1, 100, 0, 31}},
      {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xAA}, {1, 0x42, 0xC0, 0x1F}},
      {{0, 0, 1, 0x67, 0x64, 0x00, 0x28}, {1, 0x64, 0x00, 0x28}},
  };
  for (const Case& c : cases) {
    Bytes record = BuildAvcc(c.sps, {0, 0, 0, 1, 0x68, 0xCE});
    ASSERT_GE(record.size(), 8u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), c.head);
    EXPECT_EQ(record[4], 0xFF);
    EXPECT_EQ(record[5], 0xE1);
    EXPECT_EQ(Bytes(record.end() - 4, record.end()), (Bytes{0x00, 0x02, 0x68, 0xCE})) << "PPS length and unit";
  }
}

TEST(LivePushFormats, HvccReadsTheProfileBlockPastEmulationBytes) {
  const Bytes vps = {0x40, 0x01, 0x0C};
  const Bytes pps = {0x44, 0x01, 0xC1};
  // NAL header, then r[0] and a profile block; Main is profile idc 1, Main 10 is 2.
  const Bytes main = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xA0};
  Bytes main10 = main;
  main10[3] = 0x02;
  // The same SPS with an emulation-prevention byte after two zeros.
  const Bytes escaped = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5D, 0xA0};
  const Bytes unescaped = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xA0};
  Bytes a = BuildHvcc(vps, main, pps);
  ASSERT_EQ(a.size(), 23u + 3 * 5 + 3 + main.size() + 3);
  EXPECT_EQ(a[1], 0x01);
  EXPECT_EQ(a[12], 0x5D) << "level";
  EXPECT_EQ(a[17], 0xF8);
  EXPECT_EQ(a[22], 3) << "three arrays";
  EXPECT_EQ(a[23], 0x80 | 32);
  EXPECT_EQ(BuildHvcc(vps, main10, pps)[17], 0xFA);
  const Bytes fromEscaped = BuildHvcc(vps, escaped, pps);
  const Bytes fromPlain = BuildHvcc(vps, unescaped, pps);
  ASSERT_GT(fromEscaped.size(), 22u);
  ASSERT_GT(fromPlain.size(), 22u);
  EXPECT_EQ(Bytes(fromEscaped.begin(), fromEscaped.begin() + 22), Bytes(fromPlain.begin(), fromPlain.begin() + 22));
  EXPECT_TRUE(BuildHvcc({}, main, pps).empty());
  EXPECT_TRUE(BuildHvcc(vps, Bytes(main.begin(), main.begin() + 10), pps).empty());
}

TEST(LivePushFormats, AudioSpecificConfigAndOpusHead) {
  struct Case {
    int rate, channels;
    Bytes asc;
  } cases[] = {{44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}}, {48000, 2, {0x11, 0x90}}, {7350, 2, {0x12, 0x10}}};
  for (const Case& c : cases) EXPECT_EQ(GenerateAudioSpecificConfig(c.rate, c.channels), c.asc) << c.rate;
  Bytes head = BuildOpusHead(2, 48000, 312);
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[9], 2);
  EXPECT_EQ(head[10] | head[11] << 8, 312);
  EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16, 48000);
}

TEST(LivePushFormats, AnnexBBecomesLengthPrefixed) {
  Bytes out;
  const Bytes annexB = {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41, 0xBB, 0xCC};
  ASSERT_TRUE(ConvertAnnexBToAvcc(annexB.data(), annexB.size(), &out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 3, 0x41, 0xBB, 0xCC}));
  const Bytes none = {0x65, 0xAA};
  EXPECT_FALSE(ConvertAnnexBToAvcc(none.data(), none.size(), &out));
}

// What goes into an FLV video tag. Delta frames from the encoder that also
// read as length prefixes, sent unconverted, reached players as one broken
// unit, and they showed an older picture in its place: a slice of 1029 bytes
// (its header byte, then bytes that happen to read 00 00 04 00 and 1024
// more) after 00 00 00 01 reads as units of one and 1024 bytes; four slices
// after 00 00 01 of 325 bytes in all read as one unit of 0x141 bytes, the
// first slice's header byte 0x41 completing the length.
TEST(LivePushFormats, AccessUnitsReachFlvLengthPrefixed) {
  Bytes slice = {0x41, 0, 0, 4, 0};
  for (int i = 0; i < 1024; ++i) slice.push_back(static_cast<uint8_t>(0x80 | (i % 64)));
  Bytes ambiguous = {0, 0, 0, 1};
  ambiguous.insert(ambiguous.end(), slice.begin(), slice.end());
  Bytes ambiguousAvcc = {0, 0, 0x04, 0x05};
  ambiguousAvcc.insert(ambiguousAvcc.end(), slice.begin(), slice.end());
  Bytes slices;
  Bytes slicesAvcc;
  for (const size_t length : {200, 40, 30, 43}) {
    Bytes unit = {0x41};
    while (unit.size() < length) unit.push_back(static_cast<uint8_t>(0x80 | (unit.size() % 64)));
    slices.insert(slices.end(), {0, 0, 1});
    slices.insert(slices.end(), unit.begin(), unit.end());
    slicesAvcc.insert(slicesAvcc.end(), {0, 0, 0, static_cast<uint8_t>(length)});
    slicesAvcc.insert(slicesAvcc.end(), unit.begin(), unit.end());
  }
  // Length prefixed already, a first unit of 512 bytes (no start code leads).
  Bytes prefixed = {0, 0, 2, 0};
  for (int i = 0; i < 512; ++i) prefixed.push_back(static_cast<uint8_t>(0x41 + i % 3));
  struct Case {
    const char* name;
    Bytes in, out;
  };
  const Case cases[] = {
      {"annex b, long start codes", {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB},
       {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 2, 0x41, 0xBB}},
      {"annex b, a short start code", {0, 0, 1, 0x41, 0xBB, 0xCC}, {0, 0, 0, 3, 0x41, 0xBB, 0xCC}},
      {"annex b that also reads as length prefixes", ambiguous, ambiguousAvcc},
      {"annex b with short start codes that also reads as length prefixes", slices, slicesAvcc},
      {"length prefixed", prefixed, prefixed},
      {"no start code", {0x65, 0xAA}, {0x65, 0xAA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AvccAccessUnit(c.in.data(), c.in.size()), c.out);
  }
}

TEST(LivePushFormats, FlvTagsCarryCodecIdsAndFourCc) {
  const Bytes units = {0, 0, 0, 1, 0x26};
  struct Case {
    const char* name;
    Bytes tag;
    Bytes bodyHead;
  } cases[] = {
      {"h264 sequence", FlvTagWriter::VideoSequenceHeader(FlvVideoCodec::kH264, {1, 2}, 0), {0x17, 0, 0, 0, 0, 1, 2}},
      {"hevc key", FlvTagWriter::VideoFrame(FlvVideoCodec::kHevc, units.data(), units.size(), true, 40), {0x1C, 1, 0, 0, 0}},
      {"hevc delta", FlvTagWriter::VideoFrame(FlvVideoCodec::kHevc, units.data(), units.size(), false, 80), {0x2C, 1}},
      {"aac sequence", FlvTagWriter::AudioSequenceHeader(FlvAudioCodec::kAac, {0x11, 0x90}, 2, 0), {0xAF, 0, 0x11, 0x90}},
      {"aac frame", FlvTagWriter::AudioFrame(FlvAudioCodec::kAac, units.data(), 1, 2, 21), {0xAF, 1, 0}},
      {"opus sequence", FlvTagWriter::AudioSequenceHeader(FlvAudioCodec::kOpus, {9}, 2, 0), {0x90, 'O', 'p', 'u', 's', 9}},
      {"opus frame", FlvTagWriter::AudioFrame(FlvAudioCodec::kOpus, units.data(), 1, 2, 20), {0x91, 'O', 'p', 'u', 's', 0}},
  };
  for (const Case& c : cases) {
    const Bytes& tag = c.tag;
    ASSERT_GT(tag.size(), 15u) << c.name;
    const size_t bodySize = size_t{tag[1]} << 16 | size_t{tag[2]} << 8 | tag[3];
    EXPECT_EQ(tag.size(), 11 + bodySize + 4) << c.name;
    EXPECT_EQ(Bytes(tag.begin() + 11, tag.begin() + 11 + c.bodyHead.size()), c.bodyHead) << c.name;
    const uint32_t previous = uint32_t{tag[tag.size() - 4]} << 24 | tag[tag.size() - 3] << 16 | tag[tag.size() - 2] << 8 |
                              tag[tag.size() - 1];
    EXPECT_EQ(previous, 11 + bodySize) << c.name;
  }
  Bytes late = FlvTagWriter::Tag(kFlvTagVideo, 0x01020304, {0});
  EXPECT_EQ(Bytes(late.begin() + 4, late.begin() + 8), (Bytes{0x02, 0x03, 0x04, 0x01})) << "extended timestamp byte";
  EXPECT_EQ(FlvTagWriter::FileHeader(true, true), (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
}

TEST(LivePushFormats, PushUrlFormsEncodeTheirParts) {
  struct Case {
    RtmpUrlParts parts;
    std::string url;
    std::string tcUrl;
  } cases[] = {
      {{MediaServerFamily::kNginx, "media.example", 1935, "live", "s1", "vh.example", "1700000000", "abc"},
       "rtmp://media.example:1935/live/s1?t=1700000000&token=abc", "rtmp://vh.example/live"},
      {{MediaServerFamily::kNginx, "10.0.0.5", 1940, "live", "s1", "", "", ""}, "rtmp://10.0.0.5:1940/live/s1", ""},
      {{MediaServerFamily::kZlm, "10.0.0.5", 1935, "live", "s1", "vh", "", "K"},
       "rtmp://10.0.0.5:1935/live/s1?vhost=vh&token=K", ""},
      {{MediaServerFamily::kNginx, "h", 1935, "live", "s1&t=0", "", "1", "x&y"},
       "rtmp://h:1935/live/s1%26t%3D0?t=1&token=x%26y", ""},
      {{MediaServerFamily::kNginx, "evil/host", 1935, "live", "s", "", "", ""}, "", ""},
      {{MediaServerFamily::kNginx, "[::1]", 1935, "live", "s", "", "", ""}, "rtmp://[::1]:1935/live/s", ""},
  };
  for (const Case& c : cases) {
    RtmpPushUrl built = BuildRtmpPushUrl(c.parts);
    EXPECT_EQ(built.url, c.url);
    EXPECT_EQ(built.tcUrl, c.tcUrl);
  }
}

TEST(LivePushFormats, RedactionHidesStreamKeyTokensAndUserInfo) {
  struct Case {
    std::string url, redacted;
  } cases[] = {
      {"rtmp://h:1935/live/secretkey?t=123&token=abcdef", "rtmp://h:1935/live/***(9)?t=***(3)&token=***(6)"},
      {"rtmp://user:pw@h/app/key", "rtmp://***(7)@h/app/***(3)"},
      // A lone segment is what FFmpeg publishes as the stream name.
      {"rtmp://h/streamkey1", "rtmp://h/***(10)"},
      {"rtmp://h/streamkey1?t=1", "rtmp://h/***(10)?t=***(1)"},
      {"rtmp://h:1935//streamkey1", "rtmp://h:1935//***(10)"},
      {"rtmp://vh.example/live", "rtmp://vh.example/***(4)"},
      {"rtmp://h/live/", "rtmp://h/live/"},
      {"rtmp://h/", "rtmp://h/"},
      {"rtmp://h", "rtmp://h"},
      // Every segment after the application may belong to the stream name.
      {"rtmp://h/app/inst/key", "rtmp://h/app/***(8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactStreamUrl(c.url), c.redacted);
}

TEST(LivePushFormats, NginxAuthFromAPackedToken) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  std::string t, signature;
  EXPECT_TRUE(ExtractNginxAuth(wire::Base64Encode("vh|live|x|1700|" + hash), &t, &signature));
  EXPECT_EQ(t, "1700");
  EXPECT_EQ(signature, hash);
  EXPECT_FALSE(ExtractNginxAuth(wire::Base64Encode("vh|live|x|1700"), &t, &signature));
  EXPECT_FALSE(ExtractNginxAuth(wire::Base64Encode("vh|live|x|1700|" + hash.substr(1)), &t, &signature));
  EXPECT_FALSE(ExtractNginxAuth("***", &t, &signature));
}

TEST(LivePushFormats, PublishSignatureIsCheckedWithExpiry) {
  const std::string token = wire::NginxPublishToken("s1", "2000", "key");
  // MD5 of the stream name, the expiry and the key, in that order.
  EXPECT_EQ(token, "959cda0fe1638f9bfe4c47b31fca1fc6");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(wire::NginxPublishTokenValid("s1", "2000", token, "key", 1999));
  EXPECT_FALSE(wire::NginxPublishTokenValid("s1", "2000", token, "key", 2001)) << "expired";
  EXPECT_FALSE(wire::NginxPublishTokenValid("s2", "2000", token, "key", 1999)) << "other stream";
  EXPECT_FALSE(wire::NginxPublishTokenValid("s1", "2000", token, "", 1999)) << "no key configured";
  EXPECT_FALSE(wire::NginxPublishTokenValid("s1", "20x0", token, "key", 1999));
}

TEST(LivePushFormats, ErrorTextsAndWhichAreFatal) {
  struct Case {
    std::string reason, text;
    bool fatal;
  } cases[] = {
      {"unknownhost: Input/output error", "Cannot resolve address, check URL or network", true},
      {"Network is unreachable", "Network unreachable, check connection", false},
      {"timeout", "Connection timeout", false},
      {"Connection timed out", "Connection timed out", false},
      {"Connection refused", "Connection refused, check server", false},
      {"badname: publish refused by server (connection closed after publish)", "Invalid stream name or duplicate stream",
       true},
      {"HTTP 403", "Access forbidden (403)", true},
      {"Unauthorized", "Authentication failed (401)", true},
      {"forbidden and unauthorized", "Access forbidden (403)", true},
      {"Broken pipe", "Connection broken", false},
      {"Protocol not found: unsupported protocol", "Protocol not found: unsupported protocol", true},
      {"connect to 127.0.0.1:14010 failed", "connect to 127.0.0.1:14010 failed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapRtmpErrorReason(c.reason), c.text) << c.reason;
    EXPECT_EQ(IsFatalRtmpError(c.reason), c.fatal) << c.reason;
  }
}

PendingPacket Packet(int64_t dts, bool video, bool key = false) {
  PendingPacket p;
  p.pts = p.dts = dts;
  p.isVideo = video;
  p.isKeyFrame = key;
  p.data = {1};
  return p;
}

TEST(LivePushFormats, SendQueueHoldsBackYoungPacketsAndOrdersByDts) {
  InterleaveQueue queue;
  queue.pushVideo(Packet(40, true, true), 1000);
  queue.pushAudio(Packet(50, false), 1000);
  EXPECT_TRUE(queue.takeReady(1010, false).empty()) << "two young packets wait";
  queue.pushAudio(Packet(30, false), 1020);  // late, smaller DTS
  std::vector<PendingPacket> out = queue.takeReady(1020, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dts, 30);
  EXPECT_EQ(queue.msUntilDue(1020), 30);
  out = queue.takeReady(1050, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dts, 40);
  EXPECT_EQ(out[1].dts, 50);
}

// With both streams declared in DTS order, a head leaves once the other
// stream has queued a packet at or after it; otherwise the hold-back rules.
TEST(LivePushFormats, OrderedSendQueueReleasesAHeadTheOtherStreamHasPassed) {
  struct Step {
    bool video;
    int64_t dts;
  };
  struct Case {
    const char* name;
    bool declareVideo, declareAudio;
    std::vector<Step> pushes;  // all at t = 1000
    std::vector<int64_t> dueAt1001;
  };
  const Case cases[] = {
      {"video only: nothing to wait for", true, false, {{true, 10}}, {10}},
      {"audio only: nothing to wait for", false, true, {{false, 10}}, {10}},
      {"audio already ahead covers the video", true, true, {{false, 50}, {true, 40}}, {40}},
      {"audio behind keeps the video for the hold-back", true, true, {{false, 30}, {true, 40}}, {30}},
      {"equal DTS counts as passed", true, true, {{true, 40}, {false, 40}}, {40, 40}},
      {"nothing declared: the plain hold-back", false, false, {{true, 10}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterleaveQueue queue;
    queue.setOrderedStreams(c.declareVideo, c.declareAudio);
    for (const Step& step : c.pushes) {
      if (step.video) {
        queue.pushVideo(Packet(step.dts, true, true), 1000);
      } else {
        queue.pushAudio(Packet(step.dts, false), 1000);
      }
    }
    std::vector<int64_t> due;
    for (const PendingPacket& p : queue.takeReady(1001, false)) due.push_back(p.dts);
    EXPECT_EQ(due, c.dueAt1001);
    EXPECT_EQ(queue.msUntilDue(1001), queue.size() == 0 ? -1 : 49);
  }
}

TEST(LivePushFormats, OrderedSendQueueForgetsTheOtherStreamAtClear) {
  InterleaveQueue queue;
  queue.setOrderedStreams(true, true);
  queue.pushAudio(Packet(500, false), 0);
  queue.takeReady(0, true);
  queue.clear();
  queue.pushVideo(Packet(40, true, true), 1000);
  EXPECT_TRUE(queue.takeReady(1001, false).empty()) << "audio of the old connection covers nothing";
  EXPECT_EQ(queue.takeReady(1050, false).size(), 1u);
}

TEST(LivePushFormats, SendQueueCongestionDropsDeltaVideoUntilAKeyFrame) {
  InterleaveQueue queue;
  queue.pushVideo(Packet(0, true, true), 0);
  queue.pushVideo(Packet(33, true), 0);
  queue.pushAudio(Packet(20, false), 0);
  InterleaveQueue::VideoAdmission admission = queue.pushVideo(Packet(66, true), 701);
  EXPECT_TRUE(admission.congested);
  EXPECT_EQ(admission.headAgeMs, 701);
  EXPECT_EQ(admission.removed, 1);
  EXPECT_TRUE(admission.requestKeyFrame);
  EXPECT_FALSE(admission.queued);
  EXPECT_EQ(queue.size(), 2u) << "the key frame and the audio stay";
  EXPECT_FALSE(queue.pushVideo(Packet(99, true), 702).queued);
  EXPECT_EQ(queue.congestionDrops(), 3);
  queue.takeReady(800, true);
  admission = queue.pushVideo(Packet(132, true, true), 800);
  EXPECT_TRUE(admission.queued);
  EXPECT_TRUE(admission.resumedAtKeyFrame);
}

TEST(LivePushFormats, DynamicBitrateSteps) {
  // Configured 2500 kbit/s at 30 fps: floor 500.
  DynamicBitrate dbr;
  dbr.reset(2500, 30);
  auto step = dbr.onCongestion(false, 10000);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kbps, 1500);
  EXPECT_EQ(step->fps, 25);
  EXPECT_EQ(dbr.ceilingKbps(), 2375);
  EXPECT_FALSE(dbr.onCongestion(true, 11500)) << "within 2 s of the last step";
  step = dbr.onCongestion(true, 13500);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kbps, 1275);
  EXPECT_EQ(step->fps, 25);
  EXPECT_EQ(dbr.ceilingKbps(), 1425);
  EXPECT_FALSE(dbr.maybeRecover(18000)) << "5 s of quiet first";
  step = dbr.maybeRecover(18500);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kbps, 1425);
  EXPECT_EQ(step->fps, 30);
  EXPECT_FALSE(dbr.maybeRecover(21600)) << "at the ceiling";
  step = dbr.maybeRecover(33600);
  ASSERT_TRUE(step) << "ceiling raised after 20 s without a signal";
  EXPECT_EQ(step->kbps, 1550);

  struct FloorCase {
    int configured, floor;
  } floors[] = {{2500, 500}, {800, 200}, {150, 150}, {1005, 201}, {1004, 200}};
  for (const FloorCase& c : floors) {
    dbr.reset(c.configured, 30);
    EXPECT_EQ(dbr.floorKbps(), c.floor) << c.configured;
  }
  // 60 fps steps by 10 down to 12; 10 fps keeps 10.
  dbr.reset(150, 60);
  std::vector<int> fps;
  for (int64_t t = 0; t < 20000; t += 2000) {
    if (auto s = dbr.onCongestion(false, t)) fps.push_back(s->fps);
  }
  EXPECT_EQ(fps, (std::vector<int>{50, 40, 30, 20, 12}));
  dbr.reset(2500, 10);
  EXPECT_EQ(dbr.onCongestion(false, 0)->fps, 10);
  dbr.reset(0, 30);
  EXPECT_FALSE(dbr.onCongestion(false, 0)) << "0 switches it off";
  // A new configured rate while held down keeps the lower current rate.
  dbr.reset(2500, 30);
  dbr.onCongestion(false, 0);
  EXPECT_EQ(dbr.setConfigured(2000), 1500);
  EXPECT_EQ(dbr.setConfigured(1000), 1000);
}

}  // namespace
}  // namespace orvan::internal

namespace orvan::internal {
namespace {

TEST(LivePushFormats, ScramblerKeyTextAndForms) {
  struct KeyCase {
    std::string text;
    size_t bytes;
  } keys[] = {{"a1b2c3", 3}, {"A1", 1}, {"abc", 0}, {"", 0}, {"zz", 0}, {std::string(64, 'f'), 32}, {std::string(66, 'f'), 0}};
  uint8_t key[kXorKeyCapacity];
  for (const KeyCase& c : keys) EXPECT_EQ(ParseXorKeyHex(c.text, key, sizeof key), c.bytes) << c.text;

  const uint8_t k[2] = {0x5A, 0xA5};
  // SPS (4), PPS (4), slice of 36: only slice bytes 32..35 change.
  Bytes payload = {0, 0, 0, 4, 0x67, 1, 2, 3, 0, 0, 0, 4, 0x68, 4, 5, 6, 0, 0, 0, 36, 0x65};
  for (int i = 1; i < 36; ++i) payload.push_back(static_cast<uint8_t>(i));
  const Bytes plain = payload;
  XorVideoNaluAware(payload.data(), payload.size(), k, 2);
  for (size_t i = 0; i < payload.size(); ++i) {
    EXPECT_EQ(payload[i] != plain[i], i >= 52) << "byte " << i;
  }
  DecryptVideoPacket(payload.data(), payload.size(), k, 2, true);
  EXPECT_EQ(payload, plain);
  // Written continuously (from byte 36, here through the second unit's
  // length field): that reading scores higher and wins.
  Bytes twoUnits = {0, 0, 0, 30, 0x67};
  for (int i = 1; i < 30; ++i) twoUnits.push_back(static_cast<uint8_t>(i));
  twoUnits.insert(twoUnits.end(), {0, 0, 0, 4, 0x68, 1, 2, 3});
  const Bytes twoPlain = twoUnits;
  XorVideoContinuous(twoUnits.data(), twoUnits.size(), k, 2);
  DecryptVideoPacket(twoUnits.data(), twoUnits.size(), k, 2, true);
  EXPECT_EQ(twoUnits, twoPlain);
  Bytes audio = {1, 2, 3};
  XorAudioFull(audio.data(), audio.size(), k, 2);
  EXPECT_EQ(audio, (Bytes{1 ^ 0x5A, 2 ^ 0xA5, 3 ^ 0x5A}));
  Bytes broken = {0, 0, 0, 9, 0x65, 1};
  XorVideoNaluAware(broken.data(), broken.size(), k, 2);
  EXPECT_EQ(broken, (Bytes{0, 0, 0, 9, 0x65, 1})) << "an overrunning length ends the walk";
}

}  // namespace
}  // namespace orvan::internal
