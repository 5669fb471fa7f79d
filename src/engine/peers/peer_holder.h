// One libwebrtc peer connection to one remote user of a call: its local
// senders, the two negotiated data channels, the observers that turn
// libwebrtc callbacks into Listener calls, and the remote video sinks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/data_channel_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/scoped_refptr.h"
#include "api/stats/rtc_stats_report.h"
#include "internal/webrtc_compat.h"
#include "engine/peers/renderer_handoff.h"
#include "engine/peers/peer_stats.h"
#include "engine/peers/peer_policy.h"
#include "orvan/stream_stats.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"
#include "rtc/orvan_video_track_source.h"

namespace orvan {

// Stream id of the local camera and microphone tracks.
inline constexpr char kLocalStreamId[] = "stream-local";
// Stream id of the local screen track; a remote video track carrying it is
// the remote user's screen.
inline constexpr char kScreenStreamId[] = "orvan-screen";
inline constexpr char kControlChannelLabel[] = "remote-control";
inline constexpr char kBulkChannelLabel[] = "bulk-data";

// Send results of the data-channel operations (engine error codes).
inline constexpr int kPeerSendOk = 0;
inline constexpr int kPeerSendNotInChannel = 4;  // "Not in channel"
inline constexpr int kPeerSendBufferFull = 105;  // "Data channel send buffer full"
inline constexpr int kPeerSendTooLarge = 1;      // "Invalid argument"
// The largest message SCTP takes here; a larger one closes the channel.
inline constexpr size_t kMaxDataChannelMessageBytes = 256 * 1024;
// Bytes a channel may queue above what SCTP has taken before a send is
// refused with kPeerSendBufferFull; libwebrtc closes a channel whose queue
// passes 16 MiB.
inline constexpr uint64_t kMaxQueuedDataChannelBytes = 4 << 20;

// Owned by a shared pointer only (the engine's map of holders); sinks and
// completion observers keep weak references. The engine destroys holders on
// the WebRTC signaling thread.
//
// Threads: the operations are called from the engine's control queue or from
// Listener callbacks; calls into libwebrtc rely on its own proxies. The
// receive switches and renderer setters are free-threaded.
class PeerHolder : public std::enable_shared_from_this<PeerHolder> {
 public:
  // Receives everything the connection produces; implemented by the engine.
  // Called on the WebRTC signaling thread, except onRemoteScreenFirstFrame and
  // onRemoteVideoFrame (the decoding thread). Must not destroy the holder from
  // inside a call.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The local offer or answer, right after SetLocalDescription was issued,
    // and each local candidate; `holderSerial` is the producing holder's
    // serial(), so a reply of a holder replaced meanwhile can be told apart.
    virtual void onOfferCreated(const std::string& peerId, const std::string& sdp,
                                uint64_t holderSerial) = 0;
    virtual void onAnswerCreated(const std::string& peerId, const std::string& sdp,
                                 uint64_t holderSerial) = 0;
    virtual void onIceCandidate(const std::string& peerId, const std::string& candidate,
                                const std::string& sdpMid, int sdpMLineIndex,
                                uint64_t holderSerial) = 0;
    virtual void onRemoteVideoTrack(const std::string& peerId) = 0;
    virtual void onRemoteAudioTrack(const std::string& peerId) = 0;
    virtual void onRemoteScreenTrack(const std::string& peerId) { (void)peerId; }
    // The first remote screen frame, and again after a pause of over 2 s.
    virtual void onRemoteScreenFirstFrame(const std::string& peerId, int width, int height) = 0;
    // Every remote camera frame; false means the frame is not drawn.
    virtual bool onRemoteVideoFrame(const std::string& peerId,
                                    const std::shared_ptr<IVideoFrame>& frame) = 0;
    virtual void onPeerConnectionStateChanged(
        const std::string& peerId, webrtc::PeerConnectionInterface::PeerConnectionState state,
        PeerHolder* holder) = 0;
    // Text from either data channel.
    virtual void onDataChannelMessage(const std::string& peerId, const std::string& text) = 0;
    // Binary from either data channel; `data` is valid only during the call.
    virtual void onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                                     size_t size) = 0;
    virtual void onPeerStats(const std::string& peerId, const StreamStats& remote,
                             const StreamStats& local) = 0;
  };

  class PCObserver;
  class DataChannelObserver;
  class CreateSDPObserver;
  class SetSDPObserver;
  class VideoSinkAdapter;
  class StatsObserver;

  // Never throws for a libwebrtc failure: test peerConnection() afterwards.
  // Any track may be null; without a screen track there is no screen sender
  // for the life of the holder. An empty `xorKey` attaches no scrambling.
  PeerHolder(const std::string& peerId, webrtc::PeerConnectionFactoryInterface* factory,
             const webrtc::PeerConnectionInterface::RTCConfiguration& config,
             webrtc::VideoTrackInterface* videoTrack, webrtc::AudioTrackInterface* audioTrack,
             Listener* listener, const std::string& xorKey,
             webrtc::VideoTrackInterface* screenTrack);
  ~PeerHolder();
  PeerHolder(const PeerHolder&) = delete;
  PeerHolder& operator=(const PeerHolder&) = delete;

  // Creates the camera and screen sinks if missing. Call right after
  // construction, once the holder is owned by its shared pointer.
  void initVideoSink();

  // Results arrive through onOfferCreated / onAnswerCreated.
  void createOffer();
  void createAnswer();
  // `type` "offer" is an offer; any other text is taken as an answer.
  void setRemoteDescription(const std::string& sdp, const std::string& type);
  // Dropped when libwebrtc cannot take it yet (no queue of early candidates).
  // An empty `sdpMid` leaves the section to `sdpMLineIndex`. True when
  // libwebrtc took the candidate; a refusal is logged with the reason.
  bool addIceCandidate(const std::string& candidate, const std::string& sdpMid, int sdpMLineIndex);

  // An empty pointer detaches. Free-threaded.
  void setVideoRenderer(std::shared_ptr<IVideoRenderer> renderer);
  void setScreenRenderer(std::shared_ptr<IVideoRenderer> renderer);

  void setScreenTrack(webrtc::VideoTrackInterface* track);
  void setLocalVideoSendEnabled(bool enabled);
  // Carries the microphone track on the audio sender, or nothing: a track
  // that is only disabled still sends frames of silence.
  void setLocalAudioSendEnabled(bool enabled);
  // Free-threaded.
  void setRemoteVideoEnabled(bool enabled);
  void setRemoteAudioEnabled(bool enabled);

  // Sender caps: bounds of the camera and screen senders, and the connection's
  // bandwidth-estimate bounds derived from both. A cap asked for before the
  // sender is negotiated is applied once a description has been set.
  void setVideoSendCap(int maxBitrateBps, int minBitrateBps, int maxFps, bool screenContent,
                       double scaleDownBy);
  void setScreenSendCap(int maxBitrateBps, int maxFps);
  void applyBitrateSettings();
  // Asks libwebrtc for the connection's statistics report; the condensed
  // records arrive through onPeerStats on the signaling thread. Nothing when
  // disposed or without a connection. Any thread: the connection's proxy
  // hands the request to the signaling thread.
  void requestStats();
  // Condenses `report` and hands the records to onPeerStats; nothing when
  // disposed. The WebRTC signaling thread (the statistics callback's).
  void handleStatsReport(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report);

  // Free-threaded.
  rtc::scoped_refptr<webrtc::DataChannelInterface> channelRef(bool bulk) const;
  // Text on "remote-control", binary on "bulk-data": kPeerSendOk,
  // kPeerSendNotInChannel (holder disposed, channel missing or not open),
  // kPeerSendBufferFull or kPeerSendTooLarge (refused, the channel stays open).
  // kPeerSendBufferFull when the channel already holds kMaxQueuedDataChannelBytes
  // that SCTP has not taken yet.
  // A message larger than dataChannelMessageLimit() is refused with
  // kPeerSendTooLarge before libwebrtc sees it: libwebrtc would close the
  // channel for it while the send still reported success.
  int sendDataChannelMessage(const std::string& text);
  // The same checks, then handed to the signaling thread without waiting for
  // it (in order with every other send): for input events, which the sender's
  // UI thread should not wait on, one after another, while the next one waits
  // in its queue.
  int postDataChannelMessage(const std::string& text);
  int sendDataChannelBinary(const uint8_t* data, size_t size);
  // A frame the caller built in its own buffer, sent without another copy.
  int sendDataChannelBinary(rtc::CopyOnWriteBuffer frame);

  // The control channel is open (the bulk channel is not consulted); false
  // once disposed.
  // The largest message the peer takes: the max-message-size of its last
  // description (RFC 8841 default when absent, "any size" meaning ours),
  // never above kMaxDataChannelMessageBytes. Free-threaded.
  size_t dataChannelMessageLimit() const;

  bool isDataChannelOpen() const;
  // ICE connection state connected or completed.
  bool isConnected() const;
  // Signaling state have-local-offer (offer collisions).
  bool isInHaveLocalOfferState() const;

  // Recreates "remote-control" and "bulk-data" when missing or closed; run
  // after every successful remote description.
  void recreateClosedDataChannels();

  // Idempotent teardown: renderers dropped, sinks removed, tracks released,
  // channel observers unregistered, the connection closed. Also run by the
  // destructor.
  void dispose();

  const std::string& peerId() const { return peerId_; }
  // The connection whose signaling carries this holder's negotiation. Set
  // once, before the holder is shared.
  void setConnectionId(std::string connectionId) { connectionId_ = std::move(connectionId); }
  const std::string& connectionId() const { return connectionId_; }
  // Unique per holder object in this process (never reused, unlike an
  // address); starts at 1.
  uint64_t serial() const { return serial_; }
  const std::string& xorKey() const { return xorKey_; }
  Listener* listener() const { return listener_; }
  // Null when creation failed and after dispose.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection() const;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender() const { return videoSender_; }
  rtc::scoped_refptr<webrtc::RtpSenderInterface> screenSender() const { return screenSender_; }
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender() const { return audioSender_; }
  bool isDisposed() const { return disposed_.load(); }
  bool remoteVideoEnabled() const { return remoteVideoEnabled_.load(); }
  bool remoteAudioEnabled() const { return remoteAudioEnabled_.load(); }
  std::shared_ptr<IVideoRenderer> videoRenderer() const { return videoRenderer_.load(); }
  std::shared_ptr<IVideoRenderer> screenRenderer() const { return screenRenderer_.load(); }
  int32_t videoMaxBitrateBps() const { return videoMaxBitrateBps_; }
  int32_t videoMinBitrateBps() const { return videoMinBitrateBps_; }
  int32_t screenMaxBitrateBps() const { return screenMaxBitrateBps_; }

  // Moves the last remote screen frame's time back by `ms`, so that tests
  // reach the first-frame gap without waiting. Free-threaded.
  void shiftLastScreenFrameForTesting(int64_t ms) { lastScreenFrameMs_.fetch_sub(ms); }

  // A reference the holder keeps until the very end of its destruction (the
  // member destroyed last), so the owner of the token can tell when every
  // holder has finished releasing its libwebrtc objects.
  void setLifetimeToken(std::shared_ptr<const void> token) { lifetimeToken_ = std::move(token); }
  // The thread libwebrtc runs the channels on: bulk sends are handed to it
  // without waiting. Set before the holder is shared; none means every send
  // waits for its channel.
  void setSignalingThread(webrtc::Thread* thread) { signalingThread_ = thread; }
  // The source of the local video track, which keeps its last picture
  // (OrvanVideoTrackSource::keepLastFrame): once this connection is up the
  // picture goes again to its new stream, instead of the stream waiting for
  // the camera's next one. Set before the holder is shared.
  void setLastPictureSource(rtc::scoped_refptr<OrvanVideoTrackSource> source) {
    lastPictureSource_ = std::move(source);
  }

 private:
  // A channel with its observer, read together under channelMutex_.
  struct ChannelEnd {
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    std::shared_ptr<DataChannelObserver> observer;
  };
  ChannelEnd channelEnd(bool bulk) const;
  // handOff: handed to the signaling thread instead of waiting for Send
  // (bulk data and input events, where only the order and the queue limit
  // matter): a bulk message as a task of its own, a control-channel message
  // through the channel's outbox. A waited-for control-channel send goes
  // after what the outbox holds.
  int sendOn(const ChannelEnd& end, const webrtc::DataBuffer& buffer, bool handOff);
  // On the signaling thread: sends one handed-over message; a refusal is
  // logged once per spell.
  static void sendHandedOff(const ChannelEnd& end, const webrtc::DataBuffer& buffer,
                            const std::string& peerId);
  // On the signaling thread: sends the next messages of the end's outbox
  // (the rest of this pass's share, or all of them); false when there were
  // none.
  static bool sendQueued(const ChannelEnd& end, const std::string& peerId, bool wholeQueue);
  // One pass over the control channel's outbox on the signaling thread;
  // posts the next one while messages are left.
  static void drainOutbox(webrtc::Thread* thread, const ChannelEnd& end, const std::string& peerId);
  void createDataChannel(bool bulk);
  // Puts the scrambling decryptor on every receiver again: libwebrtc drops
  // a decryptor when it recreates a receive stream during negotiation.
  void attachReceiverDecryptors();
  // Stores a remote track and adds the sink to it, unless the holder is
  // disposed; the sink calls wait on the worker thread, so they run outside
  // mediaMutex_. Runs on the signaling thread.
  void adoptRemoteVideoTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track, bool isScreen);
  void adoptRemoteAudioTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface> track);
  // Re-runs the caps that found no negotiated encodings yet; run after each
  // successful description.
  void applyPendingSendCaps();

  struct VideoCapRequest {
    int maxBitrateBps = 0;
    int minBitrateBps = 0;
    int maxFps = 0;
    bool screenContent = false;
    double scaleDownBy = 1.0;
  };
  struct ScreenCapRequest {
    int maxBitrateBps = 0;
    int maxFps = 0;
  };

  // Guards peerConnection_ and the track fields, which the signaling thread
  // writes while the engine reads and disposes; never held across a call
  // that could wait for the signaling thread.
  // Declared first, so destroyed after every libwebrtc reference below.
  std::shared_ptr<const void> lifetimeToken_;
  webrtc::Thread* signalingThread_ = nullptr;
  mutable std::mutex mediaMutex_;
  std::atomic<bool> remoteVideoEnabled_{true};
  std::atomic<bool> remoteAudioEnabled_{true};
  const std::string peerId_;
  std::string connectionId_;
  const uint64_t serial_;
  const std::string xorKey_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> screenSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack_;
  rtc::scoped_refptr<OrvanVideoTrackSource> lastPictureSource_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack_;
  bool localVideoSendEnabled_ = true;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteScreenTrack_;
  std::atomic<int64_t> lastScreenFrameMs_{0};
  std::atomic<int32_t> videoMaxBitrateBps_{0};
  std::atomic<int32_t> videoMinBitrateBps_{0};
  std::atomic<int32_t> screenMaxBitrateBps_{0};
  // What the peer announced; 0 means any size. Written by setRemoteDescription.
  std::atomic<size_t> peerMaxMessageBytes_{internal::kDefaultPeerMaxMessageBytes};
  // This libwebrtc gives a sender encodings only once a description is
  // applied; caps asked for earlier wait here (guarded by mediaMutex_).
  std::optional<VideoCapRequest> pendingVideoCap_;
  std::optional<ScreenCapRequest> pendingScreenCap_;
  mutable std::mutex channelMutex_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> controlChannel_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulkChannel_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideoTrack_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remoteAudioTrack_;
  // Whether the sink is registered on the stored remote track: libwebrtc
  // refuses to remove a sink it never had. While a registration runs outside
  // the lock the flag stays false: dispose leaves that track to the adopting
  // call, which removes the sink again once it sees the holder disposed.
  bool cameraSinkAdded_ = false;
  bool screenSinkAdded_ = false;
  std::unique_ptr<PCObserver> pcObserver_;
  std::unique_ptr<VideoSinkAdapter> cameraSink_;
  std::unique_ptr<VideoSinkAdapter> screenSink_;
  // Shared with sends in progress, which read its state and queue figures.
  std::shared_ptr<DataChannelObserver> controlObserver_;
  std::shared_ptr<DataChannelObserver> bulkObserver_;
  ViewSlot videoRenderer_;
  ViewSlot screenRenderer_;
  Listener* const listener_;
  std::atomic<bool> disposed_{false};
  // Touched only by handleStatsReport, one report at a time.
  PeerStatsCondenser statsCondenser_;
};

namespace internal {

// Asks `sender` for a key frame; `tag` labels the log lines. A sender
// without negotiated encodings is left alone.
void RequestKeyFrame(webrtc::RtpSenderInterface* sender, const char* tag);

}  // namespace internal

// Summary of the FlexFEC payload type of `sdp` for the logs; empty when the
// SDP has none. Never changes the SDP.
std::string FlexfecSdpLines(const std::string& sdp);

}  // namespace orvan
