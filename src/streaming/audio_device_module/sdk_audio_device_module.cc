#include "streaming/audio_device_module/sdk_audio_device_module.h"

#include "internal/webrtc_compat.h"
#include "streaming/audio_device_module/echo_tap_audio_device_module.h"
#include "streaming/audio_device_module/loopback_audio_device_module.h"
#include "streaming/audio_device_module/sdk_playout_audio_device_module.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "SdkAudioDeviceModule";

// What a scene captures and plays.
struct SceneShape {
  bool capture = false;
  bool forceMicrophone = false;  // else the configured source type
  bool liveMix = false;
  bool echoCancellation = false;
  bool playout = false;
  bool echoReference = false;  // playout feeds the echo reference
};

SceneShape ShapeOf(int32_t scene) {
  switch (scene) {
    case kSdkAudioSceneLivePush: return {true, false, true, false, false, false};
    case kSdkAudioSceneLivePull: return {false, false, false, false, true, false};
    case kSdkAudioSceneCall: return {true, true, false, true, true, true};
    case kSdkAudioSceneConferencePublish: return {true, true, false, true, false, false};
    case kSdkAudioSceneConferenceSubscribe: return {false, false, false, false, true, true};
    case kSdkAudioSceneDesktopShare: return {true, false, false, false, false, false};
    default: return {};
  }
}

}  // namespace

const char* SdkAudioSceneName(int32_t scene) {
  switch (scene) {
    case kSdkAudioSceneLivePush: return "live-push";
    case kSdkAudioSceneLivePull: return "live-pull";
    case kSdkAudioSceneCall: return "call";
    case kSdkAudioSceneConferencePublish: return "conference-publish";
    case kSdkAudioSceneConferenceSubscribe: return "conference-subscribe";
    case kSdkAudioSceneDesktopShare: return "desktop-share";
    default: return "unknown";
  }
}

rtc::scoped_refptr<LoopbackAudioDeviceModule> CreateSdkAudioDeviceModule(
    int32_t scene, const SdkAudioSceneConfig& config) {
  rtc::scoped_refptr<LoopbackAudioDeviceModule> module = LoopbackAudioDeviceModule::Create();
  if (!module) return nullptr;
  const SceneShape shape = ShapeOf(scene);
  module->setCaptureEnabled(shape.capture);
  if (shape.capture) {
    // Live-mix first: for live push the type then only picks the gains.
    module->setLiveMixMode(shape.liveMix);
    module->setAudioSourceType(shape.forceMicrophone ? AUDIO_SOURCE_MICROPHONE
                                                     : config.sourceType);
    module->setEchoCancellation(shape.echoCancellation);
    module->setMicrophoneDeviceId(config.microphoneDeviceId);
  }
  if (shape.playout) {
    rtc::scoped_refptr<SdkPlayoutAudioDeviceModule> player = CreateSdkPlayoutAudioDeviceModule();
    if (!player) {
      RTC_LOG(LS_ERROR) << kTag << ": scene=" << SdkAudioSceneName(scene)
                        << " no playout device component";
      return nullptr;
    }
    module->setInnerPlayoutModule(shape.echoReference
                                      ? streaming::WrapWithEchoReferenceTap(std::move(player))
                                      : rtc::scoped_refptr<webrtc::AudioDeviceModule>(std::move(player)));
  }
  RTC_LOG(LS_INFO) << kTag << ": scene=" << SdkAudioSceneName(scene)
                   << " capture=" << (shape.capture ? 1 : 0) << " playout=" << (shape.playout ? 1 : 0)
                   << " echoReference=" << (shape.echoReference ? 1 : 0)
                   << " aec=" << (module->echoCancellation() ? 1 : 0);
  return module;
}

namespace {

// The capture controls of one module, as a stack hands them to its owner.
class ModuleControls : public ISdkAudioControls {
 public:
  ModuleControls(rtc::scoped_refptr<LoopbackAudioDeviceModule> module, bool followsType,
                 bool hasPlayout)
      : module_(std::move(module)), followsType_(followsType), hasPlayout_(hasPlayout) {}

  void applyAudioConfig(AudioSourceType type, const std::string& microphone) override {
    // The other capturing scenes capture the microphone whatever the owner's type.
    if (followsType_) module_->setAudioSourceType(type);
    module_->setMicrophoneDeviceId(microphone);
  }
  void setMicrophoneDeviceId(const std::string& microphone) override {
    module_->setMicrophoneDeviceId(microphone);
  }
  void setMicrophoneEnabled(bool enabled) override { module_->setMicrophoneEnabled(enabled); }
  void setDesktopAudioEnabled(bool enabled) override { module_->setDesktopAudioEnabled(enabled); }
  void setMicrophoneMuted(bool muted) override { module_->setMicrophoneMuted(muted); }
  bool hasPlayout() const override { return hasPlayout_; }
  void addCaptureFailureObserver(const void* owner, CaptureFailureCallback callback) override {
    if (!callback) return;
    module_->addCaptureFailureObserver(
        owner, [callback = std::move(callback)](AudioSourceError error, const std::string& message) {
          callback(static_cast<int32_t>(error), message);
        });
  }
  void removeCaptureFailureObserver(const void* owner) override { module_->removeCaptureFailureObserver(owner); }

 private:
  const rtc::scoped_refptr<LoopbackAudioDeviceModule> module_;
  const bool followsType_;
  const bool hasPlayout_;
};

}  // namespace

SdkAudioDevice CreateSdkAudioDeviceForStack(int32_t scene, AudioSourceType sourceType,
                                            const std::string& microphoneDeviceId) {
  SdkAudioSceneConfig config;
  config.sourceType = sourceType;
  config.microphoneDeviceId = microphoneDeviceId;
  rtc::scoped_refptr<LoopbackAudioDeviceModule> module = CreateSdkAudioDeviceModule(scene, config);
  SdkAudioDevice device;
  if (!module) return device;
  const SceneShape shape = ShapeOf(scene);
  device.processesAudio = module->echoCancellation();
  device.controls =
      std::make_shared<ModuleControls>(module, shape.capture && !shape.forceMicrophone, shape.playout);
  device.module = module;
  return device;
}

}  // namespace orvan::internal
