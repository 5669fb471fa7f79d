#include "rtc/audio_processing_configs.h"

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "internal/webrtc_compat.h"
#include "rtc/voice_detector_check.h"

namespace orvan::internal {
namespace {

// The call tuning of AEC3's dominant-near-end detector.
constexpr float kCallNearendEnrThreshold = 0.5f;
constexpr float kCallNearendSnrThreshold = 15.f;
constexpr int kCallNearendHoldDuration = 75;
constexpr int kCallNearendTriggerThreshold = 6;

// The noise cap of AGC2's adaptive digital gain, microphone and pass-through.
constexpr float kMicrophoneNoiseCapDbfs = -70.f;
constexpr float kPassThroughNoiseCapDbfs = -50.f;

constexpr int kMaxProcessingRateHz = 48000;

// What both call configurations share: the whole record is written, gain
// controller 1 off, AGC2's adaptive digital gain at the call's levels.
webrtc::AudioProcessing::Config BaseProcessingConfig() {
  using Config = webrtc::AudioProcessing::Config;
  Config config;
  config.pipeline.maximum_internal_processing_rate = kMaxProcessingRateHz;
  config.pre_amplifier.enabled = false;
  config.pre_amplifier.fixed_gain_factor = 1.f;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.pre_gain_factor = 1.f;
  config.capture_level_adjustment.post_gain_factor = 1.f;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  config.high_pass_filter.apply_in_full_band = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.noise_suppression.level = Config::NoiseSuppression::kModerate;
  config.noise_suppression.analyze_linear_aec_output_when_available = false;
  config.transient_suppression.enabled = false;
  // Gain controller 1 stays off; its settings are written anyway so the
  // record does not depend on the library's build defaults.
  auto& agc1 = config.gain_controller1;
  agc1.enabled = false;
  agc1.mode = Config::GainController1::kAdaptiveAnalog;
  agc1.target_level_dbfs = 3;
  agc1.compression_gain_db = 9;
  agc1.enable_limiter = true;
  auto& analog = agc1.analog_gain_controller;
  analog.startup_min_volume = 0;
  analog.clipped_level_min = 70;
  analog.enable_digital_adaptive = true;
  analog.clipped_level_step = 15;
  analog.clipped_ratio_threshold = 0.1f;
  analog.clipped_wait_frames = 300;
  auto& predictor = analog.clipping_predictor;
  predictor.enabled = false;
  predictor.mode = Config::GainController1::AnalogGainController::ClippingPredictor::
      kClippingEventPrediction;
  predictor.window_length = 5;
  predictor.reference_window_length = 5;
  predictor.reference_window_delay = 5;
  predictor.clipping_threshold = -1.f;
  predictor.crest_factor_margin = 3.f;
  predictor.use_predicted_step = true;
  auto& digital = config.gain_controller2.adaptive_digital;
  digital.headroom_db = 5.f;
  digital.max_gain_db = 50.f;
  digital.initial_gain_db = 15.f;
  digital.max_gain_change_db_per_second = 6.f;
  config.gain_controller2.fixed_digital.gain_db = 0.f;
  return config;
}

}  // namespace

webrtc::AudioProcessing::Config MicrophoneProcessingConfig() {
  webrtc::AudioProcessing::Config config = BaseProcessingConfig();
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.gain_controller1.analog_gain_controller.enabled = true;
  config.gain_controller2.enabled = true;
  // Only where AGC2 can tell speech from other sound: without its voice
  // detector (libwebrtc built without RNNoise) the adaptive gain raises
  // the residual echo and the noise left in pauses as if they were a quiet
  // talker. The limiter stays either way.
  config.gain_controller2.adaptive_digital.enabled = GainControlDetectsVoice();
  config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = kMicrophoneNoiseCapDbfs;
  return config;
}

webrtc::AudioProcessing::Config PassThroughProcessingConfig() {
  webrtc::AudioProcessing::Config config = BaseProcessingConfig();
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.high_pass_filter.enabled = false;
  config.echo_canceller.enabled = false;
  config.noise_suppression.enabled = false;
  config.gain_controller1.analog_gain_controller.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.adaptive_digital.enabled = false;
  config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = kPassThroughNoiseCapDbfs;
  return config;
}

std::unique_ptr<webrtc::EchoControlFactory> CreateCallEchoControlFactory() {
  webrtc::EchoCanceller3Config config;
  auto& nearend = config.suppressor.dominant_nearend_detection;
  nearend.enr_threshold = kCallNearendEnrThreshold;
  nearend.snr_threshold = kCallNearendSnrThreshold;
  nearend.hold_duration = kCallNearendHoldDuration;
  nearend.trigger_threshold = kCallNearendTriggerThreshold;
  return std::make_unique<webrtc::EchoCanceller3Factory>(config);
}

rtc::scoped_refptr<webrtc::AudioProcessing> CreateCallAudioProcessing(AudioSourceType sourceType,
                                                                      bool aecDoneInAdm) {
  webrtc::AudioProcessingBuilder builder;
  if (aecDoneInAdm || sourceType != AUDIO_SOURCE_MICROPHONE) {
    RTC_LOG(LS_INFO) << "Audio processing disabled ("
                     << (aecDoneInAdm ? "AEC3/NS/AGC already done in the SDK ADM"
                                      : "source is not microphone")
                     << ")";
    builder.SetConfig(PassThroughProcessingConfig());
  } else {
    RTC_LOG(LS_INFO) << "Audio processing enabled (microphone: AEC3(call tuning) + NS(Moderate) "
                        "+ AGC2(noise cap -70dBFS))";
    const webrtc::AudioProcessing::Config config = MicrophoneProcessingConfig();
    if (!config.gain_controller2.adaptive_digital.enabled) {
      RTC_LOG(LS_INFO) << "AGC2 adaptive digital gain off: this libwebrtc's voice detector "
                          "takes any sound for speech";
    }
    builder.SetConfig(config);
    builder.SetEchoControlFactory(CreateCallEchoControlFactory());
  }
  return builder.Create();
}

webrtc::AudioProcessing::Config StreamingProcessingConfig() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = kMaxProcessingRateHz;
  config.pipeline.multi_channel_capture = true;
  config.pipeline.multi_channel_render = true;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.high_pass_filter.enabled = false;
  config.echo_canceller.enabled = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller1.analog_gain_controller.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.adaptive_digital.enabled = false;
  return config;
}

webrtc::AudioProcessing::Config MicrophoneGainConfig() {
  const webrtc::AudioProcessing::Config microphone = MicrophoneProcessingConfig();
  webrtc::AudioProcessing::Config config = StreamingProcessingConfig();
  config.pipeline = microphone.pipeline;
  config.gain_controller2 = microphone.gain_controller2;
  return config;
}

}  // namespace orvan::internal
