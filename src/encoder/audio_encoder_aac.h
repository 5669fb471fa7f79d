// AAC-LC as a libwebrtc audio encoder for RTP: MPEG4-GENERIC in AAC-hbr
// mode, one access unit (1024 samples) per payload, encoded by the
// platform's AAC encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/types/optional.h"
#include "api/audio_codecs/audio_codec_pair_id.h"
#include "api/audio_codecs/audio_encoder.h"
#include "api/audio_codecs/audio_format.h"
#include "platform/aac_codec.h"

namespace webrtc {
class FieldTrialsView;
}

namespace orvan::internal {

// The payload format's name (compared without regard to case), clock rate,
// channels and fmtp values both ends use.
inline constexpr char kAacPayloadName[] = "MPEG4-GENERIC";
inline constexpr int kAacClockRate = 48000;
inline constexpr int kAacChannels = 2;
inline constexpr int kAacDefaultBitrate = 128000;
inline constexpr int kAacMinBitrate = 16000;
inline constexpr int kAacMaxBitrate = 320000;

// True when `format` is MPEG4-GENERIC in AAC-hbr mode with sizelength 13 and
// indexlength 3, the only layout the payload reader knows.
bool IsAacHbrFormat(const webrtc::SdpAudioFormat& format);
// The advertised format; `withConfig` adds the AudioSpecificConfig of
// AAC-LC at 48 kHz in stereo.
webrtc::SdpAudioFormat AacSdpFormat(bool withConfig);
// The codec information both advertised entries carry.
webrtc::AudioCodecInfo AacCodecInfo(int bitrate);
bool IsAacSampleRate(int hz);

// The encoder side of the template factory (libwebrtc's encoder traits).
struct AudioEncoderAac {
  struct Config {
    int sampleRateHz = kAacClockRate;
    int channels = kAacChannels;
    int bitrateBps = kAacDefaultBitrate;
    bool IsOk() const;
  };

  static absl::optional<Config> SdpToConfig(const webrtc::SdpAudioFormat& format);
  static void AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs);
  static webrtc::AudioCodecInfo QueryAudioEncoder(const Config& config);
  static std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      const Config& config, int payloadType,
      absl::optional<webrtc::AudioCodecPairId> codecPairId = absl::nullopt,
      const webrtc::FieldTrialsView* fieldTrials = nullptr);
};

// Encodes 10 ms calls into access units; a call that completes one returns
// its payload stamped with the RTP timestamp of the unit's first sample.
// Called on libwebrtc's audio encoder queue.
class AudioEncoderAacImpl : public webrtc::AudioEncoder {
 public:
  // Null when the platform encoder cannot open `config`.
  static std::unique_ptr<AudioEncoderAacImpl> Create(const AudioEncoderAac::Config& config,
                                                     int payloadType);

  int SampleRateHz() const override { return config_.sampleRateHz; }
  size_t NumChannels() const override { return static_cast<size_t>(config_.channels); }
  size_t Num10MsFramesInNextPacket() const override { return kFramesPerPacket; }
  size_t Max10MsFramesInAPacket() const override { return kFramesPerPacket; }
  int GetTargetBitrate() const override { return config_.bitrateBps; }
  void Reset() override;
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override;

  // The AudioSpecificConfig of the running encoder.
  std::vector<uint8_t> audioSpecificConfig() const;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtpTimestamp, rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  // An access unit spans a little over two 10 ms calls; libwebrtc is told
  // three, the most one packet can wait for.
  static constexpr size_t kFramesPerPacket = 3;

  AudioEncoderAacImpl(const AudioEncoderAac::Config& config, int payloadType,
                      std::unique_ptr<IAacEncoder> encoder);

  const AudioEncoderAac::Config config_;
  const int payloadType_;
  std::unique_ptr<IAacEncoder> encoder_;
  std::vector<int16_t> pending_;
  // RTP timestamp of the encoder's sample 0, set by the first call after a reset.
  bool clockSet_ = false;
  uint32_t firstTimestamp_ = 0;
  std::vector<AacAccessUnit> units_;
  std::vector<std::vector<uint8_t>> payloadUnits_;
  std::vector<uint8_t> payload_;
};

}  // namespace orvan::internal
