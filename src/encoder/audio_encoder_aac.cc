#include "encoder/audio_encoder_aac.h"

#include <utility>

#include "absl/strings/match.h"
#include "encoder/aac_rtp_payload.h"
#include "rtc_base/logging.h"
#include "rtc_base/string_to_number.h"

namespace orvan::internal {
namespace {

constexpr char kModeKey[] = "mode";
constexpr char kModeHbr[] = "AAC-hbr";
constexpr char kSizeLengthKey[] = "sizelength";
constexpr char kIndexLengthKey[] = "indexlength";
constexpr char kIndexDeltaLengthKey[] = "indexdeltalength";
constexpr char kProfileLevelKey[] = "profile-level-id";
constexpr char kConfigKey[] = "config";
constexpr char kBitrateKey[] = "bitrate";
// AAC-LC, 48 kHz, two channels.
constexpr char kAdvertisedConfig[] = "1190";
constexpr int kFrameLengthMs = 30;

const std::string* Parameter(const webrtc::SdpAudioFormat& format, const char* key) {
  const auto it = format.parameters.find(key);
  return it == format.parameters.end() ? nullptr : &it->second;
}

}  // namespace

bool IsAacSampleRate(int hz) { return hz == 16000 || hz == 32000 || hz == 44100 || hz == 48000; }

bool IsAacHbrFormat(const webrtc::SdpAudioFormat& format) {
  if (!absl::EqualsIgnoreCase(format.name, kAacPayloadName)) return false;
  const std::string* mode = Parameter(format, kModeKey);
  const std::string* sizeLength = Parameter(format, kSizeLengthKey);
  const std::string* indexLength = Parameter(format, kIndexLengthKey);
  return mode != nullptr && absl::EqualsIgnoreCase(*mode, kModeHbr) && sizeLength != nullptr &&
         *sizeLength == "13" && indexLength != nullptr && *indexLength == "3";
}

webrtc::SdpAudioFormat AacSdpFormat(bool withConfig) {
  webrtc::SdpAudioFormat format(kAacPayloadName, kAacClockRate, kAacChannels,
                                {{kProfileLevelKey, "1"},
                                 {kModeKey, kModeHbr},
                                 {kSizeLengthKey, "13"},
                                 {kIndexLengthKey, "3"},
                                 {kIndexDeltaLengthKey, "3"}});
  if (withConfig) format.parameters[kConfigKey] = kAdvertisedConfig;
  return format;
}

webrtc::AudioCodecInfo AacCodecInfo(int bitrate) {
  webrtc::AudioCodecInfo info(kAacClockRate, kAacChannels, bitrate, kAacMinBitrate, kAacMaxBitrate);
  info.allow_comfort_noise = false;
  info.supports_network_adaption = false;
  return info;
}

bool AudioEncoderAac::Config::IsOk() const {
  return IsAacSampleRate(sampleRateHz) && (channels == 1 || channels == 2) &&
         bitrateBps >= kAacMinBitrate && bitrateBps <= kAacMaxBitrate;
}

absl::optional<AudioEncoderAac::Config> AudioEncoderAac::SdpToConfig(
    const webrtc::SdpAudioFormat& format) {
  if (!IsAacHbrFormat(format)) return absl::nullopt;
  Config config;
  config.sampleRateHz = format.clockrate_hz;
  config.channels = static_cast<int>(format.num_channels);
  if (const std::string* bitrate = Parameter(format, kBitrateKey)) {
    const absl::optional<int> value = rtc::StringToNumber<int>(*bitrate);
    if (value && *value > 0) config.bitrateBps = *value;
  }
  // A bitrate out of range refuses the format rather than being clamped.
  if (!config.IsOk()) return absl::nullopt;
  return config;
}

void AudioEncoderAac::AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs) {
  specs->push_back({AacSdpFormat(true), AacCodecInfo(kAacDefaultBitrate)});
}

webrtc::AudioCodecInfo AudioEncoderAac::QueryAudioEncoder(const Config& config) {
  webrtc::AudioCodecInfo info = AacCodecInfo(config.bitrateBps);
  info.sample_rate_hz = config.sampleRateHz;
  info.num_channels = static_cast<size_t>(config.channels);
  return info;
}

std::unique_ptr<webrtc::AudioEncoder> AudioEncoderAac::MakeAudioEncoder(
    const Config& config, int payloadType, absl::optional<webrtc::AudioCodecPairId>,
    const webrtc::FieldTrialsView*) {
  if (!config.IsOk()) return nullptr;
  return AudioEncoderAacImpl::Create(config, payloadType);
}

std::unique_ptr<AudioEncoderAacImpl> AudioEncoderAacImpl::Create(const AudioEncoderAac::Config& config,
                                                                 int payloadType) {
  auto encoder = CreateAacEncoder();
  if (!config.IsOk() || !encoder->open(config.sampleRateHz, config.channels, config.bitrateBps)) {
    RTC_LOG(LS_ERROR) << "Failed to open AAC encoder: " << config.sampleRateHz << " Hz, "
                      << config.channels << " channels, " << config.bitrateBps << " bps";
    return nullptr;
  }
  return std::unique_ptr<AudioEncoderAacImpl>(
      new AudioEncoderAacImpl(config, payloadType, std::move(encoder)));
}

AudioEncoderAacImpl::AudioEncoderAacImpl(const AudioEncoderAac::Config& config, int payloadType,
                                         std::unique_ptr<IAacEncoder> encoder)
    : config_(config), payloadType_(payloadType), encoder_(std::move(encoder)) {
  pending_.reserve(static_cast<size_t>(config_.channels) * kAacFrameSamples * 2);
}

void AudioEncoderAacImpl::Reset() {
  pending_.clear();
  clockSet_ = false;
  auto fresh = CreateAacEncoder();
  if (fresh->open(config_.sampleRateHz, config_.channels, config_.bitrateBps)) {
    encoder_ = std::move(fresh);
  } else {
    RTC_LOG(LS_ERROR) << "Failed to reopen AAC encoder; audio stops";
    encoder_.reset();
  }
}

absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> AudioEncoderAacImpl::GetFrameLengthRange()
    const {
  const auto length = webrtc::TimeDelta::Millis(kFrameLengthMs);
  return std::make_pair(length, length);
}

std::vector<uint8_t> AudioEncoderAacImpl::audioSpecificConfig() const {
  return encoder_ ? encoder_->audioSpecificConfig() : std::vector<uint8_t>();
}

webrtc::AudioEncoder::EncodedInfo AudioEncoderAacImpl::EncodeImpl(uint32_t rtpTimestamp,
                                                                  rtc::ArrayView<const int16_t> audio,
                                                                  rtc::Buffer* encoded) {
  EncodedInfo info;
  if (!encoder_) return info;
  if (!clockSet_) {
    clockSet_ = true;
    firstTimestamp_ = rtpTimestamp;
  }
  pending_.insert(pending_.end(), audio.begin(), audio.end());
  const size_t block = static_cast<size_t>(config_.channels) * kAacFrameSamples;
  units_.clear();
  while (pending_.size() >= block) {
    const bool ok = encoder_->encodeFrame(pending_.data(), &units_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(block));
    if (!ok) {
      RTC_LOG(LS_ERROR) << "AAC encoding failed; input dropped";
      pending_.clear();
      return info;
    }
  }
  if (units_.empty()) return info;

  payloadUnits_.clear();
  for (AacAccessUnit& unit : units_) payloadUnits_.push_back(std::move(unit.bytes));
  payload_.clear();
  if (!WriteAacRtpPayload(payloadUnits_, &payload_)) {
    RTC_LOG(LS_ERROR) << "AAC access unit does not fit the payload format; dropped";
    return info;
  }
  encoded->AppendData(payload_.data(), payload_.size());
  info.encoded_bytes = payload_.size();
  info.encoded_timestamp = firstTimestamp_ + static_cast<uint32_t>(units_.front().firstSample);
  info.payload_type = payloadType_;
  info.send_even_if_empty = false;
  info.speech = true;
  info.encoder_type = CodecType::kOther;
  return info;
}

}  // namespace orvan::internal
