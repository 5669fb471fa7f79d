// The libwebrtc audio encoder factory with AAC for callers outside the SDK.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "encoder/aac_rtp_payload.h"
#include "encoder/webrtc_audio_encoder_factory.h"
#include "rtc_base/buffer.h"

namespace orvan {
namespace {

TEST(WebRTCAudioEncoderFactoryTest, OffersTheStandardCodecsAndAacLast) {
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> factory = CreateWebRTCAudioEncoderFactory();
  ASSERT_TRUE(factory);
  const std::vector<webrtc::AudioCodecSpec> specs = factory->GetSupportedEncoders();
  ASSERT_GE(specs.size(), 2u);
  bool opus = false;
  for (const auto& spec : specs) opus = opus || spec.format.name == "opus";
  EXPECT_TRUE(opus);
  const webrtc::AudioCodecSpec& aac = specs.back();
  EXPECT_EQ(aac.format.name, "mpeg4-generic");
  EXPECT_EQ(aac.format.clockrate_hz, 48000);
  EXPECT_EQ(aac.format.num_channels, 2u);
  const std::map<std::string, std::string> parameters(aac.format.parameters.begin(), aac.format.parameters.end());
  EXPECT_EQ(parameters, (std::map<std::string, std::string>{{"indexdeltalength", "3"},
                                                             {"indexlength", "3"},
                                                             {"mode", "AAC-hbr"},
                                                             {"profile-level-id", "1"},
                                                             {"sizelength", "13"},
                                                             {"streamtype", "5"}}));
  EXPECT_EQ(aac.info.default_bitrate_bps, 64000);
  EXPECT_EQ(aac.info.min_bitrate_bps, 32000);
  EXPECT_EQ(aac.info.max_bitrate_bps, 256000);

  for (const char* name : {"AAC", "mp4a-latm", "MPEG4-GENERIC"}) {
    const absl::optional<webrtc::AudioCodecInfo> info =
        factory->QueryAudioEncoder(webrtc::SdpAudioFormat(name, 44100, 1));
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->sample_rate_hz, 44100);
    EXPECT_EQ(info->num_channels, 1u);
    EXPECT_EQ(info->default_bitrate_bps, 128000);
  }
  EXPECT_TRUE(factory->QueryAudioEncoder(webrtc::SdpAudioFormat("opus", 48000, 2)));
  EXPECT_TRUE(factory->MakeAudioEncoder(111, webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt));
  EXPECT_FALSE(factory->QueryAudioEncoder(webrtc::SdpAudioFormat("nonesuch", 8000, 1)));
}

TEST(WebRTCAudioEncoderFactoryTest, AacBitrateComesFromTheFormat) {
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> factory = CreateWebRTCAudioEncoderFactory();
  const struct {
    const char* bitrate;  // null: no parameter
    int used;
  } cases[] = {{nullptr, 128000}, {"96000", 96000}, {"fast", 128000}, {"96000x", 128000}, {"-5", 128000}};
  for (const auto& c : cases) {
    webrtc::SdpAudioFormat format("mpeg4-generic", 48000, 2);
    if (c.bitrate) format.parameters["bitrate"] = c.bitrate;
    std::unique_ptr<webrtc::AudioEncoder> encoder = factory->MakeAudioEncoder(120, format, absl::nullopt);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->GetTargetBitrate(), c.used) << (c.bitrate ? c.bitrate : "none");
  }
}

// Each payload is one access unit behind its AU-header section, so an RFC
// 3640 receiver (ours) takes it apart; the units run 1024 samples apart.
TEST(WebRTCAudioEncoderFactoryTest, AacPayloadsCarryOneUnitEach) {
  internal::AACWebRTCAudioEncoder encoder(48000, 2, 128000);
  ASSERT_TRUE(encoder.initialized());
  EXPECT_EQ(encoder.SampleRateHz(), 48000);
  EXPECT_EQ(encoder.NumChannels(), 2u);
  EXPECT_EQ(encoder.Num10MsFramesInNextPacket(), 2u);
  EXPECT_EQ(encoder.Max10MsFramesInAPacket(), 6u);
  std::vector<int16_t> block(480 * 2);
  internal::AacRtpDepacketizer reader;
  std::vector<internal::AacRtpDepacketizer::Unit> units;
  std::vector<uint32_t> timestamps;
  const uint32_t start = 90000;
  for (int call = 0; call < 100; ++call) {
    for (int i = 0; i < 480; ++i) {
      block[2 * i] = block[2 * i + 1] =
          static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * double(call * 480 + i) / 48000.0));
    }
    rtc::Buffer encoded;
    const webrtc::AudioEncoder::EncodedInfo info =
        encoder.Encode(start + static_cast<uint32_t>(call) * 480, block, &encoded);
    if (info.encoded_bytes == 0) continue;
    EXPECT_EQ(info.payload_type, 96);
    EXPECT_EQ(internal::AacRtpPayloadDuration(encoded.data(), encoded.size()), 1024);
    timestamps.push_back(info.encoded_timestamp);
    reader.push(encoded.data(), encoded.size(), info.encoded_timestamp, &units);
  }
  // One second of 10 ms calls: 46 blocks, one held back by the encoder.
  EXPECT_GE(units.size(), 44u);
  EXPECT_EQ(units.size(), timestamps.size());
  ASSERT_GE(timestamps.size(), 2u);
  for (size_t i = 1; i < timestamps.size(); ++i) EXPECT_EQ(timestamps[i] - timestamps[i - 1], 1024u) << i;
  for (const auto& unit : units) EXPECT_FALSE(unit.bytes.empty());
}

}  // namespace
}  // namespace orvan
