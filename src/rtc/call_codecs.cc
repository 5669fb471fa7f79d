#include "rtc/call_codecs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "platform/codec_threads.h"

namespace orvan::internal {
namespace {

// Formats of `offered` named in `names` (in that order) that `other` also has.
std::vector<webrtc::SdpVideoFormat> CommonFormats(
    const std::vector<std::string>& names, const std::vector<webrtc::SdpVideoFormat>& offered,
    const std::vector<webrtc::SdpVideoFormat>& other) {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const std::string& name : names) {
    for (const webrtc::SdpVideoFormat& format : offered) {
      if (format.name == name && format.IsCodecInList(other)) formats.push_back(format);
    }
  }
  return formats;
}

class UsableCoresVideoEncoder : public webrtc::VideoEncoder {
 public:
  explicit UsableCoresVideoEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* fec) override {
    inner_->SetFecControllerOverride(fec);
  }
  int32_t InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    Settings limited = settings;
    limited.number_of_cores = std::min(settings.number_of_cores, UsableCpuCount());
    return inner_->InitEncode(codec, limited);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return inner_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rttMs) override { inner_->OnRttUpdate(rttMs); }
  void OnLossNotification(const LossNotification& notification) override {
    inner_->OnLossNotification(notification);
  }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  const std::unique_ptr<webrtc::VideoEncoder> inner_;
};

class CallVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  CallVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner,
                          std::vector<webrtc::SdpVideoFormat> formats)
      : inner_(std::move(inner)), formats_(std::move(formats)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!format.IsCodecInList(formats_)) return nullptr;
    return LimitToUsableCores(inner_->CreateVideoEncoder(format));
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
  const std::vector<webrtc::SdpVideoFormat> formats_;
};

class CallVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  CallVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                          std::vector<webrtc::SdpVideoFormat> formats)
      : inner_(std::move(inner)), formats_(std::move(formats)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!format.IsCodecInList(formats_)) return nullptr;
    return inner_->CreateVideoDecoder(format);
  }

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
  const std::vector<webrtc::SdpVideoFormat> formats_;
};

// The decoder factory of a call, owned together with the encoder factory that
// asks it which formats it offers.
class SharedVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit SharedVideoDecoderFactory(std::shared_ptr<webrtc::VideoDecoderFactory> inner)
      : inner_(std::move(inner)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return inner_->GetSupportedFormats();
  }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 bool referenceScaling) const override {
    return inner_->QueryCodecSupport(format, referenceScaling);
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    return inner_->CreateVideoDecoder(format);
  }

 private:
  const std::shared_ptr<webrtc::VideoDecoderFactory> inner_;
};

class ReceivableVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  ReceivableVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner,
                                std::shared_ptr<webrtc::VideoDecoderFactory> decoders)
      : inner_(std::move(inner)), decoders_(std::move(decoders)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    const std::vector<webrtc::SdpVideoFormat> receivable = decoders_->GetSupportedFormats();
    std::vector<webrtc::SdpVideoFormat> formats = inner_->GetSupportedFormats();
    std::erase_if(formats, [&](const webrtc::SdpVideoFormat& format) {
      return !format.IsCodecInList(receivable);
    });
    return formats;
  }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    return inner_->QueryCodecSupport(format, std::move(scalabilityMode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    return inner_->CreateVideoEncoder(format);
  }
  std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override {
    return inner_->GetEncoderSelector();
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
  const std::shared_ptr<webrtc::VideoDecoderFactory> decoders_;
};

// Opus in 10 ms packets unless the far end asks for a packet time: each
// packet then waits for 10 ms of sound instead of libwebrtc's default 20, and
// the receiver's jitter buffer, which keeps at least one packet, holds less.
struct ConversationalOpus {
  using Config = webrtc::AudioEncoderOpusConfig;

  static absl::optional<Config> SdpToConfig(const webrtc::SdpAudioFormat& format) {
    absl::optional<Config> config = webrtc::AudioEncoderOpus::SdpToConfig(format);
    if (config && format.parameters.count(kPacketTimeParameter) == 0) {
      config->frame_size_ms = kConversationalFrameMs;
    }
    return config;
  }
  static void AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs) {
    webrtc::AudioEncoderOpus::AppendSupportedEncoders(specs);
  }
  static webrtc::AudioCodecInfo QueryAudioEncoder(const Config& config) {
    return webrtc::AudioEncoderOpus::QueryAudioEncoder(config);
  }
  static std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      const Config& config, int payloadType,
      absl::optional<webrtc::AudioCodecPairId> codecPairId = absl::nullopt,
      const webrtc::FieldTrialsView* fieldTrials = nullptr) {
    return webrtc::AudioEncoderOpus::MakeAudioEncoder(config, payloadType, codecPairId,
                                                      fieldTrials);
  }

  static constexpr int kConversationalFrameMs = 10;
  static constexpr const char* kPacketTimeParameter = "ptime";
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> LimitToUsableCores(std::unique_ptr<webrtc::VideoEncoder> encoder) {
  if (!encoder) return nullptr;
  return std::make_unique<UsableCoresVideoEncoder>(std::move(encoder));
}

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateCallAudioEncoderFactory() {
  return webrtc::CreateAudioEncoderFactory<ConversationalOpus, webrtc::AudioEncoderG722,
                                           webrtc::AudioEncoderG711>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateCallAudioDecoderFactory() {
  return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                           webrtc::AudioDecoderG711>();
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreateCallVideoEncoderFactory(
    const std::vector<std::string>& codecNames) {
  auto encoders = webrtc::CreateBuiltinVideoEncoderFactory();
  const auto decoderFormats = webrtc::CreateBuiltinVideoDecoderFactory()->GetSupportedFormats();
  auto formats = CommonFormats(codecNames, encoders->GetSupportedFormats(), decoderFormats);
  return std::make_unique<CallVideoEncoderFactory>(std::move(encoders), std::move(formats));
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreateCallVideoDecoderFactory(
    const std::vector<std::string>& codecNames) {
  auto decoders = webrtc::CreateBuiltinVideoDecoderFactory();
  const auto encoderFormats = webrtc::CreateBuiltinVideoEncoderFactory()->GetSupportedFormats();
  auto formats = CommonFormats(codecNames, decoders->GetSupportedFormats(), encoderFormats);
  return std::make_unique<CallVideoDecoderFactory>(std::move(decoders), std::move(formats));
}

CallVideoFactories SendOnlyReceivableFormats(std::unique_ptr<webrtc::VideoEncoderFactory> encoders,
                                             std::unique_ptr<webrtc::VideoDecoderFactory> decoders) {
  std::shared_ptr<webrtc::VideoDecoderFactory> shared = std::move(decoders);
  CallVideoFactories factories;
  factories.encoders = std::make_unique<ReceivableVideoEncoderFactory>(std::move(encoders), shared);
  factories.decoders = std::make_unique<SharedVideoDecoderFactory>(std::move(shared));
  return factories;
}

}  // namespace orvan::internal
