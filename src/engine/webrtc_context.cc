// The WebRTC context's teardown and the libwebrtc pieces the engine's stack is
// built from: audio device modules, codec factories, audio processing and the
// ICE server list.
#include "engine/webrtc_context.h"

#include <algorithm>
#include <utility>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "p2p/base/p2p_constants.h"
#include "rtc_base/time_utils.h"
#include "libyuv/convert.h"

namespace orvan {
namespace {

// The stand-in module's capture: 48 kHz mono pulsed noise.
constexpr int kTestAdmSampleRateHz = 48000;
constexpr int16_t kTestAdmNoiseAmplitude = 1000;

// The call tuning of AEC3's dominant-near-end detector.
constexpr float kCallNearendEnrThreshold = 0.5f;
constexpr float kCallNearendSnrThreshold = 15.f;
constexpr int kCallNearendHoldDuration = 75;
constexpr int kCallNearendTriggerThreshold = 6;

// The noise cap of AGC2's adaptive digital gain, microphone and pass-through.
constexpr float kMicrophoneNoiseCapDbfs = -70.f;
constexpr float kPassThroughNoiseCapDbfs = -50.f;

// Audio device modules need a task-queue factory that outlives them; one per
// process, never destroyed.
webrtc::TaskQueueFactory& AudioTaskQueueFactory() {
  static webrtc::TaskQueueFactory* const factory =
      webrtc::CreateDefaultTaskQueueFactory().release();
  return *factory;
}

// Formats of `offered` named in `names` (in that order) that `other` also has.
std::vector<webrtc::SdpVideoFormat> CommonFormats(
    const std::vector<std::string>& names, const std::vector<webrtc::SdpVideoFormat>& offered,
    const std::vector<webrtc::SdpVideoFormat>& other) {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const std::string& name : names) {
    for (const webrtc::SdpVideoFormat& format : offered) {
      if (format.name == name && format.IsCodecInList(other)) formats.push_back(format);
    }
  }
  return formats;
}

class CallVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  CallVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner,
                          std::vector<webrtc::SdpVideoFormat> formats)
      : inner_(std::move(inner)), formats_(std::move(formats)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!format.IsCodecInList(formats_)) return nullptr;
    return inner_->CreateVideoEncoder(format);
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
  const std::vector<webrtc::SdpVideoFormat> formats_;
};

class CallVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  CallVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                          std::vector<webrtc::SdpVideoFormat> formats)
      : inner_(std::move(inner)), formats_(std::move(formats)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    if (!format.IsCodecInList(formats_)) return nullptr;
    return inner_->CreateVideoDecoder(format);
  }

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
  const std::vector<webrtc::SdpVideoFormat> formats_;
};

// What both configurations share: the whole record is written, gain
// controller 1 off, AGC2's adaptive digital gain at the call's levels.
webrtc::AudioProcessing::Config BaseProcessingConfig() {
  using Config = webrtc::AudioProcessing::Config;
  Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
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

// ---- OrvanVideoTrackSource ----

void OrvanVideoTrackSource::setMaxEncodeResolution(int32_t width, int32_t height) {
  maxWidth_ = width;
  maxHeight_ = height;
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::maxEncodeResolution() const {
  return {maxWidth_.load(), maxHeight_.load()};
}

std::pair<int32_t, int32_t> OrvanVideoTrackSource::lastFrameSize() const {
  return {lastWidth_.load(), lastHeight_.load()};
}

void OrvanVideoTrackSource::deliverFrame(const webrtc::VideoFrame& frame) {
  lastWidth_ = frame.width();
  lastHeight_ = frame.height();
  OnFrame(frame);
}

// ---- WebRTCContext ----

InteractiveEngineImpl::WebRTCContext::~WebRTCContext() {
  sdkAdm = nullptr;
  releaseMedia();
  releaseAudioDevice();
  stopThreads();
}

void InteractiveEngineImpl::WebRTCContext::releaseMedia() {
  auto drop = [this] {
    screenTrack = nullptr;
    screenSource = nullptr;
    videoTrack = nullptr;
    audioTrack = nullptr;
    audioSource = nullptr;
    cameraSource = nullptr;
    factory = nullptr;
    audioProcessing = nullptr;
  };
  if (signalingThread) {
    signalingThread->BlockingCall(drop);
  } else {
    drop();
  }
}

void InteractiveEngineImpl::WebRTCContext::releaseAudioDevice() {
  if (!workerThread || !adm) return;
  workerThread->BlockingCall([module = std::move(adm)]() mutable {
    module->Terminate();
    module = nullptr;
  });
}

void InteractiveEngineImpl::WebRTCContext::stopThreads() {
  if (workerThread) workerThread->BlockingCall([] {});
  if (networkThread) networkThread->BlockingCall([] {});
  for (auto* thread : {&signalingThread, &workerThread, &networkThread}) {
    if (*thread) (*thread)->Stop();
    thread->reset();
  }
}

namespace internal {

SdkAudioDevice CreateEngineAudioDevice(int32_t /*scene*/, AudioSourceType /*sourceType*/,
                                       const std::string& /*recordingDeviceId*/) {
  SdkAudioDevice device;
  device.module = webrtc::TestAudioDeviceModule::Create(
      &AudioTaskQueueFactory(),
      webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(kTestAdmNoiseAmplitude,
                                                               kTestAdmSampleRateHz),
      webrtc::TestAudioDeviceModule::CreateDiscardRenderer(kTestAdmSampleRateHz));
  return device;
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformDefaultAudioDevice() {
  return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kPlatformDefaultAudio,
                                           &AudioTaskQueueFactory());
}

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateCallAudioEncoderFactory() {
  return webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722,
                                           webrtc::AudioEncoderG711>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateCallAudioDecoderFactory() {
  return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                           webrtc::AudioDecoderG711>();
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreateCallVideoEncoderFactory(
    const std::vector<std::string>& codecNames) {
  auto encoders = webrtc::CreateBuiltinVideoEncoderFactory();
  const auto decoderFormats = webrtc::CreateBuiltinVideoDecoderFactory()->GetSupportedFormats();
  auto formats = CommonFormats(codecNames, encoders->GetSupportedFormats(), decoderFormats);
  return std::make_unique<CallVideoEncoderFactory>(std::move(encoders), std::move(formats));
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreateCallVideoDecoderFactory(
    const std::vector<std::string>& codecNames) {
  auto decoders = webrtc::CreateBuiltinVideoDecoderFactory();
  const auto encoderFormats = webrtc::CreateBuiltinVideoEncoderFactory()->GetSupportedFormats();
  auto formats = CommonFormats(codecNames, decoders->GetSupportedFormats(), encoderFormats);
  return std::make_unique<CallVideoDecoderFactory>(std::move(decoders), std::move(formats));
}

webrtc::AudioProcessing::Config MicrophoneProcessingConfig() {
  webrtc::AudioProcessing::Config config = BaseProcessingConfig();
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.gain_controller1.analog_gain_controller.enabled = true;
  config.gain_controller2.enabled = true;
  config.gain_controller2.adaptive_digital.enabled = true;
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

std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame) {
  const int width = frame.width();
  const int height = frame.height();
  if (width < 1 || height < 1) return std::nullopt;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
  switch (frame.type()) {
    case VideoFrameType::I420:
      if (!frame.dataY() || !frame.dataU() || !frame.dataV()) return std::nullopt;
      buffer = webrtc::I420Buffer::Copy(width, height, frame.dataY(), frame.strideY(),
                                        frame.dataU(), frame.strideU(), frame.dataV(),
                                        frame.strideV());
      break;
    case VideoFrameType::NV12:
      if (!frame.dataY() || !frame.dataUV()) return std::nullopt;
      buffer = webrtc::I420Buffer::Create(width, height);
      libyuv::NV12ToI420(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(),
                         buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                         buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                         height);
      break;
    default: {
      const std::shared_ptr<IVideoFrame> i420 = frame.toI420();
      if (!i420 || i420->type() != VideoFrameType::I420) return std::nullopt;
      return ToWebRtcVideoFrame(*i420);
    }
  }
  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
  switch (frame.rotation()) {
    case 90:
      rotation = webrtc::kVideoRotation_90;
      break;
    case 180:
      rotation = webrtc::kVideoRotation_180;
      break;
    case 270:
      rotation = webrtc::kVideoRotation_270;
      break;
    default:
      break;
  }
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(rtc::TimeMicros())
      .build();
}

void ScaleIceTiming(webrtc::PeerConnectionInterface::RTCConfiguration& config, double speed) {
  if (!(speed > 1.0)) return;
  const auto scaled = [speed](int defaultMs) {
    return std::max(1, static_cast<int>(static_cast<double>(defaultMs) / speed));
  };
  config.ice_connection_receiving_timeout = scaled(cricket::RECEIVING_TIMEOUT);
  config.ice_unwritable_timeout = scaled(cricket::CONNECTION_WRITE_CONNECT_TIMEOUT);
  config.ice_inactive_timeout = scaled(cricket::CONNECTION_WRITE_TIMEOUT);
  config.ice_check_interval_strong_connectivity = scaled(cricket::STRONG_PING_INTERVAL);
  config.ice_check_interval_weak_connectivity = scaled(cricket::WEAK_PING_INTERVAL);
  config.stable_writable_connection_ping_interval_ms =
      scaled(cricket::STRONG_AND_STABLE_WRITABLE_CONNECTION_PING_INTERVAL);
}

webrtc::PeerConnectionInterface::IceServers BuildIceServers(
    const std::vector<EngineConfig::IceServerInfo>& configured,
    const InteractiveEngineImpl::TurnCredentials& turn) {
  webrtc::PeerConnectionInterface::IceServers servers;
  for (const EngineConfig::IceServerInfo& entry : configured) {
    if (entry.url.empty()) continue;
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = {entry.url};
    if (!entry.username.empty()) server.username = entry.username;
    if (!entry.credential.empty()) server.password = entry.credential;
    servers.push_back(std::move(server));
  }
  if (!turn.uris.empty()) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = turn.uris;
    if (!turn.username.empty()) server.username = turn.username;
    if (!turn.credential.empty()) server.password = turn.credential;
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace internal
}  // namespace orvan
