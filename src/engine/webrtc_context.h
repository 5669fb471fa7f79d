// The engine's shared WebRTC stack and the libwebrtc pieces it is built from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "engine/interactive_engine_impl.h"
#include "internal/webrtc_compat.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "orvan/engine_types.h"
#include "orvan/video_frame.h"

namespace orvan {

// The engine's local video source (camera or screen): a local, never remote,
// source that capture feeds through deliverFrame.
//
// Threads: free-threaded; libwebrtc calls the source interface on its own
// threads.
class OrvanVideoTrackSource : public webrtc::AdaptedVideoTrackSource {
 public:
  OrvanVideoTrackSource() = default;

  // The largest frame size the encoder should get; read by the send caps.
  void setMaxEncodeResolution(int32_t width, int32_t height);
  std::pair<int32_t, int32_t> maxEncodeResolution() const;
  // The size of the last frame delivered; 0 x 0 before the first.
  std::pair<int32_t, int32_t> lastFrameSize() const;

  void deliverFrame(const webrtc::VideoFrame& frame);

  // webrtc::VideoTrackSourceInterface
  webrtc::MediaSourceInterface::SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<int32_t> maxWidth_{0};
  std::atomic<int32_t> maxHeight_{0};
  std::atomic<int32_t> lastWidth_{0};
  std::atomic<int32_t> lastHeight_{0};
};

// One WebRTC stack per engine. Members are declared in the order they are
// built; the destructor tears a stack down in the safe order whether it was
// fully built or not: the audio device module on the worker thread, tracks,
// sources and factory on the signaling thread, then the threads themselves.
//
// Threads: owned by the engine and touched on "engine_ctrl" only (and by
// release and the engine's destructor).
struct InteractiveEngineImpl::WebRTCContext {
  WebRTCContext() = default;
  ~WebRTCContext();
  WebRTCContext(const WebRTCContext&) = delete;
  WebRTCContext& operator=(const WebRTCContext&) = delete;

  std::unique_ptr<webrtc::Thread> networkThread;
  std::unique_ptr<webrtc::Thread> workerThread;
  std::unique_ptr<webrtc::Thread> signalingThread;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  // The call's audio processing, as handed to the factory.
  rtc::scoped_refptr<webrtc::AudioProcessing> audioProcessing;
  rtc::scoped_refptr<OrvanVideoTrackSource> cameraSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack;
  rtc::scoped_refptr<OrvanVideoTrackSource> screenSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
  // The SDK's own module when one is in use, and whether it already cancels
  // echo, suppresses noise and controls gain itself.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> sdkAdm;
  bool sdkAdmProcessesAudio = false;
  // The module handed to the factory; null when libwebrtc uses its own.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
  bool initialized = false;
  // Holders disposed on this stack. Each must be gone before the threads
  // stop: a sender that still held one would call a proxy of a dead thread.
  std::vector<std::weak_ptr<PeerHolder>> disposedHolders;
  // Every holder made on this stack keeps a copy until its destruction has
  // finished; one owner left means no holder is still releasing anything.
  std::shared_ptr<const int> holderToken = std::make_shared<const int>(0);

  // Drops tracks, sources and factory on the signaling thread (the calling
  // thread when there is none), in that order.
  void releaseMedia();
  // Terminates and drops the module in use on the worker thread.
  void releaseAudioDevice();
  // Lets the worker and network threads finish their queued work, then stops
  // and destroys signaling, worker and network threads, in that order.
  void stopThreads();
};

namespace internal {

// The SDK audio device module of one audio scene; `processesAudio` tells that
// it already runs echo cancellation, noise suppression and gain control.
struct SdkAudioDevice {
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  bool processesAudio = false;
};

// The audio device module of the engine's stack for `scene` (2 "call",
// 5 "desktop-share"), or a null module when none can be made. Until the SDK's
// own loopback-capable module exists this is libwebrtc's test module: a
// pulsed-noise capturer and a renderer that discards, processing nothing.
// Call on the WebRTC worker thread.
SdkAudioDevice CreateEngineAudioDevice(int32_t scene, AudioSourceType sourceType,
                                       const std::string& recordingDeviceId);

// libwebrtc's platform-default module (in this build a silent dummy), or null.
// Call on the WebRTC worker thread.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformDefaultAudioDevice();

// Opus, G722, PCMU and PCMA: the builtin factories of this libwebrtc lack Opus.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateCallAudioEncoderFactory();
rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateCallAudioDecoderFactory();

// Factories that offer the codecs of `codecNames`, in that order, and only
// the formats for which this build has both an encoder and a decoder.
std::unique_ptr<webrtc::VideoEncoderFactory> CreateCallVideoEncoderFactory(
    const std::vector<std::string>& codecNames);
std::unique_ptr<webrtc::VideoDecoderFactory> CreateCallVideoDecoderFactory(
    const std::vector<std::string>& codecNames);

// The two fixed audio-processing configurations of a call: the microphone
// one (AEC3, high-pass filter, moderate noise suppression, AGC2 with a
// -70 dBFS noise cap) and the pass-through one (no processing).
webrtc::AudioProcessing::Config MicrophoneProcessingConfig();
webrtc::AudioProcessing::Config PassThroughProcessingConfig();
// AEC3 with the call tuning of the dominant-near-end detector.
std::unique_ptr<webrtc::EchoControlFactory> CreateCallEchoControlFactory();

// A copy of `frame` as libwebrtc's I420 frame, stamped with the current
// time; none for a frame without pixels that can be read as I420.
std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame);

// Divides libwebrtc's default ICE timeouts and check intervals by `speed`
// (> 1 for tests); nothing changes at 1.
void ScaleIceTiming(webrtc::PeerConnectionInterface::RTCConfiguration& config, double speed);

// One server per configured entry with a url, then one with every signaling
// TURN uri when there is any; empty usernames and credentials are left out.
webrtc::PeerConnectionInterface::IceServers BuildIceServers(
    const std::vector<EngineConfig::IceServerInfo>& configured,
    const InteractiveEngineImpl::TurnCredentials& turn);

}  // namespace internal
}  // namespace orvan
