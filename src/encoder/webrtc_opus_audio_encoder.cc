#include "encoder/webrtc_opus_audio_encoder.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "rtc_base/buffer.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRTCOpusEncoder";
constexpr int kOpusRate = 48000;
constexpr int kBlockSamples = kOpusRate / 100;  // 10 ms at 48 kHz per channel
constexpr int kPacketSamples = 960;              // 20 ms
constexpr int64_t kPacketDurationNs = 20000000;
constexpr int kPayloadType = 111;
constexpr int kPreSkip = 312;
constexpr int kDefaultBitrate = 128000;
constexpr int kMinBitrate = 6000;
constexpr int kMaxBitrate = 510000;
// Anything above this rate is no audio input (it also bounds a block's size).
constexpr int kMaxInputRate = 384000;
constexpr int64_t kNsPerSecond = 1000000000;

int ClampBitrate(int bps) { return std::clamp(bps, kMinBitrate, kMaxBitrate); }

class WebRTCOpusEncoder : public IAudioEncoder {
 public:
  WebRTCOpusEncoder() { config_.codec = AudioCodecType::Opus; }
  ~WebRTCOpusEncoder() override { release(); }

  int initialize(const AudioEncoderConfig& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
    config_ = config;
    config_.codec = AudioCodecType::Opus;
    config_.sampleRate = kOpusRate;
    config_.channels = config.channels < 2 ? 1 : 2;
    config_.frameSize = kPacketSamples;
    const int bitrate = config.bitrate <= 0 ? kDefaultBitrate : ClampBitrate(config.bitrate);

    webrtc::AudioEncoderOpusConfig opus;
    opus.frame_size_ms = 20;
    opus.num_channels = static_cast<size_t>(config_.channels);
    opus.application = webrtc::AudioEncoderOpusConfig::ApplicationMode::kAudio;
    opus.bitrate_bps = bitrate;
    opus.fec_enabled = false;
    opus.cbr_enabled = false;
    opus.dtx_enabled = false;
    opus.max_playback_rate_hz = kOpusRate;
    if (!opus.IsOk()) {
      RTC_LOG(LS_ERROR) << kTag << ": invalid Opus config ch=" << config_.channels << " bitrate=" << bitrate;
      return -1;
    }
    encoder_ = webrtc::AudioEncoderOpus::MakeAudioEncoder(opus, kPayloadType);
    if (!encoder_) {
      RTC_LOG(LS_ERROR) << kTag << ": AudioEncoderOpus::MakeAudioEncoder failed";
      return -1;
    }
    config_.bitrate = bitrate;
    head_ = BuildOpusHead(config_.channels, kOpusRate, kPreSkip);
    rtpTimestamp_ = 0;
    firstPacketSent_ = false;
    initialized_ = true;
    RTC_LOG(LS_WARNING) << kTag << ": initialized 48000Hz " << config_.channels << "ch " << bitrate
                        << "bps, 20ms frames";
    return 0;
  }

  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }

  bool isInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }

  int encode(const int16_t* pcm, int samplesPerChannel, int channels, int sampleRate, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !encoder_ || pcm == nullptr || samplesPerChannel <= 0 || channels <= 0 ||
        sampleRate <= 0) {
      return -1;
    }
    if (sampleRate % 100 != 0 || sampleRate > kMaxInputRate) {
      RTC_LOG(LS_ERROR) << kTag << ": unsupported input rate " << sampleRate;
      return -1;
    }
    const int encoderChannels = config_.channels;
    if (sampleRate != inputRate_) {
      inputRate_ = sampleRate;
      pending_.clear();
      resampler_.reset();
      if (sampleRate != kOpusRate) {
        resampler_ = std::make_unique<webrtc::PushResampler<int16_t>>();
        resampler_->InitializeIfNeeded(sampleRate, kOpusRate, static_cast<size_t>(encoderChannels));
      }
      RTC_LOG(LS_WARNING) << kTag << ": input " << sampleRate << "Hz " << channels << "ch"
                          << (resampler_ ? " -> resampling to 48000Hz" : "");
    }
    appendConverted(pcm, samplesPerChannel, channels, encoderChannels);

    const size_t block = static_cast<size_t>(sampleRate / 100) * static_cast<size_t>(encoderChannels);
    const size_t block48 = static_cast<size_t>(kBlockSamples) * static_cast<size_t>(encoderChannels);
    size_t consumed = 0;
    while (pending_.size() - consumed >= block) {
      const int16_t* in = pending_.data() + consumed;
      if (resampler_) {
        resampled_.resize(block48);
        if (resampler_->Resample(in, block, resampled_.data(), resampled_.size()) != static_cast<int>(block48)) {
          RTC_LOG(LS_ERROR) << kTag << ": resampling failed";
          pending_.clear();
          return -1;
        }
        in = resampled_.data();
      }
      consumed += block;
      encodeBlock(in, block48);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return 0;
  }

  int setBitrate(int bps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bps <= 0 || !encoder_) return -1;
    const int clamped = ClampBitrate(bps);
    encoder_->OnReceivedUplinkBandwidth(clamped, absl::nullopt);
    config_.bitrate = clamped;
    return 0;
  }

  AudioEncoderConfig getConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
  }
  std::string getName() const override { return "WebRTC Opus"; }

  void setEncodedFrameCallback(EncodedAudioFrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onEncoded_ = std::move(callback);
  }
  void setErrorCallback(AudioEncoderErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onError_ = std::move(callback);
  }

  // Drops the pending PCM, the encoder's half-filled packet included.
  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    if (encoder_) encoder_->Reset();
  }

  std::vector<uint8_t> getCodecConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_;
  }

 private:
  void releaseLocked() {
    initialized_ = false;
    encoder_.reset();
    resampler_.reset();
    pending_.clear();
    inputRate_ = 0;
  }

  // Mono into a stereo encoder is duplicated (of more channels the first is
  // kept); stereo into a mono encoder is averaged.
  void appendConverted(const int16_t* pcm, int frames, int channels, int encoderChannels) {
    const size_t base = pending_.size();
    pending_.resize(base + static_cast<size_t>(frames) * static_cast<size_t>(encoderChannels));
    int16_t* out = pending_.data() + base;
    for (int i = 0; i < frames; ++i) {
      const int16_t* in = pcm + static_cast<size_t>(i) * static_cast<size_t>(channels);
      if (channels == encoderChannels) {
        std::copy(in, in + channels, out);
      } else if (encoderChannels == 2) {
        out[0] = out[1] = in[0];
      } else {
        out[0] = static_cast<int16_t>((int{in[0]} + int{in[1]}) / 2);
      }
      out += encoderChannels;
    }
  }

  void encodeBlock(const int16_t* samples, size_t count) {
    encoded_.Clear();
    const webrtc::AudioEncoder::EncodedInfo info =
        encoder_->Encode(rtpTimestamp_, rtc::ArrayView<const int16_t>(samples, count), &encoded_);
    rtpTimestamp_ += kBlockSamples;
    if (info.encoded_bytes == 0 || !onEncoded_) return;
    EncodedAudioFrame frame;
    frame.data.assign(encoded_.data(), encoded_.data() + info.encoded_bytes);
    frame.ptsNs = static_cast<int64_t>(info.encoded_timestamp) * kNsPerSecond / kOpusRate;
    frame.dtsNs = frame.ptsNs;
    frame.durationNs = kPacketDurationNs;
    frame.codec = AudioCodecType::Opus;
    frame.sampleRate = kOpusRate;
    frame.channels = config_.channels;
    frame.samplesPerChannel = kPacketSamples;
    if (!firstPacketSent_) {
      frame.codecConfig = head_;
      firstPacketSent_ = true;
    }
    onEncoded_(frame);
  }

  mutable std::mutex mutex_;
  AudioEncoderConfig config_;
  std::unique_ptr<webrtc::AudioEncoder> encoder_;
  std::unique_ptr<webrtc::PushResampler<int16_t>> resampler_;
  std::vector<int16_t> pending_;  // at the input rate, in the encoder's channel count
  std::vector<int16_t> resampled_;
  rtc::Buffer encoded_;
  std::vector<uint8_t> head_;
  int inputRate_ = 0;
  uint32_t rtpTimestamp_ = 0;
  bool firstPacketSent_ = false;
  bool initialized_ = false;
  EncodedAudioFrameCallback onEncoded_;
  AudioEncoderErrorCallback onError_;
};

}  // namespace

std::unique_ptr<IAudioEncoder> createWebRTCOpusEncoder() { return std::make_unique<WebRTCOpusEncoder>(); }

std::vector<uint8_t> BuildOpusHead(int channels, int inputSampleRate, int preSkip) {
  std::vector<uint8_t> out = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
  out.push_back(static_cast<uint8_t>(preSkip));
  out.push_back(static_cast<uint8_t>(preSkip >> 8));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(inputSampleRate >> shift));
  out.push_back(0);  // output gain
  out.push_back(0);
  out.push_back(0);  // channel mapping family 0
  return out;
}

}  // namespace orvan::internal
