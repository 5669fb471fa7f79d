#include "encoder/aac_audio_codec_factories.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "api/make_ref_counted.h"
#include "encoder/audio_decoder_aac.h"
#include "encoder/audio_encoder_aac.h"

namespace orvan::internal {
namespace {

constexpr char kOpusName[] = "opus";

// `specs` with `aac` placed as asked.
std::vector<webrtc::AudioCodecSpec> Placed(std::vector<webrtc::AudioCodecSpec> specs,
                                           webrtc::AudioCodecSpec aac, AacPlacement placement) {
  auto at = specs.begin();
  if (placement == AacPlacement::kAfterOpus) {
    const auto lastOpus = std::find_if(specs.rbegin(), specs.rend(), [](const webrtc::AudioCodecSpec& spec) {
      return absl::EqualsIgnoreCase(spec.format.name, kOpusName);
    });
    if (lastOpus != specs.rend()) at = lastOpus.base();
  }
  specs.insert(at, std::move(aac));
  return specs;
}

class AacEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  AacEncoderFactory(rtc::scoped_refptr<webrtc::AudioEncoderFactory> inner, AacPlacement placement)
      : inner_(std::move(inner)), placement_(placement) {}

  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override {
    std::vector<webrtc::AudioCodecSpec> aac;
    AudioEncoderAac::AppendSupportedEncoders(&aac);
    return Placed(inner_->GetSupportedEncoders(), std::move(aac.front()), placement_);
  }

  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    if (const auto config = AudioEncoderAac::SdpToConfig(format)) {
      return AudioEncoderAac::QueryAudioEncoder(*config);
    }
    if (IsAacHbrFormat(format)) return absl::nullopt;  // AAC, but not one we can encode
    return inner_->QueryAudioEncoder(format);
  }

  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int payloadType, const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> codecPairId) override {
    if (const auto config = AudioEncoderAac::SdpToConfig(format)) {
      return AudioEncoderAac::MakeAudioEncoder(*config, payloadType, codecPairId);
    }
    if (IsAacHbrFormat(format)) return nullptr;
    return inner_->MakeAudioEncoder(payloadType, format, codecPairId);
  }

 private:
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> inner_;
  const AacPlacement placement_;
};

class AacDecoderFactory : public webrtc::AudioDecoderFactory {
 public:
  AacDecoderFactory(rtc::scoped_refptr<webrtc::AudioDecoderFactory> inner, AacPlacement placement)
      : inner_(std::move(inner)), placement_(placement) {}

  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override {
    std::vector<webrtc::AudioCodecSpec> aac;
    AudioDecoderAac::AppendSupportedDecoders(&aac);
    return Placed(inner_->GetSupportedDecoders(), std::move(aac.front()), placement_);
  }

  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    if (AudioDecoderAac::SdpToConfig(format)) return true;
    if (IsAacHbrFormat(format)) return false;
    return inner_->IsSupportedDecoder(format);
  }

  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format, absl::optional<webrtc::AudioCodecPairId> codecPairId) override {
    if (const auto config = AudioDecoderAac::SdpToConfig(format)) {
      return AudioDecoderAac::MakeAudioDecoder(*config, codecPairId);
    }
    if (IsAacHbrFormat(format)) return nullptr;
    return inner_->MakeAudioDecoder(format, codecPairId);
  }

 private:
  const rtc::scoped_refptr<webrtc::AudioDecoderFactory> inner_;
  const AacPlacement placement_;
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioEncoderFactory> WithAacEncoder(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> inner, AacPlacement placement) {
  return rtc::make_ref_counted<AacEncoderFactory>(std::move(inner), placement);
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> WithAacDecoder(
    rtc::scoped_refptr<webrtc::AudioDecoderFactory> inner, AacPlacement placement) {
  return rtc::make_ref_counted<AacDecoderFactory>(std::move(inner), placement);
}

}  // namespace orvan::internal
