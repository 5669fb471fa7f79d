// One WebRTC stack: three threads, an audio device module, audio processing
// and codec factories held together by one peer-connection factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc/audio_devices.h"
#include "rtc/media_proxy.h"
#include "orvan/engine_types.h"
#include "rtc_base/socket_server.h"

namespace orvan::internal {

// What a stack is built with; everything comes from the caller.
struct RtcStackOptions {
  enum class AudioProcessing {
    kCall,       // CreateCallAudioProcessing: AEC3 and friends for a microphone
    kStreaming,  // StreamingProcessingConfig: every stage off
  };

  std::string networkThreadName;
  std::string workerThreadName;
  std::string signalingThreadName;
  // The factory's task queues; empty: libwebrtc's default.
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueues;
  // Put in front of the stack's own log lines.
  std::string logPrefix;

  // The SDK audio device module is made for this scene and source.
  int32_t audioScene = 0;
  AudioSourceType audioSource = AUDIO_SOURCE_MICROPHONE;
  std::string recordingDeviceId;
  // Makes the SDK audio device module; empty: libwebrtc's test module
  // (CreateSdkAudioDevice).
  SdkAudioDeviceFactory sdkAudioDevices;
  // A microphone falls back to libwebrtc's platform-default module when the
  // SDK's cannot start.
  bool platformAudioFallback = false;
  AudioProcessing audioProcessing = AudioProcessing::kCall;

  // Handed to the factory; both must be set. The stack sends only formats the
  // decoders offer too (SendOnlyReceivableFormats).
  std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders;
  std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders;
  // Audio codec factories; empty: CreateCallAudioEncoderFactory and
  // CreateCallAudioDecoderFactory.
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> audioEncoders;
  rtc::scoped_refptr<webrtc::AudioDecoderFactory> audioDecoders;

  // Peer connections gather on the loopback interface only (tests).
  bool loopbackNetworkOnly = false;
  // TCP candidates and TURN over TCP or TLS go through this HTTP proxy;
  // empty: direct.
  std::optional<MediaProxyConfig> mediaProxy;
  // The network thread's socket server; empty: NetworkSocketServer. Tests
  // put a packet dropper here.
  std::function<std::unique_ptr<rtc::SocketServer>()> networkSocketServer;
  // With the default socket server: how many consecutive network tasks'
  // datagrams may leave together (NetworkSocketServer's batch span).
  int networkSendSpan = 1;
  // Makes the worker thread, unstarted; empty: a plain webrtc::Thread.
  std::function<std::unique_ptr<webrtc::Thread>()> workerThread;
  // With the default socket server: the signaling thread's tasks and
  // blocking calls run ahead of the tasks others queued on the network
  // thread (rtc/run_ahead_lane.h), for a stack whose many connections' media
  // would hold every negotiation step back.
  bool signalingAheadOnNetwork = false;
};

// Built once by build(); torn down in the safe order whether it was fully
// built or not: what the owner made from the factory and the factory itself
// on the signaling thread, the audio device module on the worker thread, then
// the threads (signaling, worker, network).
//
// Threads: build and the teardown steps run on the owner's thread, never on
// one of the stack's own; the accessors are read-only between them. Users
// create peer connections, tracks and sources from factory() on its threads.
class RtcStack {
 public:
  // What the audio device module was last told to capture.
  struct AudioConfig {
    AudioSourceType sourceType = AUDIO_SOURCE_MICROPHONE;
    std::string microphoneDeviceId;
  };

  RtcStack() = default;
  ~RtcStack();
  RtcStack(const RtcStack&) = delete;
  RtcStack& operator=(const RtcStack&) = delete;

  // Starts the threads, chooses the audio device module and makes the
  // factory; true when the factory exists. Called once.
  bool build(RtcStackOptions options);

  webrtc::Thread* networkThread() const { return networkThread_.get(); }
  webrtc::Thread* workerThread() const { return workerThread_.get(); }
  webrtc::Thread* signalingThread() const { return signalingThread_.get(); }
  webrtc::PeerConnectionFactoryInterface* factory() const { return factory_.get(); }
  // The factory's network manager and packet socket factory, for a peer
  // connection that brings its own port allocator; owned by the factory and
  // used on the network thread only.
  rtc::NetworkManager* networkManager() const { return networkManager_; }
  rtc::PacketSocketFactory* packetSocketFactory() const { return packetSocketFactory_; }
  const webrtc::FieldTrialsView* fieldTrials() const { return fieldTrials_; }
  // The call's audio processing, as handed to the factory.
  webrtc::AudioProcessing* audioProcessing() const { return audioProcessing_.get(); }
  // The module handed to the factory; null when libwebrtc uses its own.
  webrtc::AudioDeviceModule* audioDevice() const { return audioDevice_.get(); }
  // The SDK's own module when it is the one in use, and whether it already
  // cancels echo, suppresses noise and controls gain itself.
  webrtc::AudioDeviceModule* sdkAudioDevice() const { return sdkAudioDevice_.get(); }
  bool sdkAudioDeviceProcessesAudio() const { return sdkAudioDeviceProcessesAudio_; }
  // The audio scene the module was made for.
  int32_t audioScene() const { return audioScene_; }

  // Hands the capture settings to the SDK audio device module; nothing
  // without one. Free-threaded.
  void applyAudioConfig(AudioSourceType sourceType, const std::string& microphoneDeviceId);
  void setMicrophoneDeviceId(const std::string& microphoneDeviceId);
  // The SDK module's capture controls; null without one (or with libwebrtc's
  // test module). Free-threaded.
  std::shared_ptr<ISdkAudioControls> sdkAudioControls() const;
  AudioConfig audioConfig() const;

  // Teardown, step by step for owners with work between the steps; the
  // destructor runs whichever is left.
  // Runs `dropFirst` (the owner's tracks and sources), then drops the
  // factory and audio processing, on the signaling thread (the calling
  // thread when there is none).
  void releaseFactory(const std::function<void()>& dropFirst = {});
  // Terminates and drops the module in use on the worker thread.
  void releaseAudioDevice();
  // Lets the worker and network threads finish their queued work, then stops
  // and destroys signaling, worker and network threads, in that order.
  void stopThreads();

 private:
  bool startThreads(const RtcStackOptions& options);
  bool onOwnThread() const;
  void chooseAudioDevice(const RtcStackOptions& options);
  // What CreatePeerConnectionFactory would fill in, with the SDK's send-side
  // transport controller; takes the video codec factories from `options`.
  webrtc::PeerConnectionFactoryDependencies factoryDependencies(RtcStackOptions& options);

  std::string logPrefix_;
  std::unique_ptr<webrtc::Thread> networkThread_;
  std::unique_ptr<webrtc::Thread> workerThread_;
  std::unique_ptr<webrtc::Thread> signalingThread_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::NetworkManager* networkManager_ = nullptr;
  rtc::PacketSocketFactory* packetSocketFactory_ = nullptr;
  const webrtc::FieldTrialsView* fieldTrials_ = nullptr;
  rtc::scoped_refptr<webrtc::AudioProcessing> audioProcessing_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> sdkAudioDevice_;
  bool sdkAudioDeviceProcessesAudio_ = false;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice_;
  int32_t audioScene_ = 0;

  mutable std::mutex audioMutex_;
  // Whether the SDK module was started; stays after teardown, as settings
  // handed to a stack being torn down are harmless.
  bool hasSdkAudioDevice_ = false;
  AudioConfig audioConfig_;
  std::shared_ptr<ISdkAudioControls> sdkAudioControls_;
};

}  // namespace orvan::internal
