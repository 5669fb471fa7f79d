#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "rtc_base/logging.h"
#include "streaming/live_push/codec_records.h"
#include "streaming/live_push/push_audio_encoder.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "AacPushEncoder";
constexpr int kAacFrameSamples = 1024;

class AacPushEncoder : public IPushAudioEncoder {
 public:
  ~AacPushEncoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  bool initialize(int sampleRate, int channels, int bitrate) override {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr || channels < 1 || channels > 2 || sampleRate < 8000) return false;
    context_ = avcodec_alloc_context3(codec);
    context_->sample_rate = sampleRate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context_->ch_layout, channels);
    context_->bit_rate = bitrate;
    context_->time_base = AVRational{1, sampleRate};
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(context_, codec, nullptr);
    if (ret < 0) {
      RTC_LOG(LS_ERROR) << kTag << ": cannot open the aac encoder (" << ret << ")";
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->nb_samples = kAacFrameSamples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    rate_ = sampleRate;
    channels_ = channels;
    if (context_->extradata_size > 0) {
      config_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    } else {
      config_ = GenerateAudioSpecificConfig(sampleRate, channels);
    }
    return true;
  }

  bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) override {
    if (context_ == nullptr || pcm.channels != channels_ || pcm.sampleRate != rate_) return false;
    if (pending_.empty() && !clockSet_) {
      clockSet_ = true;
      firstPtsNs_ = pcm.timestampNs;
    }
    pending_.insert(pending_.end(), pcm.samples, pcm.samples + size_t(pcm.frames) * channels_);
    while (pending_.size() >= size_t(kAacFrameSamples) * channels_) {
      if (av_frame_make_writable(frame_) < 0) return false;
      for (int c = 0; c < channels_; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->data[c]);
        for (int i = 0; i < kAacFrameSamples; ++i) plane[i] = pending_[size_t(i) * channels_ + c] / 32768.0f;
      }
      pending_.erase(pending_.begin(), pending_.begin() + kAacFrameSamples * channels_);
      frame_->pts = samplesIn_;
      samplesIn_ += kAacFrameSamples;
      if (avcodec_send_frame(context_, frame_) < 0) return false;
      drain(out);
    }
    return true;
  }

  AudioCodecType codec() const override { return AudioCodecType::AAC; }
  int samplesPerFrame() const override { return kAacFrameSamples; }

 private:
  void drain(std::vector<EncodedAudioFrame>* out) {
    while (avcodec_receive_packet(context_, packet_) == 0) {
      EncodedAudioFrame frame;
      frame.data.assign(packet_->data, packet_->data + packet_->size);
      const int64_t samples = packet_->pts < 0 ? 0 : packet_->pts;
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
      out->push_back(std::move(frame));
      av_packet_unref(packet_);
    }
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<uint8_t> config_;
  bool configSent_ = false;
  std::deque<int16_t> pending_;
  bool clockSet_ = false;
  int64_t firstPtsNs_ = 0;
  int64_t samplesIn_ = 0;
};

}  // namespace

std::unique_ptr<IPushAudioEncoder> CreateAacPushEncoder() { return std::make_unique<AacPushEncoder>(); }

}  // namespace orvan::internal
