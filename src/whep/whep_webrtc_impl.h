// The WebRTC half of the WHEP player: one receive-only peer connection (a
// pair of transceivers per slot) on the shared WebRTC stack, its observers,
// the media sinks, the offer and renegotiation exchanges and the receive
// statistics.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc/rtc_stack.h"
#include "whep/receiver_stats.h"
#include "whep/whep_puller.h"

namespace orvan::internal {

// Threads: initialize, release, createPeerConnection, createOfferAndConnect
// and closePeerConnectionForStop on the player's supervisor thread or its
// owner's thread (never two at once: the player serialises them); the offer
// exchange on "whep_http", a renegotiation's PATCH on "whep_reneg"; the
// observers, the track switches and the statistics on the stack's signaling
// thread; the sinks on libwebrtc's decoding and audio threads.
class WhepPuller::WebRTCImpl {
 public:
  explicit WebRTCImpl(WhepPuller* owner);
  ~WebRTCImpl();

  // Takes the shared stack for the configuration's audio scene and makes the
  // peer connection.
  bool initialize(const WhepPullConfig& config);
  void release();
  bool hasRuntime() const { return runtime_ != nullptr; }
  bool hasPeerConnection() const;
  bool createPeerConnection();
  // One connect attempt: the offer, then "whep_http" POSTs it.
  void createOfferAndConnect();
  void closePeerConnectionForStop();
  bool deleteWhepResource(const std::string& resourceUrl);
  void setShuttingDown() { shuttingDown_ = true; }
  bool shuttingDown() const { return shuttingDown_.load(); }
  void joinHttpThread();
  // Waits for the last renegotiation's exchange to end (or the stop); the
  // thread itself is left for joinHttpThread.
  void waitForRenegExchange();

  // Session mode: `n` more slots, by a renegotiation PATCHed to the resource.
  // Blocks the caller up to the player's renegotiation wait.
  bool growSlots(int n);
  // Enables the slot's received audio track (on the signaling thread).
  void setSlotAudioEnabled(int slot, bool enabled);
  void requestKeyFrame(int slot);

  // At most every 2 s unless `now`; one at a time either way.
  void maybeRequestReceiverStats(bool now = false);
  const ReceiverStats& stats() const { return statsState_->stats; }
  webrtc::AudioDeviceModule* audioDevice() const { return runtime_ ? runtime_->audioDevice() : nullptr; }
  webrtc::Thread* workerThread() const { return runtime_ ? runtime_->workerThread() : nullptr; }

 private:
  class PeerConnectionObserver;
  class CreateSDPObserver;
  class SetLocalSDPObserver;
  class SetRemoteSDPObserver;
  class VideoSinkAdapter;
  class AudioSinkAdapter;
  class StatsCollectorCallback;

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection() const;
  bool addSlotTransceivers(webrtc::PeerConnectionInterface& pc, int count);
  void onTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);
  void onIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state);
  // A renegotiation offer is sent once applied; a first one when made.
  void onRenegOfferSet();
  void onRemoteDescriptionSet(bool renegotiation, bool ok, const std::string& error);
  void startHttpThread(const std::string& offer, bool renegotiation);
  void exchangeOfferAndApplyAnswer(const std::string& offer);
  void exchangeRenegOfferAndApplyAnswer(const std::string& offer);
  // Sets `sdp` as the remote answer; false when it does not parse or no
  // connection is left.
  bool applyAnswer(const std::string& sdp, bool renegotiation, std::string& error);
  void finishReneg(bool ok);
  void detachSinksOnSignaling();
  void attachDecryptorsOnSignaling();
  void runOnSignaling(const std::function<void()>& task);

  WhepPuller* const owner_;
  WhepPullConfig config_;
  std::shared_ptr<RtcStack> runtime_;

  // Guards the peer connection and its observer: created by the owner's
  // threads, read by "whep_http" and the sinks.
  mutable std::mutex pcMutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection_;
  std::unique_ptr<PeerConnectionObserver> pcObserver_;

  // Signaling thread only.
  std::array<rtc::scoped_refptr<webrtc::VideoTrackInterface>, kWhepMaxSlots> videoTracks_;
  std::array<rtc::scoped_refptr<webrtc::AudioTrackInterface>, kWhepMaxSlots> audioTracks_;
  std::array<rtc::scoped_refptr<webrtc::RtpReceiverInterface>, 2 * kWhepMaxSlots> receivers_;
  std::array<std::unique_ptr<VideoSinkAdapter>, kWhepMaxSlots> videoSinks_;
  std::unique_ptr<AudioSinkAdapter> audioSink_;

  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> localPosted_{false};
  std::atomic<bool> remotePosted_{false};
  std::mutex sdpMutex_;
  std::string localSdp_;   // guarded by sdpMutex_
  std::string remoteSdp_;  // guarded by sdpMutex_

  // The renegotiation in flight (one at a time).
  std::atomic<bool> renegotiating_{false};
  std::mutex renegMutex_;
  std::condition_variable renegChanged_;
  bool renegDone_ = false;  // guarded by renegMutex_
  bool renegOk_ = false;    // guarded by renegMutex_
  // A renegotiation's exchange (its PATCH, then its answer or rollback
  // handed to the signaling thread) is under way on "whep_reneg".
  bool renegExchanging_ = false;  // guarded by renegMutex_

  // The offer exchange "whep_http" and the renegotiation "whep_reneg": a
  // renegotiation may start from inside the offer exchange (a bind answered
  // "pending"), so they never join each other.
  std::mutex threadsMutex_;
  std::thread httpThread_;   // guarded by threadsMutex_
  std::thread renegThread_;  // guarded by threadsMutex_

  // Shared with the stats callbacks, which may be delivered after a close.
  struct StatsState {
    ReceiverStats stats;
    std::atomic<bool> inFlight{false};
  };
  std::shared_ptr<StatsState> statsState_ = std::make_shared<StatsState>();
  std::atomic<int64_t> lastStatsRequestMs_{0};
};

}  // namespace orvan::internal
