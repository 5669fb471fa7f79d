// The WebRTC half of the WHIP publisher: one peer connection with its tracks
// on the shared WebRTC stack, the offer, and the HTTP exchange of the offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/rtp_parameters.h"
#include "api/scoped_refptr.h"
#include "rtc/orvan_video_track_source.h"
#include "rtc/rtc_stack.h"
#include "whip/application_audio_source.h"
#include "whip/sender_stats.h"
#include "whip/whip_pusher.h"

namespace orvan::internal {

// A sender's codecs with the wanted ones first: those whose lower-cased name
// or MIME type contains `wanted` (for "aac" also "mp4a", "mpeg4-generic" or
// "mpeg4"), then the others, each group in the given order.
struct PreferredCodecOrder {
  std::vector<webrtc::RtpCodecCapability> codecs;
  size_t preferred = 0;
};
PreferredCodecOrder PreferCodec(const std::vector<webrtc::RtpCodecCapability>& codecs, const std::string& wanted);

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
  // The audio track, the main video track and, when the low stream is
  // enabled or reserved, the low track, each send-only with its initial
  // encoding; then the publisher's attachment and gate switches. False when
  // the main video could not be added (audio failures only leave it out).
  bool addMediaTracks(const WhipPublishConfig& config, bool audioEnabled);
  void createOfferAndPublish();
  // The POST with its attempts; posts the outcome stamped with `generation`.
  void exchangeOfferAndApplyAnswer(uint64_t generation);
  // Sets the parsed answer as remote description; false when it does not parse.
  bool applyAnswer(const std::string& sdp, std::string& parseError);
  // The configured bounds, once the remote description is set: main
  // encodings, low encodings, then the bandwidth estimation's bounds.
  void configureEncodingParameters();
  // Once the answer is set: the pictures the sources kept go to the new
  // streams (OrvanVideoTrackSource::keepLastFrame), and they keep no more.
  void repeatKeptFrames();
  // The low sender's encodings: active with the gate open and the low
  // stream enabled, its bitrate bounds and frame rate.
  void configureLowEncodingParameters();
  // Sets every main video encoding's bitrate bounds; false when refused.
  bool setMainBitrateBounds(int32_t maxBps, int32_t minBps, std::string& error);
  // Sets every main video encoding's frame-rate cap.
  void setMainFramerate(int32_t fps);
  // The peer connection's bandwidth-estimation bounds (start left to
  // libwebrtc); nothing without an open peer connection or with maxBps < 1.
  void applyBweBitrateSettings(int32_t maxBps, int32_t minBps);
  // The low stream's share of the bandwidth: its maximum when a low sender
  // exists and the low stream is enabled, else 0.
  int32_t lowStreamMaxBps() const;
  bool hasLowSender() const { return lowSender_ != nullptr; }
  // Attaches the video tracks to their senders when video sending is
  // enabled, detaches them otherwise (audio stays attached); a newly
  // attached video track gets a key frame.
  void syncSenderTracks();
  // Makes every sender active with the gate open, inactive with it closed
  // (the low one only while the low stream is enabled), without
  // renegotiating; a video sender that resumes gets a key frame.
  void applySendGate();
  // Re-applies the low source's size rule and screen mode after a change.
  void syncLowStreamSource();
  // Screen content on both video sources of a running publish.
  void setScreencast(bool screencast);
  WhipSendersSnapshot sendersSnapshot() const;
  // Whether the runtime's audio device module takes capture settings.
  bool hasAudioDevice() const;
  // The capture's source type and microphone (empty: the system default)
  // from now on; false without such a module.
  bool applyAudioSource(AudioSourceType type, const std::string& microphoneId);
  bool setMicrophoneDevice(const std::string& microphoneId);

  void forwardVideoFrame(const std::shared_ptr<IVideoFrame>& frame);
  // The application's PCM to the audio track of a publish whose source type
  // is AUDIO_SOURCE_CUSTOM; false when there is no such track. Producer's
  // thread.
  bool forwardAudioFrame(const AudioFrame& frame);
  void setAudioEnabled(bool enabled);
  // The numbers of a running publish (size, rates, the low stream's
  // settings) that the calls after it apply.
  void setRunningLimits(const WhipPublishConfig& config);
  // The main source's target size; false without a source.
  bool setTargetResolution(int32_t width, int32_t height);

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

  WhipPusher* const owner_;
  std::shared_ptr<RtcStack> runtime_;
  // The runtime's audio device module observed for capture failures, from
  // initialize to release (null without one).
  std::unique_ptr<CaptureFailureObservation> captureFailures_;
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

  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> lowTrack_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> lowSender_;
  // Audio failures leave the publish without audio and are only logged.
  void addAudioTrack(webrtc::PeerConnectionInterface& pc, const WhipPublishConfig& config, bool audioEnabled);
  bool addLowVideoTrack(const WhipPublishConfig& config);
  // The preferred audio codec of the internal configuration first in the
  // transceiver's codec order.
  void applyPreferredAudioCodec(webrtc::RtpTransceiverInterface& transceiver);
  // Sets `track` (or none) on `sender`; true when a track was newly attached.
  bool attachTrack(webrtc::RtpSenderInterface* sender, webrtc::MediaStreamTrackInterface* track, bool wanted,
                   const char* label);
  // Sets the active flag of every encoding of `sender`; true when it was
  // switched to active.
  bool setSenderActive(webrtc::RtpSenderInterface* sender, bool active, const char* label);
  void requestKeyFrame(OrvanVideoTrackSource* source, const char* tag, std::atomic<int32_t>& count);
  // The main and the low stream's sources (either may be null).
  std::pair<rtc::scoped_refptr<OrvanVideoTrackSource>, rtc::scoped_refptr<OrvanVideoTrackSource>> videoSources() const;
  // Scales `frame` to the low stream's size and hands it to `low`.
  void deliverLowFrame(OrvanVideoTrackSource& low, const std::shared_ptr<IVideoFrame>& frame);

  // Control queue; the frame path reads only the atomics below.
  WhipPublishConfig config_;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource_;
  std::atomic<int32_t> lowStreamFps_{0};
  std::atomic<bool> lowStreamActive_{false};
  std::atomic<int32_t> lowFixedWidth_{0};
  std::atomic<int32_t> lowFixedHeight_{0};
  int64_t lastLowFrameUs_ = 0;  // frame path only
  std::atomic<int64_t> lowFrames_{0};
  std::atomic<int32_t> bweMaxBps_{0};
  std::atomic<int32_t> bweMinBps_{0};
  std::atomic<int32_t> videoKeyFrames_{0};
  std::atomic<int32_t> lowKeyFrames_{0};

  // Candidates gathered for the current offer (logged with it).
  std::atomic<int> localCandidates_{0};
  std::atomic<int64_t> forwardedFrames_{0};
  std::atomic<bool> refusedAudioLogged_{false};

  SenderStats senderStats_;
  std::atomic<int64_t> lastStatsRequestMs_{0};
  std::atomic<bool> statsInFlight_{false};

  std::thread httpThread_;
};

}  // namespace orvan::internal
