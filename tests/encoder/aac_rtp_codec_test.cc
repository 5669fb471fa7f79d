// AAC as an RTP audio codec: the MPEG4-GENERIC payload (writer, reader,
// fragments, timestamp grid, malformed input), the formats both ends accept,
// the factories' codec lists, and a tone through encoder and decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "encoder/aac_audio_codec_factories.h"
#include "encoder/aac_rtp_payload.h"
#include "encoder/audio_decoder_aac.h"
#include "encoder/audio_encoder_aac.h"
#include "rtc_base/buffer.h"
#include "support/log_capture.h"
#include "support/tone_signals.h"

namespace orvan::test {
namespace {

using internal::AacRtpDepacketizer;
using Bytes = std::vector<uint8_t>;

Bytes Unit(size_t size, uint8_t fill) { return Bytes(size, fill); }

// A payload's header section for AU sizes, then `data` bytes of 0x5a.
Bytes Payload(const std::vector<size_t>& auSizes, size_t data) {
  Bytes out;
  const size_t bits = auSizes.size() * 16;
  out.push_back(static_cast<uint8_t>(bits >> 8));
  out.push_back(static_cast<uint8_t>(bits));
  for (size_t size : auSizes) {
    out.push_back(static_cast<uint8_t>((size << 3) >> 8));
    out.push_back(static_cast<uint8_t>(size << 3));
  }
  out.insert(out.end(), data, 0x5a);
  return out;
}

std::vector<AacRtpDepacketizer::Unit> Read(AacRtpDepacketizer& reader, const Bytes& payload,
                                           uint32_t timestamp) {
  std::vector<AacRtpDepacketizer::Unit> units;
  reader.push(payload.data(), payload.size(), timestamp, &units);
  return units;
}

TEST(AacRtpPayloadTest, WrittenUnitsReadBackWholeInOrder) {
  const std::vector<std::vector<Bytes>> cases = {
      {Unit(1, 1)},
      {Unit(300, 2)},
      {Unit(internal::kMaxAacRtpUnitSize, 3)},
      {Unit(200, 4), Unit(180, 5), Unit(7, 6)},
  };
  for (const auto& units : cases) {
    Bytes payload;
    ASSERT_TRUE(internal::WriteAacRtpPayload(units, &payload));
    size_t total = 0;
    for (const Bytes& unit : units) total += unit.size();
    EXPECT_EQ(payload.size(), 2 + 2 * units.size() + total);
    EXPECT_EQ(internal::AacRtpPayloadDuration(payload.data(), payload.size()),
              static_cast<int>(units.size()) * 1024);
    AacRtpDepacketizer reader;
    const auto read = Read(reader, payload, 5000);
    ASSERT_EQ(read.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(read[i].bytes, units[i]);
      EXPECT_EQ(read[i].timestamp, 5000u + 1024u * i);
    }
  }
}

TEST(AacRtpPayloadTest, OneUnitPayloadIsTheFixedHeaderThenTheUnit) {
  Bytes payload;
  ASSERT_TRUE(internal::WriteAacRtpPayload({Unit(300, 7)}, &payload));
  ASSERT_GE(payload.size(), 4u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{0x00, 0x10, 0x09, 0x60}));
}

TEST(AacRtpPayloadTest, WriterRefusesWhatTheHeaderCannotCarry) {
  const std::vector<std::vector<Bytes>> refused = {
      {},
      {Unit(0, 0)},
      {Unit(internal::kMaxAacRtpUnitSize + 1, 0)},
      std::vector<Bytes>(internal::kMaxAacRtpUnitsPerPayload + 1, Unit(1, 0)),
  };
  for (const auto& units : refused) {
    Bytes payload = {0xee};
    EXPECT_FALSE(internal::WriteAacRtpPayload(units, &payload));
    EXPECT_EQ(payload, Bytes{0xee});
  }
}

// Malformed payloads yield what they hold whole, never more, and never read
// beyond their end (the vectors are exactly the payload's size; the address
// sanitizer build checks the reads).
TEST(AacRtpPayloadTest, MalformedPayloadsAreDroppedOrCutAtTheBrokenUnit) {
  struct Case {
    const char* what;
    Bytes payload;
    std::vector<size_t> unitSizes;
    const char* logged;
  };
  Bytes hugeHeaderLength = {0xff, 0xf0, 0x00, 0x08};
  Bytes tooManyHeaders = Payload(std::vector<size_t>(65, 1), 65);
  const std::vector<Case> cases = {
      {"empty", {}, {}, "AAC RTP payload too small: 0"},
      {"three bytes", {0x00, 0x10, 0x00}, {}, "AAC RTP payload too small: 3"},
      {"no header bits", {0x00, 0x00, 0x00, 0x08, 0x01}, {}, "Invalid AU-headers-length: 0"},
      {"bits not a multiple of 16", {0x00, 0x08, 0x00, 0x08, 0x01}, {}, "Invalid AU-headers-length: 8"},
      {"header section past the end", hugeHeaderLength, {}, "Invalid AU-headers-length: 65520"},
      {"headers claim more than the payload", {0x00, 0x30, 0x00, 0x08, 0x00, 0x08}, {},
       "Payload too small for AU headers"},
      {"more units than a payload may carry", tooManyHeaders, {}, "Invalid AU-headers-length: 1040"},
      {"unit of size 0", Payload({0, 4}, 4), {}, "Invalid AU size: 0"},
      {"second unit longer than the rest", Payload({200, 180}, 300), {200},
       "Not enough data for AU 1 (need 180, have 100)"},
      {"bytes after the last unit", Payload({10}, 15), {10}, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    AacRtpDepacketizer reader;
    const Bytes payload = c.payload;  // exact size
    const auto units = Read(reader, payload, 1000);
    std::vector<size_t> sizes;
    for (const auto& unit : units) sizes.push_back(unit.bytes.size());
    EXPECT_EQ(sizes, c.unitSizes) << c.what;
    if (c.logged != nullptr) EXPECT_TRUE(log.contains(c.logged)) << c.what;
  }
}

TEST(AacRtpPayloadTest, DurationIsUnknownForUnreadableHeaders) {
  const std::vector<std::pair<Bytes, int>> cases = {
      {{0x00, 0x20, 0x00, 0x08, 0x00, 0x08}, 2048},
      {{0x00, 0x18, 0x00, 0x08}, -1},
      {{0x00, 0x10}, -1},
      {{0x00, 0x10, 0x09, 0x60}, 1024},  // a fragment counts as one unit
  };
  for (const auto& [payload, duration] : cases) {
    EXPECT_EQ(internal::AacRtpPayloadDuration(payload.data(), payload.size()), duration);
  }
  auto decoder = internal::AudioDecoderAacImpl::Create({48000, 2, ""});
  ASSERT_NE(decoder, nullptr);
  const Bytes bad = {0x00, 0x18, 0x00, 0x08};
  EXPECT_EQ(decoder->PacketDuration(bad.data(), bad.size()), -2);
}

TEST(AacRtpPayloadTest, FragmentsJoinIntoOneUnitAtTheFirstFragmentsTimestamp) {
  AacRtpDepacketizer reader;
  EXPECT_TRUE(Read(reader, Payload({300}, 120), 7000).empty());
  EXPECT_TRUE(Read(reader, Payload({300}, 120), 7000).empty());
  const auto units = Read(reader, Payload({300}, 60), 7000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].bytes.size(), 300u);
  EXPECT_EQ(units[0].timestamp, 7000u);
}

// A fragment whose siblings were lost is dropped, not spliced into the next
// unit.
TEST(AacRtpPayloadTest, IncompleteFragmentIsDiscardedWhenAnotherUnitBegins) {
  struct Case {
    const char* what;
    Bytes next;
    uint32_t nextTimestamp;
    std::vector<size_t> unitSizes;
  };
  const std::vector<Case> cases = {
      {"whole unit follows", Payload({50}, 50), 8024, {50}},
      {"next unit's first fragment", Payload({300}, 120), 8024, {}},
      {"same timestamp, other AU-size", Payload({250}, 100), 7000, {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    AacRtpDepacketizer reader;
    EXPECT_TRUE(Read(reader, Payload({300}, 120), 7000).empty());
    const auto units = Read(reader, c.next, c.nextTimestamp);
    std::vector<size_t> sizes;
    for (const auto& unit : units) sizes.push_back(unit.bytes.size());
    EXPECT_EQ(sizes, c.unitSizes) << c.what;
    EXPECT_TRUE(log.contains("Discarding incomplete AAC fragment (120/300 bytes)")) << c.what;
    // What was pending never completes a unit later.
    const auto rest = Read(reader, Payload({300}, 180), 7000);
    EXPECT_TRUE(rest.empty() || rest[0].bytes.size() == 300u) << c.what;
  }
}

TEST(AacRtpPayloadTest, JitteredTimestampsAreSnappedToTheUnitGrid) {
  struct Case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  const std::vector<Case> cases = {
      {{1000, 2030, 3050}, {1000, 2024, 3048}},
      {{1000, 2024 + 511, 3048}, {1000, 2024, 3048}},
      {{1000, 2024, 2024}, {1000, 2024, 2024}},          // a repeat stays put
      {{1000, 2024, 302024}, {1000, 2024, 302024}},      // a jump restarts the grid
      {{0xfffffc00u, 0x00000400u}, {0xfffffc00u, 0x00000400u}},  // wrap-around
  };
  for (const Case& c : cases) {
    AacRtpDepacketizer reader;
    std::vector<uint32_t> placed;
    for (uint32_t ts : c.in) {
      for (const auto& unit : Read(reader, Payload({10}, 10), ts)) placed.push_back(unit.timestamp);
    }
    EXPECT_EQ(placed, c.out);
  }
}

webrtc::SdpAudioFormat Format(const std::string& name, int rate, size_t channels,
                              webrtc::SdpAudioFormat::Parameters params) {
  return webrtc::SdpAudioFormat(name, rate, channels, std::move(params));
}

webrtc::SdpAudioFormat::Parameters Hbr(webrtc::SdpAudioFormat::Parameters extra = {}) {
  webrtc::SdpAudioFormat::Parameters params = {{"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"}};
  for (const auto& [key, value] : extra) params[key] = value;
  return params;
}

TEST(AacFormatTest, EncoderAcceptsOnlyHbrFormatsItCanEncode) {
  struct Case {
    const char* what;
    webrtc::SdpAudioFormat format;
    int bitrate;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"lower-case names", Format("mpeg4-generic", 48000, 2, {{"mode", "aac-hbr"}, {"sizelength", "13"}, {"indexlength", "3"}}), 128000},
      {"bitrate given", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "64000"}})), 64000},
      {"bitrate 0", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "0"}})), 128000},
      {"bitrate negative", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "-5"}})), 128000},
      {"bitrate letters", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "fast"}})), 128000},
      {"bitrate too high", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "400000"}})), 0},
      {"mono", Format("MPEG4-GENERIC", 48000, 1, Hbr()), 128000},
      {"22050 Hz", Format("MPEG4-GENERIC", 22050, 2, Hbr()), 0},
      {"sizelength 013", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"sizelength", "013"}})), 0},
      {"indexlength 03", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"indexlength", "03"}})), 0},
      {"no indexlength", Format("MPEG4-GENERIC", 48000, 2, {{"mode", "AAC-hbr"}, {"sizelength", "13"}}), 0},
      {"other mode", Format("MPEG4-GENERIC", 48000, 2, Hbr({{"mode", "AAC-lbr"}})), 0},
      {"other codec", Format("opus", 48000, 2, Hbr()), 0},
  };
  for (const Case& c : cases) {
    const auto config = internal::AudioEncoderAac::SdpToConfig(c.format);
    EXPECT_EQ(config ? config->bitrateBps : 0, c.bitrate) << c.what;
    if (config) EXPECT_EQ(config->channels, static_cast<int>(c.format.num_channels)) << c.what;
  }
}

TEST(AacFormatTest, DecoderTakesTheConfigTextAndRefusesRatesItCannotPlay) {
  const auto stereo = internal::AudioDecoderAac::SdpToConfig(
      Format("MPEG4-GENERIC", 48000, 2, Hbr({{"config", "1190"}})));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->audioSpecificConfigHex, "1190");
  EXPECT_FALSE(internal::AudioDecoderAac::SdpToConfig(Format("MPEG4-GENERIC", 22050, 2, Hbr())));
  EXPECT_FALSE(internal::AudioDecoderAac::SdpToConfig(Format("MPEG4-GENERIC", 48000, 3, Hbr())));

  const std::vector<std::pair<std::string, Bytes>> hex = {
      {"1190", {0x11, 0x90}}, {"11A0", {0x11, 0xa0}}, {"119", {}}, {"11g0", {}}, {"", {}}};
  for (const auto& [text, bytes] : hex) {
    EXPECT_EQ(internal::ParseHexBytes(text), bytes) << text;
    // A decoder is made whatever the config text holds.
    EXPECT_NE(internal::AudioDecoderAacImpl::Create({48000, 2, text}), nullptr) << text;
  }
}

std::vector<std::string> Names(const std::vector<webrtc::AudioCodecSpec>& specs) {
  std::vector<std::string> names;
  for (const auto& spec : specs) names.push_back(spec.format.name);
  return names;
}

TEST(AacFactoryTest, AacIsListedAfterOpusOrFirstAndOtherFormatsGoToTheWrappedFactory) {
  const auto inner = [] {
    return webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722>();
  };
  const auto innerDecoders = [] {
    return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722>();
  };
  auto offered = internal::WithAacEncoder(inner(), internal::AacPlacement::kAfterOpus);
  auto first = internal::WithAacEncoder(inner(), internal::AacPlacement::kFirst);
  EXPECT_EQ(Names(offered->GetSupportedEncoders()), (std::vector<std::string>{"opus", "MPEG4-GENERIC", "G722"}));
  EXPECT_EQ(Names(first->GetSupportedEncoders()), (std::vector<std::string>{"MPEG4-GENERIC", "opus", "G722"}));
  auto decoders = internal::WithAacDecoder(innerDecoders(), internal::AacPlacement::kAfterOpus);
  EXPECT_EQ(Names(decoders->GetSupportedDecoders()), (std::vector<std::string>{"opus", "MPEG4-GENERIC", "G722"}));

  for (const auto& spec : first->GetSupportedEncoders()) {
    if (spec.format.name != "MPEG4-GENERIC") continue;
    EXPECT_EQ(spec.format.clockrate_hz, 48000);
    EXPECT_EQ(spec.format.num_channels, 2u);
    EXPECT_EQ(spec.format.parameters,
              (webrtc::SdpAudioFormat::Parameters{{"profile-level-id", "1"}, {"mode", "AAC-hbr"}, {"sizelength", "13"},
                                                  {"indexlength", "3"}, {"indexdeltalength", "3"}, {"config", "1190"}}));
    EXPECT_EQ(spec.info.default_bitrate_bps, 128000);
    EXPECT_EQ(spec.info.min_bitrate_bps, 16000);
    EXPECT_EQ(spec.info.max_bitrate_bps, 320000);
  }
  for (const auto& spec : decoders->GetSupportedDecoders()) {
    if (spec.format.name == "MPEG4-GENERIC") EXPECT_EQ(spec.format.parameters.count("config"), 0u);
  }

  const auto aac = Format("MPEG4-GENERIC", 48000, 2, Hbr());
  EXPECT_NE(offered->MakeAudioEncoder(96, aac, absl::nullopt), nullptr);
  EXPECT_EQ(offered->MakeAudioEncoder(96, Format("MPEG4-GENERIC", 48000, 2, Hbr({{"bitrate", "400000"}})),
                                      absl::nullopt),
            nullptr);
  EXPECT_NE(offered->MakeAudioEncoder(111, Format("opus", 48000, 2, {{"minptime", "10"}}), absl::nullopt), nullptr);
  EXPECT_TRUE(decoders->IsSupportedDecoder(aac));
  EXPECT_TRUE(decoders->IsSupportedDecoder(Format("opus", 48000, 2, {})));
  EXPECT_FALSE(decoders->IsSupportedDecoder(Format("MPEG4-GENERIC", 22050, 2, Hbr())));
  EXPECT_NE(decoders->MakeAudioDecoder(aac, absl::nullopt), nullptr);
}

// 10 ms calls of a stereo tone in, payloads carried to the decoder, the
// decoded tone out at the same frequency; units spaced 1024 ticks apart.
TEST(AacCodecTest, ToneThroughEncoderAndDecoderKeepsItsFrequency) {
  constexpr int kRate = 48000;
  constexpr int kChannels = 2;
  constexpr double kToneHz = 1000.0;
  constexpr int kCallFrames = kRate / 100;
  auto encoder = internal::AudioEncoderAacImpl::Create({kRate, kChannels, 128000}, 97);
  auto decoder = internal::AudioDecoderAacImpl::Create({kRate, kChannels, "1190"});
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(decoder, nullptr);
  EXPECT_FALSE(encoder->audioSpecificConfig().empty());

  std::vector<int16_t> decoded;
  std::vector<uint32_t> timestamps;
  std::vector<int> emptyCalls;
  const uint32_t start = 90000;
  for (int call = 0; call < 200; ++call) {
    const auto pcm = Sine(kToneHz, 0.5, kRate, kCallFrames, kChannels, int64_t{call} * kCallFrames);
    rtc::Buffer payload;
    const auto info = encoder->Encode(start + call * kCallFrames, pcm, &payload);
    if (info.encoded_bytes == 0) {
      if (call < 2) emptyCalls.push_back(call);
      continue;
    }
    EXPECT_EQ(info.payload_type, 97);
    EXPECT_EQ(payload.size(), info.encoded_bytes);
    timestamps.push_back(info.encoded_timestamp);
    for (auto& result : decoder->ParsePayload(std::move(payload), info.encoded_timestamp)) {
      std::vector<int16_t> out(kChannels * 1024 * 6);
      const auto frame = result.frame->Decode(out);
      ASSERT_TRUE(frame);
      EXPECT_EQ(result.frame->Duration(), 1024u);
      decoded.insert(decoded.end(), out.begin(), out.begin() + frame->num_decoded_samples);
    }
  }
  EXPECT_EQ(emptyCalls, (std::vector<int>{0, 1})) << "a unit needs 1024 samples";
  ASSERT_GT(timestamps.size(), 50u);
  for (size_t i = 1; i < timestamps.size(); ++i) EXPECT_EQ(timestamps[i] - timestamps[i - 1], 1024u);
  ASSERT_GT(decoded.size(), size_t{kRate} * kChannels);
  // Past the codec's start-up, both channels carry the tone.
  const std::vector<int16_t> steady(decoded.begin() + kRate / 2 * kChannels, decoded.end());
  for (int channel = 0; channel < kChannels; ++channel) {
    const auto samples = Channel(steady, kChannels, channel);
    EXPECT_NEAR(MedianZeroCrossingFrequency(samples, kRate, 4800), kToneHz, 5.0);
    EXPECT_GT(ToneShareDb(samples, kToneHz), -3.0);
  }
}

}  // namespace
}  // namespace orvan::test
