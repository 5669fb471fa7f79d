#include "encoder/audio_decoder_aac.h"

#include <optional>
#include <utility>

#include "encoder/audio_encoder_aac.h"
#include "rtc_base/logging.h"
#include "wire/hmac_hex.h"

namespace orvan::internal {
namespace {

constexpr char kConfigKey[] = "config";

// One access unit; decoding happens when NetEq asks for it.
class AacFrame : public webrtc::AudioDecoder::EncodedAudioFrame {
 public:
  AacFrame(AudioDecoderAacImpl* decoder, std::vector<uint8_t> bytes)
      : decoder_(decoder), bytes_(std::move(bytes)) {}

  size_t Duration() const override { return kAacFrameSamples; }

  absl::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const override {
    const int samples = decoder_->decodeUnit(bytes_.data(), bytes_.size(), decoded);
    if (samples < 0) return absl::nullopt;
    return DecodeResult{static_cast<size_t>(samples), webrtc::AudioDecoder::kSpeech};
  }

 private:
  AudioDecoderAacImpl* const decoder_;
  const std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  const std::optional<std::string> bytes = wire::HexDecode(text);
  if (!bytes) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

absl::optional<AudioDecoderAac::Config> AudioDecoderAac::SdpToConfig(
    const webrtc::SdpAudioFormat& format) {
  if (!IsAacHbrFormat(format) || !IsAacSampleRate(format.clockrate_hz) ||
      (format.num_channels != 1 && format.num_channels != 2)) {
    return absl::nullopt;
  }
  Config config;
  config.sampleRateHz = format.clockrate_hz;
  config.channels = static_cast<int>(format.num_channels);
  if (const auto it = format.parameters.find(kConfigKey); it != format.parameters.end()) {
    config.audioSpecificConfigHex = it->second;
  }
  return config;
}

void AudioDecoderAac::AppendSupportedDecoders(std::vector<webrtc::AudioCodecSpec>* specs) {
  specs->push_back({AacSdpFormat(false), AacCodecInfo(kAacDefaultBitrate)});
}

std::unique_ptr<webrtc::AudioDecoder> AudioDecoderAac::MakeAudioDecoder(
    const Config& config, absl::optional<webrtc::AudioCodecPairId>, const webrtc::FieldTrialsView*) {
  if (!IsAacSampleRate(config.sampleRateHz) || (config.channels != 1 && config.channels != 2)) {
    return nullptr;
  }
  return AudioDecoderAacImpl::Create(config);
}

std::unique_ptr<AudioDecoderAacImpl> AudioDecoderAacImpl::Create(const AudioDecoderAac::Config& config) {
  auto decoder = CreateAacDecoder();
  if (!decoder->open(config.sampleRateHz, config.channels, ParseHexBytes(config.audioSpecificConfigHex))) {
    RTC_LOG(LS_ERROR) << "Failed to open AAC decoder: " << config.sampleRateHz << " Hz, "
                      << config.channels << " channels";
    return nullptr;
  }
  return std::unique_ptr<AudioDecoderAacImpl>(
      new AudioDecoderAacImpl(config.sampleRateHz, config.channels, std::move(decoder)));
}

AudioDecoderAacImpl::AudioDecoderAacImpl(int sampleRateHz, int channels,
                                         std::unique_ptr<IAacDecoder> decoder)
    : sampleRateHz_(sampleRateHz), channels_(channels), decoder_(std::move(decoder)) {}

std::vector<webrtc::AudioDecoder::ParseResult> AudioDecoderAacImpl::ParsePayload(rtc::Buffer&& payload,
                                                                                 uint32_t timestamp) {
  units_.clear();
  depacketizer_.push(payload.data(), payload.size(), timestamp, &units_);
  std::vector<ParseResult> results;
  for (AacRtpDepacketizer::Unit& unit : units_) {
    results.emplace_back(unit.timestamp, 0, std::make_unique<AacFrame>(this, std::move(unit.bytes)));
  }
  return results;
}

void AudioDecoderAacImpl::Reset() {
  depacketizer_.reset();
  decoder_->reset();
}

int AudioDecoderAacImpl::PacketDuration(const uint8_t* encoded, size_t encodedLen) const {
  const int duration = AacRtpPayloadDuration(encoded, encodedLen);
  return duration < 0 ? -2 : duration;
}

int AudioDecoderAacImpl::decodeUnit(const uint8_t* unit, size_t size, rtc::ArrayView<int16_t> out) {
  return decoder_->decode(unit, size, out.data(), out.size());
}

int AudioDecoderAacImpl::DecodeInternal(const uint8_t* encoded, size_t encodedLen, int, int16_t* decoded,
                                        SpeechType* speechType) {
  // Callers of this path size the output by PacketDuration: one unit.
  const size_t capacity = static_cast<size_t>(channels_) * kAacFrameSamples;
  const int samples = decoder_->decode(encoded, encodedLen, decoded, capacity);
  if (samples < 0) return -1;
  *speechType = kSpeech;
  return samples;
}

}  // namespace orvan::internal
