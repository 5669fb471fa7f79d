#include "streaming/audio_device_module/microphone_echo_processor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "rtc/audio_processing_configs.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/dorevi_uplink_stage.h"

namespace orvan::streaming {
namespace {

constexpr char kTag[] = "EchoReferenceTap";
constexpr char kAudioSection[] = "audio";
constexpr char kAecKey[] = "aec";
constexpr char kAecDefault[] = "webrtc";
constexpr char kPostNsKey[] = "dorevi_post_ns";
// Only the first failures of a processor are logged.
constexpr int kLoggedFailures = 5;

constexpr int kChunkFrames = kEchoReferenceFrames;
constexpr int kRateHz = kEchoReferenceRateHz;

// True when [audio].aec asks for the uplink library; AEC3 otherwise
// (unknown values are logged).
bool WantsDorevi() {
  const std::optional<std::string> choice =
      internal::InternalConfig::instance().getString(kAudioSection, kAecKey);
  const std::string value = choice.value_or(kAecDefault);
  if (value == "aec3" || value == "webrtc") return false;
  if (value == "dorevi") return true;
  RTC_LOG(LS_WARNING) << kTag << ": unknown [audio].aec \"" << value << "\", using AEC3";
  return false;
}

// With the uplink library in front, the pipeline runs without its own echo
// canceller and with noise suppression as [audio].dorevi_post_ns says.
rtc::scoped_refptr<webrtc::AudioProcessing> BuildPipeline(bool dorevi, bool postNs) {
  webrtc::AudioProcessing::Config config = internal::MicrophoneProcessingConfig();
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = false;
  // This libwebrtc downmixes a stereo microphone by averaging, the only way it has.
  webrtc::AudioProcessingBuilder builder;
  if (dorevi) {
    config.echo_canceller.enabled = false;
    config.noise_suppression.enabled = postNs;
  } else {
    builder.SetEchoControlFactory(internal::CreateCallEchoControlFactory());
  }
  builder.SetConfig(config);
  return builder.Create();
}

}  // namespace

MicrophoneEchoProcessor::MicrophoneEchoProcessor()
    : mixer_(EchoReferenceBus::instance().subscribe()) {
  if (WantsDorevi()) {
    nlpMode_ = DoreviUplinkStage::ConfiguredNlpMode();
    auto stage = std::make_unique<DoreviUplinkStage>(nlpMode_);
    if (stage->ok()) dorevi_ = std::move(stage);
  }
  useDorevi_ = dorevi_ != nullptr;
  bool postNs = true;
  if (useDorevi_) {
    postNs = internal::InternalConfig::instance().getBool(kAudioSection, kPostNsKey).value_or(true);
    RTC_LOG(LS_WARNING) << kTag << ": dorevi post NS " << (postNs ? "on" : "off");
  }
  pipeline_ = BuildPipeline(useDorevi_, postNs);
  RTC_LOG(LS_INFO) << kTag << ": microphone " << (useDorevi_ ? "dorevi" : "AEC3")
                   << " before system-audio mix";
}

MicrophoneEchoProcessor::~MicrophoneEchoProcessor() = default;

void MicrophoneEchoProcessor::process(int16_t* mic, int frames, int channels, int sampleRate) {
  if (!mic || frames != kChunkFrames || sampleRate != kRateHz || (channels != 1 && channels != 2)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pipeline_) return;
  if (needsReset_) {
    pipeline_->Initialize();
    if (useDorevi_) {
      // A restarted capture starts the canceller afresh.
      dorevi_.reset();
      auto stage = std::make_unique<DoreviUplinkStage>(nlpMode_);
      if (stage->ok()) dorevi_ = std::move(stage);
    }
    needsReset_ = false;
  }
  EchoReferenceChunk reference = mixer_->read(EchoReferenceMixer::Clock::now());
  if (useDorevi_) {
    processWithDorevi(reference, mic, channels);
    return;
  }
  const webrtc::StreamConfig renderConfig(kRateHz, kEchoReferenceChannels);
  const int reverse = pipeline_->ProcessReverseStream(reference.data(), renderConfig,
                                                      renderConfig, reference.data());
  // The reference is read as it is played, so no extra delay is announced;
  // AEC3 finds the acoustic delay itself.
  pipeline_->set_stream_delay_ms(0);
  int result = reverse;
  if (result == webrtc::AudioProcessing::kNoError) {
    const webrtc::StreamConfig captureConfig(kRateHz, static_cast<size_t>(channels));
    std::array<int16_t, kChunkFrames * 2> out{};
    result = pipeline_->ProcessStream(mic, captureConfig, captureConfig, out.data());
    if (result == webrtc::AudioProcessing::kNoError) {
      std::copy_n(out.begin(), kChunkFrames * channels, mic);
      return;
    }
  }
  if (failures_++ < kLoggedFailures) {
    RTC_LOG(LS_WARNING) << kTag << ": AEC processing failed, passing through mic: " << result;
  }
}

void MicrophoneEchoProcessor::processWithDorevi(EchoReferenceChunk& reference, int16_t* mic,
                                                int channels) {
  if (dorevi_) {
    const int result = dorevi_->process(reference.data(), mic, channels);
    if (result != AEC_OK && failures_++ < kLoggedFailures) {
      RTC_LOG(LS_WARNING) << kTag << ": dorevi processing failed, passing through mic: " << result;
    }
  }
  // The pipeline after the uplink library: high-pass, noise suppression as
  // configured, gain; no echo canceller of its own.
  const webrtc::StreamConfig captureConfig(kRateHz, static_cast<size_t>(channels));
  std::array<int16_t, kChunkFrames * 2> out{};
  const int result = pipeline_->ProcessStream(mic, captureConfig, captureConfig, out.data());
  if (result == webrtc::AudioProcessing::kNoError) {
    std::copy_n(out.begin(), kChunkFrames * channels, mic);
    return;
  }
  if (failures_++ < kLoggedFailures) {
    RTC_LOG(LS_WARNING) << kTag << ": AEC processing failed, passing through mic: " << result;
  }
}

bool MicrophoneEchoProcessor::usesDorevi() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return useDorevi_;
}

void MicrophoneEchoProcessor::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  mixer_->clear();
  needsReset_ = true;
}

int MicrophoneEchoProcessor::failureCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

}  // namespace orvan::streaming
