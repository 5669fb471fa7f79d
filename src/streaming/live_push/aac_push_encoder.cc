#include <deque>

#include "platform/aac_codec.h"
#include "rtc_base/logging.h"
#include "streaming/live_push/push_audio_encoder.h"

namespace orvan::internal {
namespace {

// Frames stamped on the input's clock from the platform AAC encoder.
class AacPushEncoder : public IPushAudioEncoder {
 public:
  bool initialize(int sampleRate, int channels, int bitrate) override {
    encoder_ = CreateAacEncoder();
    if (!encoder_->open(sampleRate, channels, bitrate)) {
      encoder_.reset();
      return false;
    }
    rate_ = sampleRate;
    channels_ = channels;
    config_ = encoder_->audioSpecificConfig();
    block_.resize(size_t(kAacFrameSamples) * channels_);
    return true;
  }

  bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) override {
    if (!encoder_ || pcm.channels != channels_ || pcm.sampleRate != rate_) return false;
    if (pending_.empty() && !clockSet_) {
      clockSet_ = true;
      firstPtsNs_ = pcm.timestampNs;
    }
    pending_.insert(pending_.end(), pcm.samples, pcm.samples + size_t(pcm.frames) * channels_);
    std::vector<AacAccessUnit> units;
    while (pending_.size() >= block_.size()) {
      std::copy(pending_.begin(), pending_.begin() + block_.size(), block_.begin());
      pending_.erase(pending_.begin(), pending_.begin() + block_.size());
      units.clear();
      if (!encoder_->encodeFrame(block_.data(), &units)) return false;
      for (AacAccessUnit& unit : units) out->push_back(toFrame(unit));
    }
    return true;
  }

  AudioCodecType codec() const override { return AudioCodecType::AAC; }
  int samplesPerFrame() const override { return kAacFrameSamples; }

 private:
  EncodedAudioFrame toFrame(AacAccessUnit& unit) {
    EncodedAudioFrame frame;
    frame.data = std::move(unit.bytes);
    const int64_t samples = unit.firstSample < 0 ? 0 : unit.firstSample;
    frame.ptsNs = firstPtsNs_ + samples * 1000000000 / rate_;
    frame.dtsNs = frame.ptsNs;
    frame.durationNs = int64_t{kAacFrameSamples} * 1000000000 / rate_;
    frame.codec = AudioCodecType::AAC;
    frame.sampleRate = rate_;
    frame.channels = channels_;
    frame.samplesPerChannel = kAacFrameSamples;
    if (!configSent_) {
      frame.codecConfig = config_;
      configSent_ = true;
    }
    return frame;
  }

  std::unique_ptr<IAacEncoder> encoder_;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<uint8_t> config_;
  bool configSent_ = false;
  std::deque<int16_t> pending_;
  std::vector<int16_t> block_;
  bool clockSet_ = false;
  int64_t firstPtsNs_ = 0;
};

}  // namespace

std::unique_ptr<IPushAudioEncoder> CreateAacPushEncoder() { return std::make_unique<AacPushEncoder>(); }

}  // namespace orvan::internal
