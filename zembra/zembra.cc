// The C API: one audio-processing module per instance, built from the
// settings below; everything else is libwebrtc's.
#include "zembra/zembra.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/scoped_refptr.h"
#include "capture_delay.h"
#include "echo_model_file.h"
#include "estimator_network.h"
#if ZEMBRA_AEC3_HOOK
#include "estimating_echo_factory.h"
#endif
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc/voice_detector_check.h"

namespace {

constexpr int kSupportedRatesHz[] = ZEMBRA_SAMPLE_RATES_HZ;
constexpr int kMaxCaptureChannelsFull = 2;
constexpr int kFramesPerSecond = 100;  // 10 ms frames

constexpr int kMaxInternalProcessingRateHz = 32000;
constexpr float kDigitalHeadroomDb = 5.f;
constexpr float kDigitalMaxGainDb = 50.f;
constexpr float kDigitalInitialGainDb = 15.f;
constexpr float kDigitalMaxGainChangeDbPerSecond = 6.f;
constexpr float kNoiseCapDbfs = -50.f;
constexpr float kNoiseCapFullDbfs = -70.f;
constexpr int kEmulatedAnalogLevel = 255;

// Tuned dominant-near-end detection of the echo canceller's suppressor.
constexpr float kTunedEnrThreshold = 0.5f;
constexpr float kTunedSnrThreshold = 15.f;
constexpr int kTunedHoldDuration = 75;
constexpr int kTunedTriggerThreshold = 6;

bool SupportedRate(int rate) {
  return std::find(std::begin(kSupportedRatesHz), std::end(kSupportedRatesHz), rate) !=
         std::end(kSupportedRatesHz);
}

// gain_controller2_detects_voice: see voice_detector_check.h. Without a voice
// detector the adaptive digital gain stays off (the limiter stays): it would
// take the echo canceller's residual and the noise left by the suppressor
// for speech and raise them, up to 13 dB above what AEC3 leaves in a room
// where only the far end talks.
webrtc::AudioProcessing::Config ProcessingConfig(bool full, bool gain_controller2_detects_voice) {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = kMaxInternalProcessingRateHz;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.pre_amplifier.enabled = false;
  config.pre_amplifier.fixed_gain_factor = 1.f;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.pre_gain_factor = 1.f;
  config.capture_level_adjustment.post_gain_factor = 1.f;
  config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = kEmulatedAnalogLevel;
  config.high_pass_filter.enabled = full;
  config.echo_canceller.enabled = true;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.noise_suppression.enabled = full;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  // This libwebrtc has no input volume controller in gain controller 2: the
  // setting that would switch it off does not exist, so nothing to write.
  auto& agc2 = config.gain_controller2;
  agc2.enabled = full;
  agc2.fixed_digital.gain_db = 0.f;
  agc2.adaptive_digital.enabled = full && gain_controller2_detects_voice;
  agc2.adaptive_digital.headroom_db = kDigitalHeadroomDb;
  agc2.adaptive_digital.max_gain_db = kDigitalMaxGainDb;
  agc2.adaptive_digital.initial_gain_db = kDigitalInitialGainDb;
  agc2.adaptive_digital.max_gain_change_db_per_second = kDigitalMaxGainChangeDbPerSecond;
  agc2.adaptive_digital.max_output_noise_level_dbfs = full ? kNoiseCapFullDbfs : kNoiseCapDbfs;
  return config;
}

webrtc::EchoCanceller3Config EchoConfig(bool tuned) {
  webrtc::EchoCanceller3Config config;
  if (tuned) {
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.enr_threshold = kTunedEnrThreshold;
    nearend.snr_threshold = kTunedSnrThreshold;
    nearend.hold_duration = kTunedHoldDuration;
    nearend.trigger_threshold = kTunedTriggerThreshold;
  }
  return config;
}

}  // namespace

// Member order matters for destruction: the module goes before the model
// that an estimator inside it would have been created from.
struct zembra {
  std::shared_ptr<const orvan::zembra::EchoModelFile> echo_model;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig render_stream_config;
  webrtc::StreamConfig capture_stream_config;
  // Where the render frame's processed copy goes (nobody reads it).
  std::vector<int16_t> render_output;
  bool has_model = false;
  bool full = false;
  int capture_delay_ms = 0;
};

namespace {

zembra* Create(int sample_rate_hz, int render_channels, int capture_channels,
               const char* model_path, int tuned, bool full) {
  if (!SupportedRate(sample_rate_hz) || render_channels < 1 ||
      render_channels > ZEMBRA_MAX_RENDER_CHANNELS) {
    return nullptr;
  }
  std::unique_ptr<zembra> z(new (std::nothrow) zembra());
  if (!z) return nullptr;

  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(ProcessingConfig(full, !full || orvan::internal::GainControlDetectsVoice()));
  builder.SetEchoControlFactory(
      std::make_unique<webrtc::EchoCanceller3Factory>(EchoConfig(tuned != 0)));

  if (model_path && model_path[0] != '\0') {
    orvan::zembra::ModelFileError error;
    z->echo_model = orvan::zembra::EchoModelFile::Load(model_path, &error);
    if (!z->echo_model) return nullptr;
    // A model whose network cannot run as the estimator is refused in every
    // build, so that a file is judged the same whatever libwebrtc is linked.
    orvan::zembra::EstimatorError estimator_error;
    if (!orvan::zembra::EstimatorNetwork::Create(*z->echo_model, &estimator_error)) return nullptr;
#if ZEMBRA_AEC3_HOOK
    builder.SetEchoControlFactory(std::make_unique<orvan::zembra::EstimatingEchoFactory>(
        EchoConfig(tuned != 0), z->echo_model));
    z->has_model = true;
#else
    // This libwebrtc's echo canceller has no hook for the estimator: the
    // checked model is kept and the instance says, through zembra_has_model,
    // that no estimator runs.
    z->has_model = false;
#endif
  }

  z->apm = builder.Create();
  if (!z->apm) return nullptr;

  const size_t frames = static_cast<size_t>(sample_rate_hz / kFramesPerSecond);
  z->render_stream_config = webrtc::StreamConfig(sample_rate_hz, render_channels);
  z->capture_stream_config = webrtc::StreamConfig(sample_rate_hz, capture_channels);
  z->render_output.resize(frames * static_cast<size_t>(render_channels));
  z->full = full;
  return z.release();
}

}  // namespace

extern "C" {

zembra* zembra_create(int sample_rate_hz, int render_channels, const char* model_path,
                      int tuned) {
  try {
    return Create(sample_rate_hz, render_channels, 1, model_path, tuned, false);
  } catch (...) {
    return nullptr;
  }
}

zembra* zembra_create_full(int sample_rate_hz, int render_channels, int capture_channels,
                           const char* model_path, int tuned) {
  if (capture_channels < 1 || capture_channels > kMaxCaptureChannelsFull) return nullptr;
  try {
    return Create(sample_rate_hz, render_channels, capture_channels, model_path, tuned, true);
  } catch (...) {
    return nullptr;
  }
}

int zembra_has_model(const zembra* z) { return z && z->has_model ? 1 : 0; }

int zembra_feed_render(zembra* z, const int16_t* render, int samples_per_channel) {
  if (!z || !render || samples_per_channel < 0 ||
      static_cast<size_t>(samples_per_channel) != z->render_stream_config.num_frames()) {
    return -1;
  }
  return z->apm->ProcessReverseStream(render, z->render_stream_config, z->render_stream_config,
                                      z->render_output.data()) == 0
             ? 0
             : -1;
}

int zembra_process_capture(zembra* z, const int16_t* in, int16_t* out, int samples_per_channel) {
  if (!z || !in || !out || samples_per_channel < 0 ||
      static_cast<size_t>(samples_per_channel) != z->capture_stream_config.num_frames()) {
    return -1;
  }
  if (auto delay = orvan::zembra::DelayToReport(z->full, z->capture_delay_ms)) {
    z->apm->set_stream_delay_ms(*delay);  // out-of-range values are clamped by the module
  }
  return z->apm->ProcessStream(in, z->capture_stream_config, z->capture_stream_config, out) == 0
             ? 0
             : -1;
}

void zembra_set_delay_ms(zembra* z, int delay_ms) {
  if (z) z->capture_delay_ms = delay_ms;
}

void zembra_destroy(zembra* z) { delete z; }

}  // extern "C"
