// The audio device modules a WebRTC stack can be built with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "orvan/engine_types.h"

namespace orvan::internal {

// The SDK audio device module of one audio scene; `processesAudio` tells that
// it already runs echo cancellation, noise suppression and gain control.
// The application's capture controls of an SDK audio device module.
// Free-threaded (the owner's control thread, the device selection's worker).
class ISdkAudioControls {
 public:
  virtual ~ISdkAudioControls() = default;
  // Capture settings handed to the stack (source type, microphone id).
  virtual void applyAudioConfig(AudioSourceType sourceType, const std::string& microphoneId) = 0;
  virtual void setMicrophoneDeviceId(const std::string& microphoneId) = 0;
  virtual void setMicrophoneEnabled(bool enabled) = 0;
  virtual void setDesktopAudioEnabled(bool enabled) = 0;
  virtual void setMicrophoneMuted(bool muted) = 0;
  // Whether the module plays remote audio at all.
  virtual bool hasPlayout() const = 0;

  // Failures of the module's capture (`error` an AudioSourceError value of
  // 1 or more) and its recovery (0), with a text, keyed by owner. An owner
  // added while a failure stands is told at once, on the registering thread;
  // later reports come on the module's threads. A callback must not add or
  // remove observers; once removed it may still run once, from a report
  // that had already taken its copy. Modules without capture report nothing.
  using CaptureFailureCallback = std::function<void(int32_t error, const std::string& message)>;
  virtual void addCaptureFailureObserver(const void* owner, CaptureFailureCallback callback) {}
  virtual void removeCaptureFailureObserver(const void* owner) {}
};

// Registers `target` as `owner`'s capture-failure observer of `controls`
// for as long as it lives: once destroyed, `target` is never called again,
// also not by a report that had already taken its copy of the callback.
// Destroy it on a thread other than the module's reporting one, never from
// inside `target`.
class CaptureFailureObservation {
 public:
  CaptureFailureObservation(std::shared_ptr<ISdkAudioControls> controls, const void* owner,
                            ISdkAudioControls::CaptureFailureCallback target)
      : controls_(std::move(controls)), owner_(owner), relay_(std::make_shared<Relay>()) {
    relay_->target = std::move(target);
    controls_->addCaptureFailureObserver(owner_, [relay = relay_](int32_t error, const std::string& message) {
      std::lock_guard<std::mutex> lock(relay->mutex);
      if (relay->target) relay->target(error, message);
    });
  }
  ~CaptureFailureObservation() {
    controls_->removeCaptureFailureObserver(owner_);
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->target = nullptr;
  }
  CaptureFailureObservation(const CaptureFailureObservation&) = delete;
  CaptureFailureObservation& operator=(const CaptureFailureObservation&) = delete;

 private:
  struct Relay {
    std::mutex mutex;
    ISdkAudioControls::CaptureFailureCallback target;  // mutex
  };
  const std::shared_ptr<ISdkAudioControls> controls_;
  const void* const owner_;
  const std::shared_ptr<Relay> relay_;
};

struct SdkAudioDevice {
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  bool processesAudio = false;
  // Null when the module takes no settings (libwebrtc's test module). It may
  // hold the module: drop it with the module, on the worker thread.
  std::shared_ptr<ISdkAudioControls> controls;
};

// Makes the SDK audio device module of a scene for a stack (the SDK's own
// modules live above this folder and are handed in by the stack's owner).
// Called on the WebRTC worker thread.
using SdkAudioDeviceFactory = std::function<SdkAudioDevice(
    int32_t scene, AudioSourceType sourceType, const std::string& recordingDeviceId)>;

// The SDK audio device module for `scene` (0 live push, 2 call, 3 conference
// publish, 5 desktop share), or a null module when none can be made. Until
// the owner hands in the SDK's own (RtcStackOptions::sdkAudioDevices) this
// is libwebrtc's test module: a pulsed-noise capturer and a renderer that discards, processing
// nothing. Call on the WebRTC worker thread.
SdkAudioDevice CreateSdkAudioDevice(int32_t scene, AudioSourceType sourceType,
                                    const std::string& recordingDeviceId);

// libwebrtc's platform-default module (in this build a silent dummy), or null.
// Call on the WebRTC worker thread.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformDefaultAudioDevice();

}  // namespace orvan::internal
