// The WebRTC stack shared by the SDK's publishing paths: three threads, an
// audio device module, audio processing and codec factories held together by
// one peer-connection factory, built once per audio scene and shared.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "internal/webrtc_compat.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "orvan/engine_types.h"

namespace orvan::streaming {

// One shared stack. Users create peer connections, tracks and sources from
// `factory` on its threads; they never change the members.
//
// Threads: built under AcquireRtcRuntime's lock; the members are read-only
// afterwards. The last reference must not be dropped on one of the
// runtime's own threads (teardown stops them).
class RtcRuntime {
 public:
  // What the audio device module was last told to capture.
  struct AudioConfig {
    AudioSourceType sourceType = AUDIO_SOURCE_MICROPHONE;
    std::string microphoneDeviceId;
  };

  RtcRuntime() = default;
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  // Builds the stack; true when the factory exists. Called once.
  bool build(AudioSourceType sourceType, const std::string& microphoneDeviceId,
             bool livePushScene, bool conferenceScene);

  // Hands the capture settings to the audio device module; nothing without
  // one. Free-threaded.
  void applyAudioConfig(AudioSourceType sourceType, const std::string& microphoneDeviceId);
  void setMicrophoneDeviceId(const std::string& microphoneDeviceId);
  AudioConfig audioConfig() const;

  // Every processing stage off, so captured audio keeps its channels and is
  // not altered.
  static webrtc::AudioProcessing::Config streamingApmConfig();

  std::unique_ptr<webrtc::Thread> networkThread;
  std::unique_ptr<webrtc::Thread> workerThread;
  std::unique_ptr<webrtc::Thread> signalingThread;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice;
  // The audio scene the module was made for (0 live push, 3 conference
  // publish, 5 desktop share).
  int32_t audioScene = 0;

 private:
  bool startThreads();

  mutable std::mutex audioMutex_;
  AudioConfig audioConfig_;
};

// The live runtime of the scene (livePushScene, conferenceScene), with the
// audio settings applied to it, or a newly built one; empty when building
// failed. Callers of all scenes wait while a runtime is built.
std::shared_ptr<RtcRuntime> AcquireRtcRuntime(AudioSourceType sourceType,
                                              const std::string& microphoneDeviceId,
                                              bool livePushScene, bool conferenceScene);

// Points the audio device module of every live runtime at the microphone.
void ApplyMicrophoneDeviceToAllRuntimes(const std::string& microphoneDeviceId);

}  // namespace orvan::streaming
