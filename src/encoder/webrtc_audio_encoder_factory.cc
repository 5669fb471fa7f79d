#include "encoder/webrtc_audio_encoder_factory.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/make_ref_counted.h"
#include "encoder/aac_rtp_payload.h"
#include "rtc_base/logging.h"

namespace orvan {
namespace internal {
namespace {

constexpr char kTag[] = "WebRTCAudioEncoderFactory";
constexpr char kAacName[] = "mpeg4-generic";
constexpr int kAacClockRate = 48000;
constexpr int kAacChannels = 2;
constexpr int kAacSpecBitrate = 64000;
constexpr int kAacDefaultBitrate = 128000;
constexpr int kAacMinBitrate = 32000;
constexpr int kAacMaxBitrate = 256000;
constexpr size_t kAacBlockFrames = 1024;
constexpr int64_t kNsPerSecond = 1000000000;

webrtc::AudioCodecSpec AacSpec() {
  webrtc::SdpAudioFormat format(kAacName, kAacClockRate, kAacChannels,
                                {{"streamtype", "5"},
                                 {"profile-level-id", "1"},
                                 {"mode", "AAC-hbr"},
                                 {"sizelength", "13"},
                                 {"indexlength", "3"},
                                 {"indexdeltalength", "3"}});
  webrtc::AudioCodecInfo info(kAacClockRate, kAacChannels, kAacSpecBitrate, kAacMinBitrate, kAacMaxBitrate);
  return {std::move(format), info};
}

// The "bitrate" parameter as a decimal number; 128000 when absent or not one.
int AacBitrateOf(const webrtc::SdpAudioFormat& format) {
  const auto found = format.parameters.find("bitrate");
  if (found == format.parameters.end()) return kAacDefaultBitrate;
  int value = 0;
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return kAacDefaultBitrate;
  return value;
}

class WebRTCAudioEncoderFactoryImpl : public webrtc::AudioEncoderFactory {
 public:
  WebRTCAudioEncoderFactoryImpl()
      : builtin_(webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722,
                                                   webrtc::AudioEncoderG711>()) {
    RTC_LOG(LS_INFO) << kTag << ": Created with AAC + Opus support";
  }

  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override {
    std::vector<webrtc::AudioCodecSpec> specs = builtin_->GetSupportedEncoders();
    specs.push_back(AacSpec());
    RTC_LOG(LS_INFO) << kTag << ": GetSupportedEncoders returned " << specs.size() << " codecs";
    return specs;
  }

  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    if (IsAacFormatName(format.name)) {
      return webrtc::AudioCodecInfo(format.clockrate_hz, format.num_channels, kAacDefaultBitrate, kAacMinBitrate,
                                    kAacMaxBitrate);
    }
    return builtin_->QueryAudioEncoder(format);
  }

  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int payloadType, const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> codecPairId) override {
    RTC_LOG(LS_INFO) << kTag << ": Create encoder for format: " << format.name << " " << format.clockrate_hz
                     << "Hz " << format.num_channels << "ch";
    if (!IsAacFormatName(format.name)) return builtin_->MakeAudioEncoder(payloadType, format, codecPairId);
    auto encoder = std::make_unique<AACWebRTCAudioEncoder>(format.clockrate_hz, static_cast<int>(format.num_channels),
                                                           AacBitrateOf(format));
    RTC_LOG(LS_INFO) << kTag << ": Created AAC encoder";
    return encoder;
  }

 private:
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> builtin_;
};

}  // namespace

bool IsAacFormatName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "aac" || lower == "mp4a-latm" || lower == kAacName;
}

AACWebRTCAudioEncoder::AACWebRTCAudioEncoder(int sampleRate, int channels, int bitrate)
    : sampleRate_(sampleRate), channels_(channels), bitrate_(bitrate) {
  RTC_LOG(LS_INFO) << kTag << ": Creating AAC encoder - " << sampleRate << "Hz, " << channels << "ch, " << bitrate
                   << "bps";
  AudioEncoderConfig config;
  config.sampleRate = sampleRate;
  config.channels = channels;
  config.bitrate = bitrate;
  config.codec = AudioCodecType::AAC;
  encoder_ = AudioEncoderFactory::create(config);
  if (!encoder_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create AAC encoder";
    return;
  }
  // Runs inside encoder_->encode, under mutex_ held by EncodeImpl.
  encoder_->setEncodedFrameCallback([this](const EncodedAudioFrame& frame) { packet_ = frame.data; });
  if (encoder_->initialize(config) == 0) {
    initialized_ = true;
    RTC_LOG(LS_INFO) << kTag << ": AAC encoder initialized successfully";
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize AAC encoder";
  }
}

AACWebRTCAudioEncoder::~AACWebRTCAudioEncoder() {
  if (encoder_) encoder_->release();
}

absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> AACWebRTCAudioEncoder::GetFrameLengthRange() const {
  return std::make_pair(webrtc::TimeDelta::Millis(20), webrtc::TimeDelta::Millis(60));
}

void AACWebRTCAudioEncoder::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
  packet_.clear();
  firstSampleTimestamp_ = 0;
  firstSampleValid_ = false;
  packetTimestamp_ = 0;
  if (encoder_) encoder_->flush();
  packet_.clear();  // the flush's last unit belongs to the stream that ended
}

webrtc::AudioEncoder::EncodedInfo AACWebRTCAudioEncoder::EncodeImpl(uint32_t rtpTimestamp,
                                                                     rtc::ArrayView<const int16_t> audio,
                                                                     rtc::Buffer* encoded) {
  EncodedInfo info;
  info.encoded_timestamp = rtpTimestamp;
  info.payload_type = kPayloadType;
  if (!initialized_ || !encoder_) return info;
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty() || !firstSampleValid_) {
    firstSampleTimestamp_ = rtpTimestamp;
    firstSampleValid_ = true;
  }
  pending_.insert(pending_.end(), audio.begin(), audio.end());
  const size_t block = kAacBlockFrames * static_cast<size_t>(channels_);
  size_t consumed = 0;
  bool first = true;
  while (pending_.size() - consumed >= block) {
    if (first) {
      packetTimestamp_ = firstSampleTimestamp_;
      first = false;
    }
    encoder_->encode(pending_.data() + consumed, static_cast<int>(kAacBlockFrames), channels_, sampleRate_,
                     static_cast<int64_t>(firstSampleTimestamp_) * kNsPerSecond / sampleRate_);
    firstSampleTimestamp_ += static_cast<uint32_t>(kAacBlockFrames);
    consumed += block;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  if (packet_.empty()) return info;
  std::vector<uint8_t> payload;
  if (WriteAacRtpPayload({packet_}, &payload)) {
    encoded->AppendData(payload.data(), payload.size());
    info.encoded_bytes = payload.size();
    info.encoded_timestamp = packetTimestamp_;
    info.speech = true;
  }
  packet_.clear();
  return info;
}

}  // namespace internal

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateWebRTCAudioEncoderFactory() {
  return rtc::make_ref_counted<internal::WebRTCAudioEncoderFactoryImpl>();
}

}  // namespace orvan
