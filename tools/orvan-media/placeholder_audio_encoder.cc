#include "placeholder_audio_encoder.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "api/audio_codecs/audio_encoder.h"
#include "api/make_ref_counted.h"
#include "audio_relay.h"

namespace orvan::media {
namespace {

// One packet per 10 ms piece, which the slot's transformer fills with the
// forwarded frame the piece's number names.
constexpr int64_t kPacketMs = 10;
constexpr int kNominalBitrate = 32000;
// The packet of a piece without a label (not one of the slot's).
constexpr uint8_t kUnlabelled = 0;
class PlaceholderAudioEncoder : public webrtc::AudioEncoder {
 public:
  PlaceholderAudioEncoder(int payloadType, int sampleRate, size_t channels)
      : payloadType_(payloadType), sampleRate_(sampleRate), channels_(channels) {}

  int SampleRateHz() const override { return sampleRate_; }
  size_t NumChannels() const override { return channels_; }
  size_t Num10MsFramesInNextPacket() const override { return 1; }
  size_t Max10MsFramesInAPacket() const override { return 1; }
  int GetTargetBitrate() const override { return kNominalBitrate; }
  void Reset() override { started_ = false; }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
    return std::make_pair(webrtc::TimeDelta::Millis(kPacketMs), webrtc::TimeDelta::Millis(kPacketMs));
  }

 protected:
  EncodedInfo EncodeImpl(uint32_t rtpTimestamp, rtc::ArrayView<const int16_t> audio, rtc::Buffer* encoded) override {
    // Each packet starts where the payload of the one before ends.
    timestamp_ = started_ ? timestamp_ + lastTicks_ : rtpTimestamp;
    started_ = true;
    // What the piece's label tells; a piece without one lasts 10 ms, and
    // its one-byte packet is not sent (no frame is numbered by it).
    const auto label = ReadPieceLabel(audio, channels_);
    lastTicks_ = label ? label->ticks : static_cast<uint32_t>(audio.size() / channels_);
    uint8_t placeholder[kPlaceholderSize] = {kUnlabelled};
    const size_t size = label ? kPlaceholderSize : 1;
    if (label) WritePlaceholder(label->number, placeholder);
    encoded->AppendData(placeholder, size);
    EncodedInfo info;
    info.encoded_bytes = size;
    info.encoded_timestamp = timestamp_;
    info.payload_type = payloadType_;
    info.encoder_type = CodecType::kOpus;
    return info;
  }

 private:
  const int payloadType_;
  const int sampleRate_;
  const size_t channels_;
  bool started_ = false;
  uint32_t timestamp_ = 0;
  uint32_t lastTicks_ = 0;
};

class PlaceholderAudioEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  explicit PlaceholderAudioEncoderFactory(rtc::scoped_refptr<webrtc::AudioEncoderFactory> formats)
      : formats_(std::move(formats)) {}

  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return formats_->GetSupportedEncoders(); }
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    return formats_->QueryAudioEncoder(format);
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payloadType, const webrtc::SdpAudioFormat& format,
                                                         absl::optional<webrtc::AudioCodecPairId> pair) override {
    if (!absl::EqualsIgnoreCase(format.name, "opus")) return formats_->MakeAudioEncoder(payloadType, format, pair);
    const auto stereo = format.parameters.find("stereo");
    const size_t channels = stereo != format.parameters.end() && stereo->second == "1" ? 2 : 1;
    return std::make_unique<PlaceholderAudioEncoder>(payloadType, format.clockrate_hz, channels);
  }

 private:
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> formats_;
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreatePlaceholderAudioEncoderFactory(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> formats) {
  return rtc::make_ref_counted<PlaceholderAudioEncoderFactory>(std::move(formats));
}

}  // namespace orvan::media
