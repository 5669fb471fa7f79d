#include "rtc/audio_devices.h"

#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/include/test_audio_device.h"

namespace orvan::internal {
namespace {

// The stand-in module's capture: 48 kHz mono pulsed noise.
constexpr int kTestAdmSampleRateHz = 48000;
constexpr int16_t kTestAdmNoiseAmplitude = 1000;

// Audio device modules need a task-queue factory that outlives them; one per
// process, never destroyed.
webrtc::TaskQueueFactory& AudioTaskQueueFactory() {
  static webrtc::TaskQueueFactory* const factory =
      webrtc::CreateDefaultTaskQueueFactory().release();
  return *factory;
}

}  // namespace

SdkAudioDevice CreateSdkAudioDevice(int32_t /*scene*/, AudioSourceType /*sourceType*/,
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

}  // namespace orvan::internal
