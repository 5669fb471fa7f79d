#include "encoder/coreaudio_aac_encoder.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/aac_codec.h"
#include "rtc_base/logging.h"

namespace orvan {
namespace {

using internal::AacAccessUnit;
using internal::kAacFrameSamples;

constexpr char kTag[] = "CoreAudioAACEncoder";
constexpr int kMaxChannels = 8;
constexpr int64_t kNsPerSecond = 1000000000;
// FFmpeg's native AAC encoder delays its output by one frame.
constexpr int kPrimingSamples = kAacFrameSamples;

class CoreAudioAACEncoder : public IAudioEncoder {
 public:
  CoreAudioAACEncoder() { RTC_LOG(LS_INFO) << kTag << ": Created"; }
  ~CoreAudioAACEncoder() override {
    release();
    RTC_LOG(LS_INFO) << kTag << ": Destroyed";
  }

  int initialize(const AudioEncoderConfig& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
    config_ = config;
    RTC_LOG(LS_INFO) << kTag << ": Initializing with " << config.sampleRate << " Hz, " << config.channels
                     << " channels, " << config.bitrate << " bps";
    if (config.codec != AudioCodecType::AAC) {
      RTC_LOG(LS_ERROR) << kTag << ": Only AAC codec is supported";
      return -1;
    }
    if (config.channels < 1 || config.channels > kMaxChannels) {
      RTC_LOG(LS_ERROR) << kTag << ": Unsupported channel count: " << config.channels;
      return -1;
    }
    if (config.profile != 0) {
      // The platform encoder makes AAC-LC only.
      RTC_LOG(LS_WARNING) << kTag << ": profile " << config.profile << " not available, using AAC-LC";
    }
    encoder_ = internal::CreateAacEncoder();
    if (!encoder_ || !encoder_->open(config.sampleRate, config.channels, config.bitrate)) {
      encoder_.reset();
      RTC_LOG(LS_ERROR) << kTag << ": Failed to create audio converter";
      return -1;
    }
    RTC_LOG(LS_INFO) << kTag << ": Converter created - input: " << config.sampleRate << " Hz, "
                     << 2 * config.channels << " bytes/frame, output: " << kAacFrameSamples << " frames/packet";
    audioSpecificConfig_ = encoder_->audioSpecificConfig();
    if (audioSpecificConfig_.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": Failed to extract codec config";
    } else {
      RTC_LOG(LS_INFO) << kTag << ": Extracted AudioSpecificConfig, size=" << audioSpecificConfig_.size();
    }
    block_.resize(static_cast<size_t>(kAacFrameSamples) * static_cast<size_t>(config.channels));
    initialized_.store(true);
    RTC_LOG(LS_INFO) << kTag << ": Initialization complete - frames_per_packet=" << kAacFrameSamples
                     << " priming_samples=" << kPrimingSamples;
    return 0;
  }

  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }

  bool isInitialized() const override { return initialized_.load(); }

  int encode(const int16_t* pcm, int samplesPerChannel, int channels, int, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load() || !encoder_) return -1;
    // The interleaving must be the encoder's: another channel count would be
    // read as garbage (or past the caller's buffer).
    if (pcm == nullptr || samplesPerChannel <= 0 || channels != config_.channels) return -1;
    pending_.insert(pending_.end(), pcm, pcm + static_cast<size_t>(samplesPerChannel) * static_cast<size_t>(channels));
    size_t consumed = 0;
    while (pending_.size() - consumed >= block_.size()) {
      std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(consumed),
                pending_.begin() + static_cast<std::ptrdiff_t>(consumed + block_.size()), block_.begin());
      consumed += block_.size();
      if (!encodeBlock(/*advance=*/true)) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
        return -1;
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return 0;
  }

  int setBitrate(int bps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!encoder_) {
      config_.bitrate = bps;
      return 0;
    }
    if (!encoder_->setBitrate(bps)) {
      RTC_LOG(LS_ERROR) << kTag << ": Set EncodeBitRate failed with status -1";
      return -1;
    }
    config_.bitrate = bps;
    RTC_LOG(LS_INFO) << kTag << ": Bitrate updated to " << bps << " bps";
    return 0;
  }

  AudioEncoderConfig getConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
  }
  std::string getName() const override { return "CoreAudio AAC"; }

  void setEncodedFrameCallback(EncodedAudioFrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onEncoded_ = std::move(callback);
  }
  void setErrorCallback(AudioEncoderErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onError_ = std::move(callback);
  }

  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!encoder_ || pending_.empty()) return;
    std::fill(block_.begin(), block_.end(), int16_t{0});
    std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(pending_.size(), block_.size())),
              block_.begin());
    encodeBlock(/*advance=*/false);
    pending_.clear();
    RTC_LOG(LS_INFO) << kTag << ": Flushed, total encoded samples=" << samplesEncoded_;
  }

  std::vector<uint8_t> getCodecConfig() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return audioSpecificConfig_;
  }

 private:
  void releaseLocked() {
    const bool had = encoder_ != nullptr;
    encoder_.reset();
    pending_.clear();
    block_.clear();
    audioSpecificConfig_.clear();
    samplesEncoded_ = 0;
    initialized_.store(false);
    if (had) RTC_LOG(LS_INFO) << kTag << ": Released";
  }

  // Encodes block_ and delivers what comes out. `advance` false (the flush's
  // padded block) delivers at the current count without moving it on.
  bool encodeBlock(bool advance) {
    units_.clear();
    if (!encoder_->encodeFrame(block_.data(), &units_)) {
      RTC_LOG(LS_ERROR) << kTag << ": AudioConverterFillComplexBuffer failed";
      return false;
    }
    for (AacAccessUnit& unit : units_) {
      if (unit.bytes.empty()) continue;
      EncodedAudioFrame frame;
      frame.data = std::move(unit.bytes);
      // The platform encoder's own count (unit.firstSample) is the same.
      frame.ptsNs = (samplesEncoded_ - kPrimingSamples) * kNsPerSecond / config_.sampleRate;
      frame.dtsNs = frame.ptsNs;
      frame.durationNs = int64_t{kAacFrameSamples} * kNsPerSecond / config_.sampleRate;
      frame.codec = AudioCodecType::AAC;
      frame.sampleRate = config_.sampleRate;
      frame.channels = config_.channels;
      frame.samplesPerChannel = kAacFrameSamples;
      if (advance && samplesEncoded_ == 0) frame.codecConfig = audioSpecificConfig_;
      if (advance) samplesEncoded_ += kAacFrameSamples;
      if (onEncoded_) onEncoded_(frame);
    }
    return true;
  }

  mutable std::mutex mutex_;
  AudioEncoderConfig config_;
  std::atomic<bool> initialized_{false};
  std::unique_ptr<internal::IAacEncoder> encoder_;
  std::vector<int16_t> pending_;
  std::vector<int16_t> block_;
  std::vector<AacAccessUnit> units_;
  std::vector<uint8_t> audioSpecificConfig_;
  int64_t samplesEncoded_ = 0;  // packets delivered x frames per packet
  EncodedAudioFrameCallback onEncoded_;
  AudioEncoderErrorCallback onError_;
};

}  // namespace

std::unique_ptr<IAudioEncoder> CreateCoreAudioAACEncoder() { return std::make_unique<CoreAudioAACEncoder>(); }

}  // namespace orvan
