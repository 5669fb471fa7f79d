#include "streaming/audio_device_module/microphone_echo_processor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "rtc/audio_processing_configs.h"
#include "streaming/audio_device_module/echo_reference_bus.h"

namespace orvan::streaming {
namespace {

constexpr char kTag[] = "EchoReferenceTap";
constexpr char kAudioSection[] = "audio";
constexpr char kAecKey[] = "aec";
constexpr char kAecDefault[] = "webrtc";
// Only the first failures of a processor are logged.
constexpr int kLoggedFailures = 5;

constexpr int kChunkFrames = kEchoReferenceFrames;
constexpr int kRateHz = kEchoReferenceRateHz;

// AEC3 is the only canceller this build has. "dorevi" names the uplink
// processing library, which is not part of it: the processor falls back to
// AEC3 as it does when that library cannot be created.
void LogCancellerChoice() {
  const std::optional<std::string> choice =
      internal::InternalConfig::instance().getString(kAudioSection, kAecKey);
  const std::string value = choice.value_or(kAecDefault);
  if (value == "aec3" || value == "webrtc") return;
  if (value == "dorevi") {
    RTC_LOG(LS_ERROR) << kTag << ": dorevi create failed: uplink library not built in";
    return;
  }
  RTC_LOG(LS_WARNING) << kTag << ": unknown [audio].aec \"" << value << "\", using AEC3";
}

rtc::scoped_refptr<webrtc::AudioProcessing> BuildPipeline() {
  webrtc::AudioProcessing::Config config = internal::MicrophoneProcessingConfig();
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = false;
  // This libwebrtc downmixes a stereo microphone by averaging, the only way it has.
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(internal::CreateCallEchoControlFactory());
  return builder.Create();
}

}  // namespace

MicrophoneEchoProcessor::MicrophoneEchoProcessor()
    : mixer_(EchoReferenceBus::instance().subscribe()) {
  LogCancellerChoice();
  pipeline_ = BuildPipeline();
  RTC_LOG(LS_INFO) << kTag << ": microphone AEC3 before system-audio mix";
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
    needsReset_ = false;
  }
  EchoReferenceChunk reference = mixer_->read(EchoReferenceMixer::Clock::now());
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
