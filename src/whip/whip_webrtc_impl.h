// The WebRTC half of the WHIP publisher: one peer connection with its tracks
// on the shared WebRTC stack, the offer, and the HTTP exchange of the offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/rtc_stack.h"
#include "whip/application_audio_source.h"
#include "whip/sender_stats.h"
#include "whip/whip_pusher.h"

namespace orvan::internal {

// Threads: initialize, release, createPeerConnection, closePeerConnection,
// addMediaTracks, createOfferAndPublish, applyAnswer and the encoding
// settings on the publisher's control queue; exchangeOfferAndApplyAnswer on
// the "whip_http" thread; forwardVideoFrame on the frame producer's thread.
// libwebrtc's observers run on the stack's signaling thread and only post
// to the control queue.
class WhipPusher::WebRTCImpl {
 public:
  explicit WebRTCImpl(WhipPusher* owner);
  ~WebRTCImpl();

  bool initialize(const WhipPublishConfig& config);
  void release();
  bool createPeerConnection(const std::vector<std::string>& iceServers);
  void closePeerConnection();
  bool addMediaTracks(const WhipPublishConfig& config, bool audioEnabled);
  void createOfferAndPublish();
  // The POST with its attempts; posts the outcome stamped with `generation`.
  void exchangeOfferAndApplyAnswer(uint64_t generation);
  // Sets the parsed answer as remote description; false when it does not parse.
  bool applyAnswer(const std::string& sdp, std::string& parseError);
  void configureEncodingParameters();

  void forwardVideoFrame(const std::shared_ptr<IVideoFrame>& frame);
  // The application's PCM to the audio track of a publish whose source type
  // is AUDIO_SOURCE_CUSTOM; false when there is no such track. Producer's
  // thread.
  bool forwardAudioFrame(const AudioFrame& frame);
  void setAudioEnabled(bool enabled);
  void setVideoBitrate(int32_t bps);
  // Size, frame rate and bitrate limits of a running publish (main and low).
  void applyConfig(const WhipPublishConfig& config);

  bool hasPeerConnection() const;
  std::thread& httpThread() { return httpThread_; }
  int64_t forwardedFrames() const { return forwardedFrames_.load(); }
  // Starts a stats report at most every 2 s, one at a time. Any thread.
  void maybeRequestSenderStats();
  WhipPushStats senderStats() const { return senderStats_.snapshot(); }

 private:
  class PeerConnectionObserver;
  class CreateObserver;
  class LocalSetObserver;
  class RemoteSetObserver;
  class StatsCollectorCallback;

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection() const;
  void closeOnSignalingThread();
  // Waits (on the "whip_http" thread) until ICE gathering ends, settles, or
  // a stop arrives; bounded.
  void waitForCandidates();

  WhipPusher* const owner_;
  std::shared_ptr<RtcStack> runtime_;
  webrtc::Thread* signalingThread_ = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  bool initialized_ = false;

  // Written on the signaling thread (close) or the control queue (create);
  // read from the "whip_http" thread and the frame path.
  mutable std::mutex pcMutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection_;
  rtc::scoped_refptr<OrvanVideoTrackSource> videoSource_;
  rtc::scoped_refptr<OrvanVideoTrackSource> lowSource_;
  rtc::scoped_refptr<ApplicationAudioSource> applicationAudio_;
  std::unique_ptr<PeerConnectionObserver> pcObserver_;
  // The low stream's frame pacing (frame path only).
  int64_t lastLowFrameMs_ = 0;

  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> lowTrack_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> lowSender_;
  bool addLowTrack(const WhipPublishConfig& config, const webrtc::RtpTransceiverInit& init);
  void configureLowEncodingParameters();
  // Control queue; the frame path reads only lowFps_.
  WhipPublishConfig config_;
  std::atomic<int32_t> lowFps_{0};

  // ICE gathering of the current offer, for the offer's candidates.
  std::atomic<int> localCandidates_{0};
  std::atomic<int64_t> lastCandidateMs_{0};
  std::atomic<bool> gatheringComplete_{false};
  std::atomic<int64_t> forwardedFrames_{0};
  std::atomic<bool> refusedAudioLogged_{false};

  SenderStats senderStats_;
  std::atomic<int64_t> lastStatsRequestMs_{0};
  std::atomic<bool> statsInFlight_{false};

  std::thread httpThread_;
};

}  // namespace orvan::internal
