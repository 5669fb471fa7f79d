#include "engine/peers/peer_observers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/packet_receive_range.h"
#include "diagnostics/painted_code_reader.h"
#include "engine/peers/renderer_handoff.h"
#include "internal/internal_config.h"
#include "internal/video_frame.h"
#include "platform/i420_buffer_video_frame.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "rtc_base/time_utils.h"
#include "streaming/frame_crypto.h"

namespace orvan {
namespace {

// A screen stream that pauses longer than this reports its first frame again.
constexpr int64_t kScreenFirstFrameGapMs = 2000;

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Switch of the per-frame receive log in the internal configuration.
constexpr char kFrameLogSection[] = "render";
constexpr char kFrameLogKey[] = "mac_frame_log";

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Microseconds as "%.6f" seconds, "?" when not positive.
std::string Seconds(int64_t us) { return us > 0 ? Format("%.6f", us / 1e6) : std::string("?"); }

bool CarriesSdkFrame(const webrtc::VideoFrame& frame) {
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  return buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative &&
         dynamic_cast<const internal::OrvanNativeFrameBuffer*>(buffer.get()) != nullptr;
}

// The decoded picture as an SDK frame: the SDK frame a native buffer carries
// when no rotation must be applied, otherwise the I420 picture itself (no
// copy; the frame holds the buffer) with the rotation to apply.
std::shared_ptr<IVideoFrame> ToSdkFrame(const webrtc::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return nullptr;
  if (frame.rotation() == webrtc::kVideoRotation_0 &&
      buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    const auto* native = dynamic_cast<const internal::OrvanNativeFrameBuffer*>(buffer.get());
    if (native != nullptr && native->frame()) return native->frame();
  }
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
  if (!i420) return nullptr;
  return CreateI420BufferVideoFrame(std::move(i420), frame.timestamp_us() * 1000,
                                    static_cast<int32_t>(frame.rotation()));
}

}  // namespace

namespace internal {

const char* SignalingStateName(webrtc::PeerConnectionInterface::SignalingState state) {
  switch (state) {
    case webrtc::PeerConnectionInterface::kStable:
      return "stable";
    case webrtc::PeerConnectionInterface::kHaveLocalOffer:
      return "have-local-offer";
    case webrtc::PeerConnectionInterface::kHaveRemoteOffer:
      return "have-remote-offer";
    case webrtc::PeerConnectionInterface::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

const char* DataStateName(webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting:
      return "connecting";
    case webrtc::DataChannelInterface::kOpen:
      return "open";
    case webrtc::DataChannelInterface::kClosing:
      return "closing";
    case webrtc::DataChannelInterface::kClosed:
      return "closed";
  }
  return "unknown";
}

}  // namespace internal

// ---- PCObserver ----

void PeerHolder::PCObserver::OnSignalingChange(
    webrtc::PeerConnectionInterface::SignalingState state) {
  PEER_LOG(LS_INFO, holder_->peerId_)
      << "]: Signaling state: " << internal::SignalingStateName(state);
}

void PeerHolder::PCObserver::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState state) {
  PEER_LOG(LS_INFO, holder_->peerId_) << "]: ICE connection: " << static_cast<int>(state);
}

void PeerHolder::PCObserver::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  PEER_LOG(LS_INFO, holder_->peerId_) << "]: ICE gathering: " << static_cast<int>(state);
}

void PeerHolder::PCObserver::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  PEER_LOG(LS_INFO, holder_->peerId_) << "]: Connection state: " << static_cast<int>(state);
  if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected &&
      holder_->lastPictureSource_ &&
      holder_->lastPictureSource_->repeatLastFrame(kRepeatableFrameAgeUs)) {
    PEER_LOG(LS_INFO, holder_->peerId_) << "]: last picture sent again to the new stream";
  }
  if (holder_->listener_ != nullptr) {
    holder_->listener_->onPeerConnectionStateChanged(holder_->peerId_, state, holder_);
  }
}

void PeerHolder::PCObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (holder_->listener_ == nullptr || candidate == nullptr || holder_->isDisposed()) return;
  std::string text;
  if (!candidate->ToString(&text)) return;
  holder_->listener_->onIceCandidate(holder_->peerId_, text, candidate->sdp_mid(),
                                     candidate->sdp_mline_index(), holder_->serial());
}

void PeerHolder::PCObserver::OnRemoveTrack(
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> /*receiver*/) {
  PEER_LOG(LS_INFO, holder_->peerId_) << "]: Track removed";
}

// Both channels of a holder are negotiated out of band, so a channel the
// remote opens in band is never one of them: it is closed, so that a peer
// cannot take over "remote-control" (or any send path) by opening a channel.
void PeerHolder::PCObserver::OnDataChannel(
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  PEER_LOG(LS_WARNING, holder_->peerId_)
      << "]: Remote in-band DataChannel refused and closed (label length "
      << channel->label().size() << ", id " << channel->id() << ")";
  channel->Close();
}

void PeerHolder::PCObserver::OnTrack(
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  PeerHolder& holder = *holder_;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver = transceiver->receiver();
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
  if (!track) return;
  const std::string kind = track->kind();
  const bool isVideo = kind == webrtc::MediaStreamTrackInterface::kVideoKind;
  internal::AttachXorDecryptor(
      receiver, holder.xorKey_,
      isVideo ? internal::kVideoTransformTag : internal::kAudioTransformTag);
  Listener* listener = holder.listener_;
  if (isVideo) {
    const std::vector<std::string> streams = receiver->stream_ids();
    const bool isScreen =
        std::find(streams.begin(), streams.end(), kScreenStreamId) != streams.end();
    holder.adoptRemoteVideoTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                                     static_cast<webrtc::VideoTrackInterface*>(track.get())),
                                 isScreen);
    if (isScreen) {
      PEER_LOG(LS_INFO, holder.peerId_) << "]: Remote screen track received";
      if (listener != nullptr) listener->onRemoteScreenTrack(holder.peerId_);
    } else {
      PEER_LOG(LS_INFO, holder.peerId_) << "]: Remote video track received";
      if (listener != nullptr) listener->onRemoteVideoTrack(holder.peerId_);
    }
  } else if (kind == webrtc::MediaStreamTrackInterface::kAudioKind) {
    holder.adoptRemoteAudioTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        static_cast<webrtc::AudioTrackInterface*>(track.get())));
    PEER_LOG(LS_INFO, holder.peerId_) << "]: Remote audio track received";
    if (listener != nullptr) listener->onRemoteAudioTrack(holder.peerId_);
  }
}

// ---- DataChannelObserver ----

PeerHolder::DataChannelObserver::DataChannelObserver(PeerHolder* holder, bool isBulk,
                                                     webrtc::DataChannelInterface* channel)
    : holder_(holder), isBulk_(isBulk), channel_(channel) {
  RTC_LOG(LS_VERBOSE) << " [DC_OBS] Created DataChannelObserver this=" << this
                      << " holder=" << holder_;
}

PeerHolder::DataChannelObserver::~DataChannelObserver() {
  RTC_LOG(LS_VERBOSE) << " [DC_OBS] Destroying DataChannelObserver this=" << this
                      << " holder=" << holder_;
}

void PeerHolder::DataChannelObserver::OnStateChange() {
  RTC_LOG(LS_VERBOSE) << " [DC_OBS] OnStateChange called, this=" << this << " holder=" << holder_
                      << " disposed="
                      << (holder_ != nullptr ? static_cast<int>(holder_->disposed_.load()) : -1);
  // On the signaling thread, where every transition happens: the state read
  // here is current, and a later transition calls again.
  const webrtc::DataChannelInterface::DataState state = channel_->state();
  state_.store(static_cast<int>(state), std::memory_order_release);
  if (holder_ == nullptr) {
    RTC_LOG(LS_WARNING) << " [DC_OBS] OnStateChange: null holder, skipping";
    return;
  }
  PEER_LOG(LS_INFO, holder_->peerId_) << "]: DataChannel" << (isBulk_ ? "(bulk)" : "")
                                      << " state: " << internal::DataStateName(state);
}

void PeerHolder::DataChannelObserver::OnBufferedAmountChange(uint64_t sentDataSize) {
  queuedBytes_.fetch_sub(static_cast<int64_t>(sentDataSize), std::memory_order_relaxed);
}

std::optional<webrtc::DataChannelInterface::DataState>
PeerHolder::DataChannelObserver::knownState() const {
  const int state = state_.load(std::memory_order_acquire);
  if (state == kStateUnknown) return std::nullopt;
  return static_cast<webrtc::DataChannelInterface::DataState>(state);
}

void PeerHolder::DataChannelObserver::seedState(webrtc::DataChannelInterface::DataState state) {
  int unknown = kStateUnknown;
  state_.compare_exchange_strong(unknown, static_cast<int>(state), std::memory_order_acq_rel);
}

bool PeerHolder::DataChannelObserver::queueAdmits(size_t size) const {
  const int64_t queued = std::max<int64_t>(0, queuedBytes_.load(std::memory_order_relaxed));
  return static_cast<uint64_t>(queued) + size <= kMaxQueuedDataChannelBytes;
}

void PeerHolder::DataChannelObserver::resyncQueued(uint64_t bufferedAmount) {
  queuedBytes_.store(static_cast<int64_t>(bufferedAmount), std::memory_order_relaxed);
}

void PeerHolder::DataChannelObserver::noteSent(size_t size) {
  queuedBytes_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  refusing_.store(false, std::memory_order_relaxed);
}

bool PeerHolder::DataChannelObserver::noteRefused() {
  return !refusing_.exchange(true, std::memory_order_relaxed);
}

void PeerHolder::DataChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  // No line per message: with any log sink registered, libwebrtc would
  // build it even at a level no sink takes.
  Listener* listener = holder_ != nullptr ? holder_->listener_ : nullptr;
  if (listener == nullptr) return;
  if (buffer.binary) {
    listener->onDataChannelBinary(holder_->peerId_, buffer.data.cdata(), buffer.data.size());
  } else {
    listener->onDataChannelMessage(
        holder_->peerId_,
        std::string(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size()));
  }
}

// ---- session-description observers ----

void PeerHolder::CreateSDPObserver::OnSuccess(webrtc::SessionDescriptionInterface* description) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
  std::shared_ptr<PeerHolder> holder = holder_.lock();
  if (!holder) return;
  const char* kind = isOffer_ ? "offer" : "answer";
  std::string sdp;
  owned->ToString(&sdp);
  PEER_LOG(LS_INFO, holder->peerId_) << "]: Created " << kind << ", SDP length=" << sdp.size();
  if (const std::string summary = FlexfecSdpLines(sdp); !summary.empty()) {
    PEER_LOG(LS_INFO, holder->peerId_) << "]: local " << kind << " " << summary;
  }
  // dispose sets the flag first and drops the connection last: a holder
  // being disposed still has one, but its description must go nowhere.
  auto pc = holder->peerConnection();
  if (!pc || holder->isDisposed()) return;
  pc->SetLocalDescription(rtc::make_ref_counted<SetSDPObserver>(holder_, true).get(),
                          owned.release());
  Listener* listener = holder->listener_;
  if (listener == nullptr || holder->isDisposed()) return;
  if (isOffer_) {
    listener->onOfferCreated(holder->peerId_, sdp, holder->serial());
  } else {
    listener->onAnswerCreated(holder->peerId_, sdp, holder->serial());
  }
}

void PeerHolder::CreateSDPObserver::OnFailure(webrtc::RTCError error) {
  std::shared_ptr<PeerHolder> holder = holder_.lock();
  if (!holder) return;
  PEER_LOG(LS_ERROR, holder->peerId_)
      << "]: Create " << (isOffer_ ? "offer" : "answer") << " failed: " << error.message();
}

void PeerHolder::SetSDPObserver::OnSuccess() {
  std::shared_ptr<PeerHolder> holder = holder_.lock();
  if (!holder) return;
  PEER_LOG(LS_INFO, holder->peerId_)
      << "]: Set " << (isLocal_ ? "local" : "remote") << " description success";
  holder->attachReceiverDecryptors();
  holder->applyPendingSendCaps();
  if (!isLocal_) holder->recreateClosedDataChannels();
}

void PeerHolder::SetSDPObserver::OnFailure(webrtc::RTCError error) {
  std::shared_ptr<PeerHolder> holder = holder_.lock();
  if (!holder) return;
  PEER_LOG(LS_ERROR, holder->peerId_)
      << "]: Set " << (isLocal_ ? "local" : "remote") << " description failed: " << error.message();
}

// ---- VideoSinkAdapter ----

bool PeerHolder::VideoSinkAdapter::FrameLogEnabled() {
  static const bool enabled =
      internal::InternalConfig::instance().getBool(kFrameLogSection, kFrameLogKey).value_or(false);
  return enabled;
}

void PeerHolder::VideoSinkAdapter::logReceived(const webrtc::VideoFrame& frame) {
  const auto [firstUs, lastUs] = diagnostics::PacketReceiveRangeUs(frame.packet_infos());
  const std::string decode =
      frame.processing_time() && lastUs > 0
          ? " dec_start=" +
                Format("%+.1fms", (frame.processing_time()->start.us() - lastUs) / 1000.0) +
                " dec_end=" +
                Format("%+.1fms", (frame.processing_time()->finish.us() - lastUs) / 1000.0)
          : std::string(" dec_start=? dec_end=?");
  // libwebrtc stamps packet arrival with this clock.
  const std::string toRenderer =
      lastUs > 0 ? Format("%+.1fms", (rtc::TimeMicros() - lastUs) / 1000.0) : std::string("?");
  RTC_LOG(LS_WARNING) << "PeerHolder: recv rtp=" << frame.timestamp()
                      << " pkts=" << frame.packet_infos().size()
                      << " first_pkt=" << Seconds(firstUs) << " last_pkt=" << Seconds(lastUs)
                      << decode << " to_renderer=" << toRenderer;
}

void PeerHolder::VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
  std::shared_ptr<PeerHolder> holder = holder_.lock();
  if (!holder || !holder->remoteVideoEnabled_.load()) return;
  std::shared_ptr<IVideoFrame> sdkFrame = ToSdkFrame(frame);
  if (!sdkFrame) return;
  const int width = sdkFrame->width();
  const int height = sdkFrame->height();
  if (!isScreen_ && FrameLogEnabled()) logReceived(frame);
  // The platform decoder traced its own frames as they came out; a frame
  // that libwebrtc's software decoder made starts its trace here.
  const bool traced = !isScreen_ && diagnostics::frame_trace::Enabled();
  if (traced && !CarriesSdkFrame(frame)) {
    const auto [firstUs, lastUs] = diagnostics::PacketReceiveRangeUs(frame.packet_infos());
    const int64_t decodedUs = diagnostics::frame_trace::NowUs();
    const bool planar = sdkFrame->type() == VideoFrameType::I420 || sdkFrame->type() == VideoFrameType::NV12;
    const int32_t frameId =
        planar ? diagnostics::frame_trace::ReadFrameId(sdkFrame->dataY(), sdkFrame->strideY(), width, height) : -1;
    diagnostics::frame_trace::OnDecoded(sdkFrame.get(), frameId, frame.timestamp(), width, height, firstUs, lastUs,
                                        decodedUs, diagnostics::frame_trace::ReadTimestampContent(*sdkFrame));
  }

  bool draw = true;
  if (Listener* listener = holder->listener_; listener != nullptr) {
    if (isScreen_) {
      const int64_t now = SteadyNowMs();
      const int64_t previous = holder->lastScreenFrameMs_.exchange(now);
      if (previous == 0 || now - previous > kScreenFirstFrameGapMs) {
        listener->onRemoteScreenFirstFrame(holder->peerId_, width, height);
      }
    } else {
      draw = listener->onRemoteVideoFrame(holder->peerId_, sdkFrame);
    }
  }
  const auto& view = isScreen_ ? holder->screenRenderer_ : holder->videoRenderer_;
  if (!(draw && view.handFrame(sdkFrame)) && traced) {
    diagnostics::frame_trace::OnDropped(sdkFrame.get(), "not_rendered");
  }
}

}  // namespace orvan
