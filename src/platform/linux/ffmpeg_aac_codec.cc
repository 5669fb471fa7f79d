// AAC through FFmpeg's native encoder and decoder.
#include <algorithm>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "platform/aac_codec.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kEncoderTag[] = "AacEncoder";
constexpr char kDecoderTag[] = "AacDecoder";
constexpr float kS16Scale = 32768.0f;

int16_t ToS16(float sample) {
  const float scaled = sample * kS16Scale;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

class FfmpegAacEncoder : public IAacEncoder {
 public:
  ~FfmpegAacEncoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  bool open(int sampleRate, int channels, int bitrate) override {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr || context_ != nullptr || channels < 1 || channels > 2 || sampleRate < 8000 ||
        sampleRate > 96000) {
      return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) return false;
    context_->sample_rate = sampleRate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context_->ch_layout, channels);
    context_->bit_rate = bitrate;
    context_->time_base = AVRational{1, sampleRate};
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int ret = avcodec_open2(context_, codec, nullptr); ret < 0) {
      RTC_LOG(LS_ERROR) << kEncoderTag << ": cannot open the aac encoder (" << ret << ")";
      avcodec_free_context(&context_);
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) return false;
    frame_->nb_samples = kAacFrameSamples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    channels_ = channels;
    if (context_->extradata_size > 0) {
      config_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    } else {
      config_ = AacLcAudioSpecificConfig(sampleRate, channels);
    }
    return true;
  }

  bool encodeFrame(const int16_t* pcm, std::vector<AacAccessUnit>* out) override {
    if (context_ == nullptr || frame_ == nullptr || av_frame_make_writable(frame_) < 0) return false;
    for (int c = 0; c < channels_; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]);
      for (int i = 0; i < kAacFrameSamples; ++i) plane[i] = pcm[i * channels_ + c] / kS16Scale;
    }
    frame_->pts = samplesIn_;
    samplesIn_ += kAacFrameSamples;
    if (avcodec_send_frame(context_, frame_) < 0) return false;
    while (avcodec_receive_packet(context_, packet_) == 0) {
      AacAccessUnit unit;
      unit.bytes.assign(packet_->data, packet_->data + packet_->size);
      unit.firstSample = packet_->pts;
      out->push_back(std::move(unit));
      av_packet_unref(packet_);
    }
    return true;
  }

  std::vector<uint8_t> audioSpecificConfig() const override { return config_; }

  // The native encoder's rate loop reads the nominal rate at every frame.
  bool setBitrate(int bitrate) override {
    if (context_ == nullptr || bitrate < 1) return false;
    context_->bit_rate = bitrate;
    return true;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int channels_ = 0;
  int64_t samplesIn_ = 0;
  std::vector<uint8_t> config_;
};

class FfmpegAacDecoder : public IAacDecoder {
 public:
  ~FfmpegAacDecoder() override { close(); }

  bool open(int sampleRate, int channels, const std::vector<uint8_t>& audioSpecificConfig) override {
    close();
    if (channels < 1 || channels > 2) return false;
    rate_ = sampleRate;
    channels_ = channels;
    config_ = audioSpecificConfig;
    if (openWith(config_)) return true;
    // A config the decoder refuses (or none) leaves AAC-LC as negotiated.
    if (!config_.empty()) {
      RTC_LOG(LS_WARNING) << kDecoderTag << ": AudioSpecificConfig refused; using AAC-LC " << sampleRate
                          << " Hz, " << channels << " channels";
    }
    config_ = AacLcAudioSpecificConfig(sampleRate, channels);
    return openWith(config_);
  }

  int decode(const uint8_t* unit, size_t size, int16_t* out, size_t capacity) override {
    if (context_ == nullptr || unit == nullptr || size == 0 || size > INT32_MAX) return -1;
    packet_->data = const_cast<uint8_t*>(unit);
    packet_->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) {
      RTC_LOG(LS_ERROR) << kDecoderTag << ": decoding failed, error: " << sent;
      return -1;
    }
    size_t written = 0;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      written += interleave(out + written, capacity - written);
      av_frame_unref(frame_);
    }
    return static_cast<int>(written);
  }

  void reset() override {
    if (context_ != nullptr) avcodec_flush_buffers(context_);
  }

 private:
  bool openWith(const std::vector<uint8_t>& config) {
    closeCodec();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr || config.empty()) return false;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) return false;
    context_->sample_rate = rate_;
    av_channel_layout_default(&context_->ch_layout, channels_);
    context_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata == nullptr) return false;
    std::memcpy(context_->extradata, config.data(), config.size());
    context_->extradata_size = static_cast<int>(config.size());
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      avcodec_free_context(&context_);
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ != nullptr && packet_ != nullptr;
  }

  // Writes the frame as interleaved s16 in the configured channel count;
  // the samples written.
  size_t interleave(int16_t* out, size_t capacity) {
    const int decodedChannels = frame_->ch_layout.nb_channels;
    if (decodedChannels < 1 || frame_->format != AV_SAMPLE_FMT_FLTP) return 0;
    const size_t frames = std::min<size_t>(frame_->nb_samples, capacity / channels_);
    for (size_t i = 0; i < frames; ++i) {
      const auto sample = [&](int c) { return reinterpret_cast<const float*>(frame_->data[c])[i]; };
      if (channels_ == 1) {
        out[i] = ToS16(decodedChannels >= 2 ? (sample(0) + sample(1)) / 2.0f : sample(0));
      } else {
        out[2 * i] = ToS16(sample(0));
        out[2 * i + 1] = ToS16(sample(decodedChannels >= 2 ? 1 : 0));
      }
    }
    return frames * channels_;
  }

  void closeCodec() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  void close() { closeCodec(); }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<uint8_t> config_;
};

}  // namespace

std::unique_ptr<IAacEncoder> CreateAacEncoder() { return std::make_unique<FfmpegAacEncoder>(); }
std::unique_ptr<IAacDecoder> CreateAacDecoder() { return std::make_unique<FfmpegAacDecoder>(); }

std::vector<uint8_t> AacLcAudioSpecificConfig(int sampleRate, int channels) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};
  int index = 4;
  for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i) {
    if (kRates[i] == sampleRate) index = i;
  }
  constexpr int kAacLcObjectType = 2;
  return {static_cast<uint8_t>((kAacLcObjectType << 3) | (index >> 1)),
          static_cast<uint8_t>(((index & 1) << 7) | ((channels & 0x0F) << 3))};
}

}  // namespace orvan::internal
