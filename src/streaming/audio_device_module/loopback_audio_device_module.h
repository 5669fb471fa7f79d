// The SDK's libwebrtc audio device module: records from the SDK's capture
// source (microphone, system audio or both), plays through an optional inner
// playout module, and applies the application's capture policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "platform/audio_hal.h"
#include "streaming/audio_output/audio_device_change_queue.h"
#include "streaming/audio_device_module/mixed_capture_source.h"
#include "streaming/audio_device_module/webrtc_recorded_audio_sink.h"

namespace orvan::internal {

// Threads: libwebrtc calls the module methods on its worker thread; the policy
// methods come from the owner's control thread; frames arrive on the capture
// source's thread; the microphone watch runs on its own task queue. The main
// mutex serialises source, sink, transport and switching; flags are atomics
// read by the frame path without it. Observers are called outside every lock,
// except the immediate call of addCaptureFailureObserver.
class LoopbackAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  using PreviewCallback = std::function<void(const int16_t* samples, int frames, int channels,
                                             int sampleRate)>;
  using CaptureFailureCallback = std::function<void(AudioSourceError, const std::string&)>;

  // A new module: capture enabled, source type LOOPBACK, no playout.
  static rtc::scoped_refptr<LoopbackAudioDeviceModule> Create();

  // --- Assembly (before Init) ---
  void setCaptureEnabled(bool enabled);
  bool captureEnabled() const;
  void setLiveMixMode(bool enabled);
  void setEchoCancellation(bool enabled);
  bool echoCancellation() const;
  // Every playout method is forwarded to it.
  void setInnerPlayoutModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

  // --- The SDK's controls ---
  // Callable before Init and on a running module: live-mix mode changes
  // gains only, otherwise the capture is rebuilt in place.
  void setAudioSourceType(AudioSourceType type);
  AudioSourceType audioSourceType() const;
  // Every delivered chunk, on the capture thread, while recording.
  void setPreviewCallback(PreviewCallback callback);

  // --- Capture policy ---
  void setMicrophoneEnabled(bool enabled);
  void setDesktopAudioEnabled(bool enabled);
  // The device stays open; the microphone gain is 0 while muted.
  void setMicrophoneMuted(bool muted);
  bool microphoneMuted() const;
  void setRecordingSessionActive(bool active);
  bool recordingSessionActive() const;
  // The microphone to capture (empty: the default input); a running module
  // switches on its watch thread within about 500 ms, without stopping.
  void setMicrophoneDeviceId(const std::string& id);
  // Failures and recoveries of the capture, keyed by owner. An owner added
  // while a failure stands is told at once (inside the observer lock: the
  // callback must not add or remove observers).
  void addCaptureFailureObserver(const void* owner, CaptureFailureCallback callback);
  void removeCaptureFailureObserver(const void* owner);
  AudioSourceError lastCaptureError() const;
  float measuredInputLevel() const;
  // The microphone the capture was last switched to (empty: the default).
  std::string activeMicrophoneId() const;

  // --- webrtc::AudioDeviceModule ---
  int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* volume) const override;
  int32_t MinSpeakerVolume(uint32_t* volume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* volume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delayMs) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  int32_t GetPlayoutUnderrunCount() const override;

 protected:
  LoopbackAudioDeviceModule();
  ~LoopbackAudioDeviceModule() override;

 private:
  // Caller holds the main mutex.
  bool buildSourceLocked();
  void applyModeVolumesLocked();
  void startRecordingLocked();
  void stopRecordingLocked();
  bool usesMicrophone() const;
  // The policy's open/close of the capture; caller holds the main mutex.
  bool setCaptureOpenLocked(bool open);
  void reportCaptureFailure(AudioSourceError error, const std::string& message);
  // On the capture thread.
  void deliver(const AudioFrame& frame);

  // The microphone watch.
  void installMicrophoneWatch();
  void removeMicrophoneWatch();
  void signalMicrophoneWatch();
  std::string resolveMicrophoneDeviceId() const;
  bool microphoneListed(const std::string& id) const;
  bool reconcileMicrophoneDevice();
  // 0 switched, 1 another switch in progress, 2 no usable microphone.
  int swapMicrophoneTo(const std::string& target);

  mutable std::mutex mutex_;
  std::unique_ptr<IMixedCaptureSource> source_;
  webrtc::AudioTransport* transport_ = nullptr;
  std::unique_ptr<WebRtcRecordedAudioSink> sink_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  bool captureEnabled_ = true;
  bool liveMixMode_ = false;
  std::string requestedMicrophoneId_;
  std::string activeMicrophoneId_;
  std::string lastResolvedMicrophoneId_;
  bool retryPending_ = false;
  bool microphoneUnusable_ = false;
  int sampleRate_ = 48000;
  int channels_ = 2;

  std::atomic<AudioSourceType> sourceType_{AUDIO_SOURCE_LOOPBACK};
  std::atomic<bool> echoCancellation_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> recordingInitialized_{false};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> microphoneEnabled_{true};
  std::atomic<bool> desktopAudioEnabled_{true};
  std::atomic<bool> microphoneMuted_{false};
  std::atomic<bool> recordingSessionActive_{false};
  std::atomic<AudioSourceError> lastCaptureError_{AudioSourceError::NONE};
  std::atomic<bool> selectionChanged_{false};
  std::atomic<bool> switchInProgress_{false};
  std::shared_ptr<const PreviewCallback> preview_;  // atomic access only

  std::mutex observerMutex_;
  std::vector<std::pair<const void*, CaptureFailureCallback>> observers_;

  std::unique_ptr<AudioDeviceChangeQueue> watchQueue_;
  std::unique_ptr<IAudioHalWatch> deviceWatch_;
};

// The microphone to open for `requested`: itself when listed, else the
// default input (the last flagged one), else the first listed, else empty.
std::string ResolveMicrophoneDeviceId(const std::vector<AudioSourceDeviceInfo>& devices,
                                      const std::string& requested);

}  // namespace orvan::internal
