#include "streaming/live_push/push_audio_encoder.h"

namespace orvan::internal {
namespace {

class PushAudioEncoder : public IPushAudioEncoder {
 public:
  explicit PushAudioEncoder(AudioCodecType codec) : codec_(codec) {}

  bool initialize(int sampleRate, int channels, int bitrate) override {
    AudioEncoderConfig config;
    config.codec = codec_;
    config.sampleRate = sampleRate;
    config.channels = channels;
    config.bitrate = bitrate;
    encoder_ = AudioEncoderFactory::create(config);
    if (!encoder_) return false;
    encoder_->setEncodedFrameCallback([this](const EncodedAudioFrame& frame) {
      if (out_ != nullptr) out_->push_back(frame);
    });
    return encoder_->initialize(config) == 0;
  }

  bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) override {
    if (!encoder_) return false;
    out_ = out;
    const int result = encoder_->encode(pcm.samples, pcm.frames, pcm.channels, pcm.sampleRate, pcm.timestampNs);
    out_ = nullptr;
    return result == 0;
  }

  AudioCodecType codec() const override { return codec_; }
  int samplesPerFrame() const override { return codec_ == AudioCodecType::Opus ? 960 : 1024; }

 private:
  const AudioCodecType codec_;
  std::unique_ptr<IAudioEncoder> encoder_;
  std::vector<EncodedAudioFrame>* out_ = nullptr;  // set during encode() only
};

}  // namespace

std::unique_ptr<IPushAudioEncoder> CreateAacPushEncoder() {
  return std::make_unique<PushAudioEncoder>(AudioCodecType::AAC);
}

std::unique_ptr<IPushAudioEncoder> CreateOpusPushEncoder() {
  return std::make_unique<PushAudioEncoder>(AudioCodecType::Opus);
}

}  // namespace orvan::internal
