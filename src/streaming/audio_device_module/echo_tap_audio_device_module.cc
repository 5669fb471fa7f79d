#include "streaming/audio_device_module/echo_tap_audio_device_module.h"

#include <atomic>
#include <utility>

#include "api/make_ref_counted.h"
#include "streaming/audio_device_module/echo_reference_bus.h"

namespace orvan::streaming {
namespace {

// Forwards everything to the wrapped playout module; its transport sees every
// played block on the way out and copies it into the echo reference.
class EchoTapAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  // `timed`: the same module as `inner` when it reports what it plays (then
  // the transport is not tapped), else null.
  EchoTapAudioDeviceModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                           internal::SdkPlayoutAudioDeviceModule* timed)
      : inner_(std::move(inner)), timed_(timed), tap_(this), feeder_(this) {
    if (timed_) {
      timed_->setPlayedAudioObserver([this](const int16_t* pcm, size_t frames, size_t channels,
                                            int rate, int64_t playTimeNs) {
        feeder_.pushDeviceAudio(pcm, frames, channels, rate, playTimeNs);
      });
    }
  }

  ~EchoTapAudioDeviceModule() override {
    inner_->StopPlayout();
    if (timed_) timed_->setPlayedAudioObserver(nullptr);
    inner_->StopRecording();
    inner_->RegisterAudioCallback(nullptr);
    feeder_.release();
  }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    if (!transport) {
      const int32_t result = inner_->RegisterAudioCallback(nullptr);
      downstream_.store(nullptr, std::memory_order_release);
      feeder_.release();
      return result;
    }
    downstream_.store(transport, std::memory_order_release);
    return inner_->RegisterAudioCallback(&tap_);
  }
  int32_t Terminate() override {
    const int32_t result = inner_->Terminate();
    feeder_.release();
    return result;
  }
  int32_t StopPlayout() override {
    const int32_t result = inner_->StopPlayout();
    feeder_.release();
    return result;
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    return inner_->ActiveAudioLayer(layer);
  }
  int32_t Init() override { return inner_->Init(); }
  bool Initialized() const override { return inner_->Initialized(); }
  int16_t PlayoutDevices() override { return inner_->PlayoutDevices(); }
  int16_t RecordingDevices() override { return inner_->RecordingDevices(); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->PlayoutDeviceName(index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->RecordingDeviceName(index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return inner_->SetPlayoutDevice(index); }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return inner_->SetPlayoutDevice(device);
  }
  int32_t SetRecordingDevice(uint16_t index) override { return inner_->SetRecordingDevice(index); }
  int32_t SetRecordingDevice(WindowsDeviceType device) override {
    return inner_->SetRecordingDevice(device);
  }
  int32_t PlayoutIsAvailable(bool* available) override {
    return inner_->PlayoutIsAvailable(available);
  }
  int32_t InitPlayout() override { return inner_->InitPlayout(); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override {
    return inner_->RecordingIsAvailable(available);
  }
  int32_t InitRecording() override { return inner_->InitRecording(); }
  bool RecordingIsInitialized() const override { return inner_->RecordingIsInitialized(); }
  int32_t StartPlayout() override { return inner_->StartPlayout(); }
  bool Playing() const override { return inner_->Playing(); }
  int32_t StartRecording() override { return inner_->StartRecording(); }
  int32_t StopRecording() override { return inner_->StopRecording(); }
  bool Recording() const override { return inner_->Recording(); }
  int32_t InitSpeaker() override { return inner_->InitSpeaker(); }
  bool SpeakerIsInitialized() const override { return inner_->SpeakerIsInitialized(); }
  int32_t InitMicrophone() override { return inner_->InitMicrophone(); }
  bool MicrophoneIsInitialized() const override { return inner_->MicrophoneIsInitialized(); }
  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    return inner_->SpeakerVolumeIsAvailable(available);
  }
  int32_t SetSpeakerVolume(uint32_t volume) override { return inner_->SetSpeakerVolume(volume); }
  int32_t SpeakerVolume(uint32_t* volume) const override { return inner_->SpeakerVolume(volume); }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    return inner_->MaxSpeakerVolume(volume);
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    return inner_->MinSpeakerVolume(volume);
  }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return inner_->MicrophoneVolumeIsAvailable(available);
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    return inner_->SetMicrophoneVolume(volume);
  }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    return inner_->MicrophoneVolume(volume);
  }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override {
    return inner_->MaxMicrophoneVolume(volume);
  }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override {
    return inner_->MinMicrophoneVolume(volume);
  }
  int32_t SpeakerMuteIsAvailable(bool* available) override {
    return inner_->SpeakerMuteIsAvailable(available);
  }
  int32_t SetSpeakerMute(bool enable) override { return inner_->SetSpeakerMute(enable); }
  int32_t SpeakerMute(bool* enabled) const override { return inner_->SpeakerMute(enabled); }
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    return inner_->MicrophoneMuteIsAvailable(available);
  }
  int32_t SetMicrophoneMute(bool enable) override { return inner_->SetMicrophoneMute(enable); }
  int32_t MicrophoneMute(bool* enabled) const override { return inner_->MicrophoneMute(enabled); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return inner_->StereoPlayoutIsAvailable(available);
  }
  int32_t SetStereoPlayout(bool enable) override { return inner_->SetStereoPlayout(enable); }
  int32_t StereoPlayout(bool* enabled) const override { return inner_->StereoPlayout(enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return inner_->StereoRecordingIsAvailable(available);
  }
  int32_t SetStereoRecording(bool enable) override { return inner_->SetStereoRecording(enable); }
  int32_t StereoRecording(bool* enabled) const override {
    return inner_->StereoRecording(enabled);
  }
  int32_t PlayoutDelay(uint16_t* delayMs) const override { return inner_->PlayoutDelay(delayMs); }
  bool BuiltInAECIsAvailable() const override { return inner_->BuiltInAECIsAvailable(); }
  bool BuiltInAGCIsAvailable() const override { return inner_->BuiltInAGCIsAvailable(); }
  bool BuiltInNSIsAvailable() const override { return inner_->BuiltInNSIsAvailable(); }
  int32_t EnableBuiltInAEC(bool enable) override { return inner_->EnableBuiltInAEC(enable); }
  int32_t EnableBuiltInAGC(bool enable) override { return inner_->EnableBuiltInAGC(enable); }
  int32_t EnableBuiltInNS(bool enable) override { return inner_->EnableBuiltInNS(enable); }
  int32_t GetPlayoutUnderrunCount() const override { return inner_->GetPlayoutUnderrunCount(); }

 private:
  // Runs on the wrapped module's playout thread.
  class TapTransport : public webrtc::AudioTransport {
   public:
    explicit TapTransport(EchoTapAudioDeviceModule* owner) : owner_(owner) {}

    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame,
                                    size_t channels, uint32_t rate, uint32_t delayMs,
                                    int32_t drift, uint32_t micLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override {
      webrtc::AudioTransport* down = owner_->downstream_.load(std::memory_order_acquire);
      if (!down) return 0;
      return down->RecordedDataIsAvailable(samples, frames, bytesPerFrame, channels, rate,
                                           delayMs, drift, micLevel, keyPressed, newMicLevel);
    }
    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame,
                                    size_t channels, uint32_t rate, uint32_t delayMs,
                                    int32_t drift, uint32_t micLevel, bool keyPressed,
                                    uint32_t& newMicLevel, int64_t captureTimeNs) override {
      webrtc::AudioTransport* down = owner_->downstream_.load(std::memory_order_acquire);
      if (!down) return 0;
      return down->RecordedDataIsAvailable(samples, frames, bytesPerFrame, channels, rate,
                                           delayMs, drift, micLevel, keyPressed, newMicLevel,
                                           captureTimeNs);
    }
    int32_t NeedMorePlayData(size_t frames, size_t bytesPerFrame, size_t channels,
                             uint32_t rate, void* data, size_t& samplesOut, int64_t* elapsedMs,
                             int64_t* ntpMs) override {
      webrtc::AudioTransport* down = owner_->downstream_.load(std::memory_order_acquire);
      if (!down) {
        samplesOut = 0;
        return 0;
      }
      const int32_t result = down->NeedMorePlayData(frames, bytesPerFrame, channels, rate, data,
                                                    samplesOut, elapsedMs, ntpMs);
      if (!owner_->timed_ && result == 0 && bytesPerFrame == 2 * channels &&
          samplesOut == frames * channels) {
        owner_->feeder_.pushPlayed(static_cast<const int16_t*>(data), static_cast<int>(frames),
                                   static_cast<int>(channels), static_cast<int>(rate),
                                   owner_->estimatedPlayTimeNs());
      }
      return result;
    }
    void PullRenderData(int bitsPerSample, int rate, size_t channels, size_t frames, void* data,
                        int64_t* elapsedMs, int64_t* ntpMs) override {
      webrtc::AudioTransport* down = owner_->downstream_.load(std::memory_order_acquire);
      if (down) {
        down->PullRenderData(bitsPerSample, rate, channels, frames, data, elapsedMs, ntpMs);
      }
      if (!owner_->timed_ && bitsPerSample == 16) {
        owner_->feeder_.pushPlayed(static_cast<const int16_t*>(data), static_cast<int>(frames),
                                   static_cast<int>(channels), rate, owner_->estimatedPlayTimeNs());
      }
    }

   private:
    EchoTapAudioDeviceModule* const owner_;
  };

  // Untimed modules: a block asked for now is heard after the module's
  // playout delay.
  int64_t estimatedPlayTimeNs() const {
    uint16_t delayMs = 0;
    if (inner_->PlayoutDelay(&delayMs) != 0) delayMs = 0;
    return SteadyNowNs() + int64_t{delayMs} * 1'000'000;
  }

  const rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  internal::SdkPlayoutAudioDeviceModule* const timed_;
  TapTransport tap_;
  // Used on the playout thread only (its release is thread-safe).
  EchoReferenceFeeder feeder_;
  std::atomic<webrtc::AudioTransport*> downstream_{nullptr};
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioDeviceModule> WrapWithEchoReferenceTap(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner) {
  if (!inner) return nullptr;
  return rtc::make_ref_counted<EchoTapAudioDeviceModule>(std::move(inner), nullptr);
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> WrapWithEchoReferenceTap(
    rtc::scoped_refptr<internal::SdkPlayoutAudioDeviceModule> inner) {
  if (!inner) return nullptr;
  internal::SdkPlayoutAudioDeviceModule* timed = inner.get();
  return rtc::make_ref_counted<EchoTapAudioDeviceModule>(
      rtc::scoped_refptr<webrtc::AudioDeviceModule>(std::move(inner)), timed);
}

}  // namespace orvan::streaming
