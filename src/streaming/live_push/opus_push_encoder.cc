#include <opus/opus.h>

#include <deque>

#include "rtc_base/logging.h"
#include "streaming/live_push/codec_records.h"
#include "streaming/live_push/push_audio_encoder.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "OpusPushEncoder";
constexpr int kOpusRate = 48000;
constexpr int kOpusFrameSamples = 960;  // 20 ms
constexpr int kMaxPacketBytes = 4000;

class OpusPushEncoder : public IPushAudioEncoder {
 public:
  ~OpusPushEncoder() override {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  }

  bool initialize(int sampleRate, int channels, int bitrate) override {
    if (sampleRate != kOpusRate || channels < 1 || channels > 2) return false;
    int error = 0;
    encoder_ = opus_encoder_create(kOpusRate, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder_ == nullptr) {
      RTC_LOG(LS_ERROR) << kTag << ": cannot create the encoder: " << opus_strerror(error);
      encoder_ = nullptr;
      return false;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
    channels_ = channels;
    head_ = BuildOpusHead(channels, kOpusRate, lookahead);
    return true;
  }

  bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) override {
    if (encoder_ == nullptr || pcm.channels != channels_ || pcm.sampleRate != kOpusRate) return false;
    if (!clockSet_) {
      clockSet_ = true;
      firstPtsNs_ = pcm.timestampNs;
    }
    pending_.insert(pending_.end(), pcm.samples, pcm.samples + size_t(pcm.frames) * channels_);
    std::vector<int16_t> block(size_t(kOpusFrameSamples) * channels_);
    unsigned char packet[kMaxPacketBytes];
    while (pending_.size() >= block.size()) {
      std::copy(pending_.begin(), pending_.begin() + block.size(), block.begin());
      pending_.erase(pending_.begin(), pending_.begin() + block.size());
      opus_int32 size = opus_encode(encoder_, block.data(), kOpusFrameSamples, packet, kMaxPacketBytes);
      if (size < 0) {
        RTC_LOG(LS_ERROR) << kTag << ": encode failed: " << opus_strerror(size);
        return false;
      }
      EncodedAudioFrame frame;
      frame.data.assign(packet, packet + size);
      frame.ptsNs = firstPtsNs_ + samplesOut_ * 1000000000 / kOpusRate;
      frame.dtsNs = frame.ptsNs;
      frame.durationNs = int64_t{kOpusFrameSamples} * 1000000000 / kOpusRate;
      frame.codec = AudioCodecType::Opus;
      frame.sampleRate = kOpusRate;
      frame.channels = channels_;
      frame.samplesPerChannel = kOpusFrameSamples;
      if (!headSent_) {
        frame.codecConfig = head_;
        headSent_ = true;
      }
      samplesOut_ += kOpusFrameSamples;
      out->push_back(std::move(frame));
    }
    return true;
  }

  AudioCodecType codec() const override { return AudioCodecType::Opus; }
  int samplesPerFrame() const override { return kOpusFrameSamples; }

 private:
  OpusEncoder* encoder_ = nullptr;
  int channels_ = 0;
  std::vector<uint8_t> head_;
  bool headSent_ = false;
  std::deque<int16_t> pending_;
  bool clockSet_ = false;
  int64_t firstPtsNs_ = 0;
  int64_t samplesOut_ = 0;
};

}  // namespace

std::unique_ptr<IPushAudioEncoder> CreateOpusPushEncoder() { return std::make_unique<OpusPushEncoder>(); }

}  // namespace orvan::internal
