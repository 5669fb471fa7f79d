// The classes through which libwebrtc reports back to a PeerHolder, and the
// sink where decoded remote video enters the SDK. Internal to the holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "engine/peers/send_outbox.h"
#include "engine/peers/peer_holder.h"
#include "internal/webrtc_compat.h"

// Opens a per-peer log line: "PeerHolder [<peer id>"; the text that follows
// begins with "]: ".
#define PEER_LOG(severity, peerId) RTC_LOG(severity) << "PeerHolder [" << (peerId)

namespace orvan {

// Called on the signaling thread. The holder owns this observer and closes
// the connection before destroying it.
class PeerHolder::PCObserver : public webrtc::PeerConnectionObserver {
 public:
  explicit PCObserver(PeerHolder* holder) : holder_(holder) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;

 private:
  PeerHolder* const holder_;
};

// One per data channel. Called on the signaling thread (this libwebrtc never
// calls data-channel observers on the network thread). The holder unregisters
// it from its channel before releasing it.
//
// It also keeps what a send needs to know without a blocking call to the
// signaling thread: the channel's state as of its last change, and an
// estimate of the bytes queued in the channel (sent minus what libwebrtc
// reported handed to SCTP). Those two are free-threaded.
class PeerHolder::DataChannelObserver : public webrtc::DataChannelObserver {
 public:
  // `channel` is the channel this observer is registered on; it outlives the
  // registration.
  DataChannelObserver(PeerHolder* holder, bool isBulk, webrtc::DataChannelInterface* channel);
  ~DataChannelObserver() override;

  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sentDataSize) override;

  // The state seen by the last OnStateChange, else the seeded one, else none.
  std::optional<webrtc::DataChannelInterface::DataState> knownState() const;
  // Records `state`, read after registering, unless a state change has
  // already been seen (which is newer).
  void seedState(webrtc::DataChannelInterface::DataState state);

  // Whether `size` more bytes fit under kMaxQueuedDataChannelBytes.
  bool queueAdmits(size_t size) const;
  // Replaces the estimate by libwebrtc's own figure.
  void resyncQueued(uint64_t bufferedAmount);
  void noteSent(size_t size);
  // True for the first refusal after a send went through: one log line per
  // full spell, not one per retry.
  bool noteRefused();

  bool isBulk() const { return isBulk_; }
  // The messages handed to the signaling thread without waiting, in order.
  SendOutbox<webrtc::DataBuffer>& outbox() { return outbox_; }

 private:
  static constexpr int kStateUnknown = -1;

  PeerHolder* const holder_;
  const bool isBulk_;
  webrtc::DataChannelInterface* const channel_;
  std::atomic<int> state_{kStateUnknown};
  std::atomic<int64_t> queuedBytes_{0};
  std::atomic<bool> refusing_{false};
  SendOutbox<webrtc::DataBuffer> outbox_;
};

// Completion of one CreateOffer / CreateAnswer; does nothing once the holder
// is gone. Called on the signaling thread.
class PeerHolder::CreateSDPObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateSDPObserver(std::weak_ptr<PeerHolder> holder, bool isOffer)
      : holder_(std::move(holder)), isOffer_(isOffer) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnFailure(webrtc::RTCError error) override;

 private:
  const std::weak_ptr<PeerHolder> holder_;
  const bool isOffer_;
};

// Completion of one SetLocalDescription / SetRemoteDescription; does nothing
// once the holder is gone. Called on the signaling thread.
class PeerHolder::SetSDPObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  SetSDPObserver(std::weak_ptr<PeerHolder> holder, bool isLocal)
      : holder_(std::move(holder)), isLocal_(isLocal) {}

  void OnSuccess() override;
  void OnFailure(webrtc::RTCError error) override;

 private:
  const std::weak_ptr<PeerHolder> holder_;
  const bool isLocal_;
};

// Hands decoded remote frames of one track (camera or screen) to the
// listener and the renderer. OnFrame runs on the decoding thread, one frame
// at a time; it takes no lock of the holder.
class PeerHolder::VideoSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkAdapter(std::weak_ptr<PeerHolder> holder, bool isScreen)
      : holder_(std::move(holder)), isScreen_(isScreen) {}

  void OnFrame(const webrtc::VideoFrame& frame) override;

 private:
  // One warning line per received camera frame with its packet and decode
  // times, when the render section's "mac_frame_log" switch is on.
  static void logReceived(const webrtc::VideoFrame& frame);
  // Read once per process.
  static bool FrameLogEnabled();

  const std::weak_ptr<PeerHolder> holder_;
  const bool isScreen_;
};

namespace internal {

// Stream tags of the scrambling transforms; received tracks use the video tag
// for video and the audio tag for every other kind.
inline constexpr char kVideoTransformTag[] = "call/video";
inline constexpr char kAudioTransformTag[] = "call/audio";
inline constexpr char kScreenTransformTag[] = "call/screen";

// Log names of libwebrtc states.
const char* SignalingStateName(webrtc::PeerConnectionInterface::SignalingState state);
const char* DataStateName(webrtc::DataChannelInterface::DataState state);

}  // namespace internal
}  // namespace orvan
