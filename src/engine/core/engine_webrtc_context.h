// The engine's WebRTC stack and the local media it makes from it.
#pragma once

#include <memory>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "internal/webrtc_compat.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/rtc_stack.h"

namespace orvan {

class PeerHolder;

namespace internal {

// One WebRTC stack per engine with the engine's local tracks. The destructor
// tears it down in the safe order whether it was fully built or not: tracks,
// sources and factory on the signaling thread, the audio device module on
// the worker thread, then the threads themselves.
//
// Threads: owned by the engine and touched on "engine_ctrl" only (and by
// release and the engine's destructor).
struct EngineWebRtcContext {
  EngineWebRtcContext() = default;
  ~EngineWebRtcContext();
  EngineWebRtcContext(const EngineWebRtcContext&) = delete;
  EngineWebRtcContext& operator=(const EngineWebRtcContext&) = delete;

  internal::RtcStack stack;
  rtc::scoped_refptr<OrvanVideoTrackSource> cameraSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack;
  rtc::scoped_refptr<OrvanVideoTrackSource> screenSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
  bool initialized = false;
  // Holders disposed on this stack. Each must be gone before the threads
  // stop: a sender that still held one would call a proxy of a dead thread.
  std::vector<std::weak_ptr<PeerHolder>> disposedHolders;
  // Every holder made on this stack keeps a copy until its destruction has
  // finished; one owner left means no holder is still releasing anything.
  std::shared_ptr<const int> holderToken = std::make_shared<const int>(0);

  // Drops tracks, sources and then the stack's factory on the signaling
  // thread (the calling thread when there is none).
  void releaseMedia();
};

}  // namespace internal
}  // namespace orvan
