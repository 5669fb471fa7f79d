#include "streaming/audio_device_module/microphone_echo_processor.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>
#include <string>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "rtc/audio_processing_configs.h"
#include "rtc_base/strings/string_builder.h"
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
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kChunkNs = 10 * kNsPerMs;
double Rounded(double value) { return std::round(value * 10.0) / 10.0; }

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
  // The gain comes after, from EchoAwareGain.
  config.gain_controller2.enabled = false;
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
  gain_ = std::make_unique<EchoAwareGain>(internal::MicrophoneGainConfig());
  RTC_LOG(LS_INFO) << kTag << ": microphone " << (useDorevi_ ? "dorevi" : "AEC3")
                   << " before system-audio mix";
}

MicrophoneEchoProcessor::~MicrophoneEchoProcessor() = default;

void MicrophoneEchoProcessor::process(int16_t* mic, int frames, int channels, int sampleRate,
                                      int64_t capturedNs) {
  if (!mic || frames != kChunkFrames || sampleRate != kRateHz || (channels != 1 && channels != 2)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pipeline_) return;
  if (needsReset_) {
    pipeline_->Initialize();
    gain_->initialize();
    if (useDorevi_) {
      // A restarted capture starts the canceller afresh.
      dorevi_.reset();
      auto stage = std::make_unique<DoreviUplinkStage>(nlpMode_);
      if (stage->ok()) dorevi_ = std::move(stage);
    }
    needsReset_ = false;
  }
  const int64_t capturedAt = captureClock(capturedNs);
  EchoReferenceChunk reference = mixer_->read(capturedAt + kReferenceLeadMs * kNsPerMs);
  const size_t samples = static_cast<size_t>(kChunkFrames * channels);
  const double farEndPower = MeanSquare(reference.data(), reference.size());
  const double microphonePower = MeanSquare(mic, samples);
  meter_.add(EchoPathMeter::kReference, reference.data(), reference.size());
  meter_.add(EchoPathMeter::kMicrophone, mic, samples);
  if (useDorevi_) {
    processWithDorevi(reference, mic, channels);
  } else {
    processWithAec3(reference, mic, channels);
  }
  meter_.add(EchoPathMeter::kCancelled, mic, samples);
  const int gained =
      gain_->process(mic, channels, farEndPower, microphonePower, MeanSquare(mic, samples));
  if (gained != webrtc::AudioProcessing::kNoError && failures_++ < kLoggedFailures) {
    RTC_LOG(LS_WARNING) << kTag << ": AEC processing failed, passing through mic: " << gained;
  }
  meter_.add(EchoPathMeter::kOutput, mic, samples);
  if (meter_.endChunk()) logEchoPath(capturedAt);
}

void MicrophoneEchoProcessor::processWithAec3(EchoReferenceChunk& reference, int16_t* mic,
                                              int channels) {
  const webrtc::StreamConfig renderConfig(kRateHz, kEchoReferenceChannels);
  const int reverse = pipeline_->ProcessReverseStream(reference.data(), renderConfig,
                                                      renderConfig, reference.data());
  // The reference was placed by when it is heard and when the microphone
  // heard this chunk; what remains is the lead it was read with (and the
  // room's own delay, which AEC3 finds itself).
  pipeline_->set_stream_delay_ms(kReferenceLeadMs);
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
  // The pipeline after the uplink library: high-pass and noise suppression
  // as configured; no echo canceller of its own.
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

void MicrophoneEchoProcessor::logEchoPath(int64_t capturedAt) {
  rtc::StringBuilder line;
  line << kTag << ": echo path (dBFS over " << kEchoPathLogChunks / 100 << " s) far end "
       << Rounded(meter_.levelDbfs(EchoPathMeter::kReference)) << ", microphone "
       << Rounded(meter_.levelDbfs(EchoPathMeter::kMicrophone));
  line << ", after " << (useDorevi_ ? "dorevi" : "AEC3") << " "
       << Rounded(meter_.levelDbfs(EchoPathMeter::kCancelled));
  if (!useDorevi_) {
    const webrtc::AudioProcessingStats stats = pipeline_->GetStatistics();
    if (stats.delay_ms) line << ", AEC3 delay " << *stats.delay_ms << " ms";
    if (stats.echo_return_loss_enhancement) {
      line << ", AEC3 ERLE " << Rounded(*stats.echo_return_loss_enhancement) << " dB";
    }
  }
  line << ", out " << Rounded(meter_.levelDbfs(EchoPathMeter::kOutput)) << "; timing moves: capture "
       << captureClockMoves_ << ", far end " << mixer_->totalResyncs()
       << "; residue chunks left ungained " << gain_->residueChunks()
       << "; microphone chunk captured " << (SteadyNowNs() - capturedAt) / kNsPerMs << " ms ago";
  RTC_LOG(LS_INFO) << line.str();
}

int64_t MicrophoneEchoProcessor::captureClock(int64_t capturedNs) {
  int64_t at = nextCaptureNs_;
  // A chunk has ended by the time it is processed. A capture time that says
  // otherwise is late (a server that under-reports its latency) and would
  // read the far end where it has not been handed over yet, so the clock
  // never starts or moves past that.
  const int64_t latest = SteadyNowNs() - kChunkNs;
  if (!haveCaptureClock_) {
    at = capturedNs != 0 ? std::min(capturedNs, latest) : latest;
    haveCaptureClock_ = true;
    captureFollower_.reset();
  } else if (capturedNs == 0) {
    // Not captured (silence standing in for a microphone that fell
    // behind): it takes no time on the microphone's clock.
    return at;
  } else {
    const int64_t move = captureFollower_.correction(nextCaptureNs_, capturedNs);
    if (move != 0) {
      const int64_t moved = std::min(at + move, std::max(at, latest));
      ++captureClockMoves_;
      RTC_LOG(LS_INFO) << kTag << ": microphone timing moved by " << (moved - at) / 1000 << " us";
      at = moved;
    }
  }
  nextCaptureNs_ = at + kChunkNs;
  return at;
}

bool MicrophoneEchoProcessor::usesDorevi() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return useDorevi_;
}

void MicrophoneEchoProcessor::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  mixer_->clear();
  haveCaptureClock_ = false;
  needsReset_ = true;
}

int MicrophoneEchoProcessor::failureCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

}  // namespace orvan::streaming
