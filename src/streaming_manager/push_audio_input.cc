#include "streaming_manager/push_audio_input.h"

#include <algorithm>
#include <vector>

#include "rtc_base/logging.h"
#include "streaming/audio_sources/audio_source_factory.h"
#include "streaming/audio_sources/mixed_capture_source.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";
constexpr char kEncoderSinkName[] = "rtmp-audio-encoder";
constexpr int kAudioBitrate = 128000;
// Error values of a capture source and what the application is told.
constexpr int kMicrophoneNotFound = 202;
constexpr int kInternalError = 900;

// Microphone, system sound and both are all captured by the mixed source;
// the type then decides its two volumes.
bool CapturedByMixedSource(AudioSourceType type) {
  return type == AUDIO_SOURCE_MICROPHONE || type == AUDIO_SOURCE_LOOPBACK || type == AUDIO_SOURCE_MIXED;
}

}  // namespace

// The encoder as a sink of the broadcaster: PCM in, encoded frames out to
// the owner's hand-off. Its own lock keeps the encoder to one caller when the
// capture and the application both broadcast.
class PushAudioInput::EncoderSink : public IAudioFrameSink {
 public:
  EncoderSink(std::unique_ptr<IPushAudioEncoder> encoder, const EncodedSink* send)
      : encoder_(std::move(encoder)), send_(send) {}

  void onAudioFrame(const AudioFrame& frame) override {
    std::vector<EncodedAudioFrame> encoded;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      encoder_->encode(frame, &encoded);
    }
    for (const EncodedAudioFrame& out : encoded) (*send_)(out);
  }
  std::string sinkName() const override { return kEncoderSinkName; }
  bool isReady() const override { return true; }

 private:
  std::mutex mutex_;
  const std::unique_ptr<IPushAudioEncoder> encoder_;
  const EncodedSink* const send_;  // the owner's, outlives every sink
};

PushAudioInput::PushAudioInput(ErrorReport report, EncodedSink sendEncoded)
    : report_(std::move(report)), sendEncoded_(std::move(sendEncoded)) {}

PushAudioInput::~PushAudioInput() {
  detachPreview();
  releaseEncoder();
  closeSource();
}

void PushAudioInput::setEnabled(bool enabled) {
  enabled_.store(enabled);
  if (enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_) source_->stop();
}

AudioSourceType PushAudioInput::sourceType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return type_;
}

bool PushAudioInput::setSourceType(AudioSourceType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type == type_) return false;
  type_ = type;
  if (source_ && !applyTypeLocked(source_.get())) {
    // Another kind of source (or the application's PCM now): open anew.
    closeSourceLocked();
    if (type != AUDIO_SOURCE_CUSTOM && enabled_.load()) source_ = makeSourceLocked("audio capture could not be initialized");
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio source type set to " << AudioSourceTypeName(type);
  return true;
}

bool PushAudioInput::applyTypeLocked(IAudioSource* source) const {
  auto* mixed = dynamic_cast<IMixedCaptureSource*>(source);
  if (mixed == nullptr || !CapturedByMixedSource(type_)) return false;
  const bool microphone = type_ != AUDIO_SOURCE_LOOPBACK;
  const bool loopback = type_ != AUDIO_SOURCE_MICROPHONE;
  mixed->setMicrophoneVolume(microphone ? 1.0f : 0.0f);
  mixed->setLoopbackVolume(loopback ? 1.0f : 0.0f);
  RTC_LOG(LS_INFO) << kTag << ": Audio source type applied without touching devices (type="
                   << AudioSourceTypeName(type_) << " mic=" << microphone << " loopback=" << loopback << ")";
  return true;
}

int PushAudioInput::applyRecordingDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordingDevice_ = deviceId;
  if (!source_) return 0;
  if (auto* mixed = dynamic_cast<IMixedCaptureSource*>(source_.get())) return mixed->rebindMicrophone(deviceId);
  AudioSourceConfig config = source_->getConfig();
  config.deviceId = deviceId;
  return source_->updateConfig(config);
}

std::string PushAudioInput::recordingDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordingDevice_;
}

int PushAudioInput::applyPlaybackDevice(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    playbackDevice_ = deviceId;
  }
  return preview_.setPlaybackDevice(deviceId);
}

void PushAudioInput::setCaptureVolume(float volume) {
  captureVolume_.store(std::clamp(volume, 0.0f, 1.0f));
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_) source_->setVolume(captureVolume_.load());
}

bool PushAudioInput::openSource(const char* purpose, const char* failureMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_) {
    if (enabled_.load() && !source_->isRunning()) source_->start();
    return true;
  }
  if (type_ == AUDIO_SOURCE_CUSTOM || !enabled_.load()) return true;
  source_ = makeSourceLocked(failureMessage);
  if (!source_) return false;
  RTC_LOG(LS_INFO) << kTag << ": Audio source started for " << purpose << " (type=" << AudioSourceTypeName(type_)
                   << ")";
  return true;
}

std::unique_ptr<IAudioSource> PushAudioInput::makeSourceLocked(const char* failureMessage) {
  AudioSourceConfig config;
  config.type = CapturedByMixedSource(type_) ? AUDIO_SOURCE_MIXED : type_;
  config.deviceId = recordingDevice_;
  config.sampleRate = kPushAudioRate;
  config.channels = kPushAudioChannels;
  config.bitsPerSample = 16;
  std::unique_ptr<IAudioSource> source = AudioSourceFactory::create(config);
  if (!source) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio source";
    report_({4, "no audio source for the selected type", kInternalError, 0});
    return nullptr;
  }
  const ErrorReport* report = &report_;
  source->setErrorCallback([report](AudioSourceError error, const std::string& message) {
    if (error == AudioSourceError::NONE) return;
    (*report)({4, "microphone capture: " + message, MicrophoneFailureCode(error), 0});
  });
  if (source->initialize(config) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio source";
    source->setErrorCallback(nullptr);
    report_({4, failureMessage, kMicrophoneNotFound, 0});
    return nullptr;
  }
  AudioFrameBroadcaster* broadcaster = &broadcaster_;
  source->setFrameCallback([broadcaster](const AudioFrame& frame) { broadcaster->broadcast(frame); });
  applyTypeLocked(source.get());
  source->setVolume(captureVolume_.load());
  source->start();
  return source;
}

void PushAudioInput::closeSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeSourceLocked();
}

void PushAudioInput::closeSourceLocked() {
  std::unique_ptr<IAudioSource> source = std::move(source_);
  if (!source) return;
  source->stop();
  source->release();
  source->setFrameCallback(nullptr);
  source->setErrorCallback(nullptr);
}

bool PushAudioInput::hasSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return source_ != nullptr;
}

uint64_t PushAudioInput::startEncoder(bool opus, bool stereo, PushAudioFormat* format) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (encoder_) {
    RTC_LOG(LS_WARNING) << kTag << ": Replacing live audio encoder — unregistering the previous one first";
    broadcaster_.removeSink(encoder_.get());
    encoder_.reset();
  }
  const uint64_t generation = encoderGeneration_.fetch_add(1) + 1;
  *format = PushAudioFormat{};
  std::unique_ptr<IPushAudioEncoder> encoder(opus ? CreateOpusPushEncoder() : CreateAacPushEncoder());
  // Opus follows the configuration's channel choice; AAC is always stereo.
  const int channels = opus && !stereo ? 1 : kPushAudioChannels;
  if (!encoder) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio encoder";
    return generation;
  }
  if (!encoder->initialize(kPushAudioRate, channels, kAudioBitrate)) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio encoder";
    return generation;
  }
  format->codec = encoder->codec();
  format->sampleRate = kPushAudioRate;
  format->channels = channels;
  encoder_ = std::make_shared<EncoderSink>(std::move(encoder), &sendEncoded_);
  broadcaster_.addSink(encoder_, kEncoderSinkName);
  RTC_LOG(LS_INFO) << kTag << ": Audio encoder initialized for RTMP streaming";
  return generation;
}

bool PushAudioInput::releaseEncoder(uint64_t generation, const char* reason) {
  std::shared_ptr<EncoderSink> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!encoder_) return false;
    if (encoderGeneration_.load() != generation) {
      RTC_LOG(LS_INFO) << kTag << ": stale audio-encoder teardown (" << reason << ", epoch=" << generation
                       << ") — a newer encoder is live, skipping";
      return false;
    }
    encoder = std::move(encoder_);
    encoderGeneration_.fetch_add(1);
  }
  RTC_LOG(LS_INFO) << kTag << ": releasing audio encoder on " << reason;
  broadcaster_.removeSink(encoder.get());
  return true;
}

void PushAudioInput::releaseEncoder() {
  std::shared_ptr<EncoderSink> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = std::move(encoder_);
  }
  if (!encoder) return;
  broadcaster_.removeSink(encoder.get());
  RTC_LOG(LS_INFO) << kTag << ": Audio encoder released";
}

bool PushAudioInput::hasEncoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encoder_ != nullptr;
}

void PushAudioInput::pushApplicationFrame(const AudioFrame& frame) {
  if (frame.samples == nullptr || frame.frames < 1) return;
  broadcaster_.broadcast(frame);
}

bool PushAudioInput::attachPreview() {
  std::string device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = playbackDevice_;
  }
  return preview_.attach(device);
}

void PushAudioInput::detachPreview() { preview_.detach(); }

}  // namespace orvan::internal
