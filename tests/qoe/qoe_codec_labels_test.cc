// The vocabulary the binders describe codecs, decoders and streams with, by
// its rules, and the decoder telemetry of a session.
#include "qoe/qoe_codec_labels.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qoe/qoe_session.h"

namespace orvan::qoe {
namespace {

TEST(QoeCodecLabelsTest, NamesAreNormalisedClassifiedAndJoined) {
  const std::pair<const char*, const char*> codecs[] = {
      {"h.264", "H264"},  {"avc1", "H264"},           {"AVC", "H264"},     {"hev1", "H265"},
      {"HEVC", "H265"},   {"h_265", "H265"},          {"AAC-LATM", "AAC"}, {"aac", "AAC"},
      {"opus", "OPUS"},   {"mp4a.40.2", "mp4a.40.2"}, {"VP8", "VP8"},      {"", ""},
      {"h 264 ", "H264"},
  };
  for (const auto& [in, out] : codecs) EXPECT_EQ(normalizeCodecName(in), out) << in;

  const std::pair<const char*, bool> real[] = {
      {"", false},
      {"(none)", false},
      {"VideoToolbox (none)", false},
      {"WebRTCEncoderAdapter", false},
      {"webrtcencoderadapter", true},
      {"OrvanHW", true},
      {"FFmpeg h264", true},
  };
  for (const auto& [name, expected] : real) EXPECT_EQ(isRealImplName(name), expected) << name;

  const std::pair<const char*, bool> hardware[] = {
      {"h264_vaapi", true},   {"NVDEC", true}, {"VTVideoEncoderCore", true}, {"Intel QSV", true}, {"libx264", false},
      {"FFmpeg h264", false}, {"", false},
  };
  for (const auto& [name, expected] : hardware) EXPECT_EQ(isHardwareImpl(name), expected) << name;

  const std::pair<const char*, const char*> reasons[] = {
      {"Forced by Remote Config", "REMOTE_CONFIG_FORCED"},
      {"no hardware decoder on this machine", "CODEC_NOT_SUPPORTED"},
      {"No decoder candidates", "DEVICE_NOT_SUPPORTED"},
      {"init failed at runtime", "HARDWARE_INIT_FAILED"},  // before the runtime rule
      {"runtime error", "HARDWARE_RUNTIME_FAILED"},
      {"decoder error", "UNKNOWN"},
      {"", ""},
  };
  for (const auto& [text, code] : reasons) EXPECT_EQ(normalizeDecoderFallbackReason(text), code) << text;

  const std::string dot = " \xC2\xB7 ";
  EXPECT_EQ(composeCodecLabel("H264", ""), "H264");
  EXPECT_EQ(composeCodecLabel("", "label"), "label");
  EXPECT_EQ(composeCodecLabel("H264", decoderLabel("VideoToolbox", false)), "H264" + dot + "硬解 (VideoToolbox)");
  EXPECT_EQ(decoderLabel("libavcodec", false), "软解 (libavcodec)");
  EXPECT_EQ(decoderLabel("h264_vaapi", true), "硬编 (h264_vaapi)");
  EXPECT_EQ(decoderLabel("libx264", true), "软编 (libx264)");

  const std::pair<std::string, std::string> streams[] = {
      {"rtmp://host/live/abc?token=1", "abc"},
      {"live/abc", "live/abc"},
      {"rtmp://host/live/", ""},
      {"abc?secret=1/x", "abc"},
      {std::string(200, 's'), std::string(128, 's')},
  };
  for (const auto& [in, out] : streams) EXPECT_EQ(sanitizeStreamId(in), out) << in;

  QoeFields fields;
  putMemoryMb(fields, std::nullopt);
  putNetworkType(fields, "");
  EXPECT_TRUE(fields.empty());
  putMemoryMb(fields, 51.5);
  putNetworkType(fields, "WIFI");
  ASSERT_NE(qoeFind(fields, "memoryMb"), nullptr);
  EXPECT_EQ(std::get<int64_t>(*qoeFind(fields, "memoryMb")), 52);
  EXPECT_EQ(std::get<std::string>(*qoeFind(fields, "networkType")), "WIFI");
}

class Sink final : public QoeRecordSink {
 public:
  void enqueue(const QoeRecord& record) override { records.push_back(record); }
  std::vector<QoeRecord> records;
};

class Clock final : public QoeClock {
 public:
  int64_t currentTimeMillis() const override { return 1700000000000; }
  int64_t elapsedRealtime() const override { return 1000; }
};

TEST(QoeDecoderTelemetryTest, OneEventPerDecoderOrReasonChange) {
  auto sink = std::make_shared<Sink>();
  QoeSessionManager manager(
      sink, nullptr, [] { return QoeDeviceInfo(); }, std::make_shared<Clock>(), nullptr, nullptr);
  QoeSessionParams params;
  params.sessionType = QoeSessionType::kRtmpPull;
  std::unique_ptr<QoeSession> session = manager.startSession(params);
  QoeDecoderTelemetry telemetry;
  auto events = [&] {
    std::vector<std::string> out;
    for (const QoeRecord& r : sink->records) {
      if (r.type == QoeRecordType::kEvent) out.push_back(*r.eventType);
    }
    return out;
  };

  EXPECT_FALSE(telemetry.update(session.get(), "VideoToolbox (none)", "", "AUTO")) << "no real name yet";
  EXPECT_FALSE(telemetry.update(nullptr, "libavcodec", "", "AUTO"));
  EXPECT_TRUE(events().empty());

  EXPECT_TRUE(telemetry.update(session.get(), "libavcodec", "no hardware decoder", "AUTO"));
  EXPECT_TRUE(telemetry.update(session.get(), "libavcodec", "no hardware decoder", "AUTO"));
  EXPECT_TRUE(telemetry.update(session.get(), "libavcodec", "no hardware decoder", "SOFTWARE")) << "strategy alone";
  EXPECT_EQ(events(), std::vector<std::string>{"VIDEO_DECODER_SELECTED"});
  const QoeRecord& selected = sink->records.back();
  EXPECT_EQ(std::get<std::string>(*qoeFind(selected.fields, "videoDecoder")), "libavcodec");
  EXPECT_EQ(std::get<bool>(*qoeFind(selected.fields, "isHardwareDecode")), false);
  EXPECT_EQ(std::get<std::string>(*qoeFind(selected.fields, "videoDecodeStrategy")), "AUTO");
  EXPECT_EQ(std::get<std::string>(*qoeFind(selected.fields, "decoderFallbackReason")), "CODEC_NOT_SUPPORTED");

  // A long name is reported and compared as its first 64 bytes.
  const std::string longName = "h264_vaapi" + std::string(60, 'x');
  EXPECT_TRUE(telemetry.update(session.get(), longName, "", ""));
  EXPECT_TRUE(telemetry.update(session.get(), longName.substr(0, 64) + "yy", "", ""));
  EXPECT_EQ(events(), (std::vector<std::string>{"VIDEO_DECODER_SELECTED", "VIDEO_DECODER_CHANGED"}));
  const QoeRecord& changed = sink->records.back();
  EXPECT_EQ(std::get<std::string>(*qoeFind(changed.fields, "videoDecoder")), longName.substr(0, 64));
  EXPECT_EQ(std::get<bool>(*qoeFind(changed.fields, "isHardwareDecode")), true);
  // An empty reason is not written: the session keeps the last one.
  EXPECT_EQ(std::get<std::string>(*qoeFind(changed.fields, "decoderFallbackReason")), "CODEC_NOT_SUPPORTED");

  // Later records of the session carry the decoder in their session fields.
  session->event("PING", QoeFields());
  EXPECT_EQ(std::get<std::string>(*qoeFind(sink->records.back().fields, "videoDecoder")), longName.substr(0, 64));
}

}  // namespace
}  // namespace orvan::qoe
