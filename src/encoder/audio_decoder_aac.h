// AAC-LC as a libwebrtc audio decoder for MPEG4-GENERIC RTP payloads in
// AAC-hbr mode, decoded by the platform's AAC decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "api/audio_codecs/audio_codec_pair_id.h"
#include "api/audio_codecs/audio_decoder.h"
#include "api/audio_codecs/audio_format.h"
#include "encoder/aac_rtp_payload.h"
#include "platform/aac_codec.h"

namespace webrtc {
class FieldTrialsView;
}

namespace orvan::internal {

// The decoder side of the template factory (libwebrtc's decoder traits).
struct AudioDecoderAac {
  struct Config {
    int sampleRateHz = 48000;
    int channels = 2;
    // The format's "config": the AudioSpecificConfig in hexadecimal.
    std::string audioSpecificConfigHex;
  };

  static absl::optional<Config> SdpToConfig(const webrtc::SdpAudioFormat& format);
  static void AppendSupportedDecoders(std::vector<webrtc::AudioCodecSpec>* specs);
  static std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const Config& config, absl::optional<webrtc::AudioCodecPairId> codecPairId = absl::nullopt,
      const webrtc::FieldTrialsView* fieldTrials = nullptr);
};

// The bytes of an even-length text of hexadecimal digits; empty for any
// other text.
std::vector<uint8_t> ParseHexBytes(const std::string& text);

// Called on libwebrtc's audio receive path (NetEq), one caller at a time.
class AudioDecoderAacImpl : public webrtc::AudioDecoder {
 public:
  // Null when the platform decoder cannot open.
  static std::unique_ptr<AudioDecoderAacImpl> Create(const AudioDecoderAac::Config& config);

  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp) override;
  void Reset() override;
  int PacketDuration(const uint8_t* encoded, size_t encodedLen) const override;
  int SampleRateHz() const override { return sampleRateHz_; }
  size_t Channels() const override { return static_cast<size_t>(channels_); }

  // Decodes one access unit into `out`; the samples written, or -1.
  int decodeUnit(const uint8_t* unit, size_t size, rtc::ArrayView<int16_t> out);

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encodedLen, int sampleRateHz, int16_t* decoded,
                     SpeechType* speechType) override;

 private:
  AudioDecoderAacImpl(int sampleRateHz, int channels, std::unique_ptr<IAacDecoder> decoder);

  const int sampleRateHz_;
  const int channels_;
  std::unique_ptr<IAacDecoder> decoder_;
  AacRtpDepacketizer depacketizer_;
  std::vector<AacRtpDepacketizer::Unit> units_;
};

}  // namespace orvan::internal
