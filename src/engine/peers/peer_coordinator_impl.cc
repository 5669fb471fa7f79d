// The engine's peer holders: one per remote user id across all sessions,
// made on first need from the shared WebRTC stack, disposed on "engine_ctrl"
// and destroyed on "ie_sig"; the coordinator as every holder's listener
// (local offers, answers and ICE candidates go to the remote side, remote
// tracks become events); and the policy that turns peer connection states
// into the session's local connection state, with 15 seconds for a
// disconnected ONE_TO_ONE peer to come back.
#include "engine/peers/peer_coordinator_impl.h"
#include "engine/stats/call_statistics.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/calls/call_session.h"
#include "engine/core/control_thread.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/events/engine_events.h"
#include "engine/media/media_router.h"
#include "engine/media/video_send_caps.h"
#include "engine/messaging/data_messaging.h"
#include "engine/media/local_audio.h"
#include "engine/peers/peer_policy.h"
#include "engine/peerserver/peer_server_mode.h"
#include "engine/screenshare/screen_share.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "platform/process_memory.h"
#include "signaling/signaling_client.h"

namespace orvan {
namespace {

constexpr char kScreenRendererSuffix[] = "#screen";
constexpr int64_t kPeerRecoverMs = 15'000;
constexpr int kPeerRecoverSeconds = 15;
constexpr size_t kLoggedCandidateBytes = 120;
// Negotiation messages go to one user: no media-section id is named.
constexpr char kNoMid[] = "";

std::string ThisThreadId() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

}  // namespace

PeerCoordinatorImpl::PeerCoordinatorImpl(IEngineContext& context, double timeSpeed)
    : context_(context),
      timeSpeed_(timeSpeed),
      holders_(context.controlThread()),
      negotiator_(context, *this) {}

void PeerCoordinatorImpl::postControl(std::function<void()> task) {
  if (const auto executor = context_.controlExecutor()) executor->post(std::move(task));
}

// ---- negotiation ----

void PeerCoordinatorImpl::onReady(const SessionPtr& session, const std::string& role,
                                  const std::string& peerId) {
  negotiator_.onReady(session, role, peerId);
}

void PeerCoordinatorImpl::onOffer(const SessionPtr& session, const std::string& from,
                                  const std::string& sdp) {
  negotiator_.onOffer(session, from, sdp);
}

void PeerCoordinatorImpl::onAnswer(const SessionPtr& session, const std::string& from,
                                   const std::string& sdp) {
  negotiator_.onAnswer(session, from, sdp);
}

void PeerCoordinatorImpl::onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                                                 const std::string& payloadText) {
  negotiator_.onIceCandidateReceived(session, from, payloadText);
}

void PeerCoordinatorImpl::onMeshJoin(const SessionPtr& session, const std::string& userId,
                                     const nlohmann::json& payload) {
  negotiator_.onMeshJoin(session, userId, payload);
}

void PeerCoordinatorImpl::meshOfferToRoster(const SessionPtr& session) {
  negotiator_.meshOfferToRoster(session);
}

void PeerCoordinatorImpl::meshReofferUnlessConnected(const SessionPtr& session,
                                                     const std::string& userId) {
  negotiator_.meshReofferUnlessConnected(session, userId);
}

void PeerCoordinatorImpl::onMeshPeerStateChanged(const SessionPtr& session,
                                                 const std::string& userId, PeerState state) {
  negotiator_.onMeshPeerStateChanged(session, userId, state);
}

void PeerCoordinatorImpl::updateLocalConnectionState(const SessionPtr& session,
                                                     ConnectionState state) {
  negotiator_.updateLocalConnectionState(session, state);
}

// ---- holders ----
std::shared_ptr<PeerHolder> PeerCoordinatorImpl::ensurePeerHolder(const SessionPtr& session,
                                                                  const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  if (auto existing = holders_.find(peerId)) return existing;
  internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc || !webrtc->initialized) {
    RTC_LOG(LS_ERROR) << "Cannot create PeerHolder: WebRTC not initialized";
    return nullptr;
  }
  internal::EngineWebRtcContext& ctx = *webrtc;
  const SessionPtr peerSession = session ? session : context_.media().oneToOneSession();
  RTC_LOG(LS_INFO) << "Creating PeerHolder for peer: " << peerId << " on connection "
                   << (peerSession ? peerSession->connectionId() : std::string("none"));
  const bool mesh = peerSession && peerSession->callType() == MESH;
  auto holder = std::make_shared<PeerHolder>(peerId, ctx.stack.factory(), ctx.rtcConfig,
                                             ctx.videoTrack.get(), ctx.audioTrack.get(), this,
                                             context_.localAudio().xorKey(), mesh ? ctx.screenTrack.get() : nullptr);
  if (!holder->peerConnection()) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder for " << peerId;
    return nullptr;
  }
  holder->setLifetimeToken(ctx.holderToken);
  holder->setSignalingThread(ctx.stack.signalingThread());
  holder->setLastPictureSource(ctx.cameraSource);
  if (peerSession) holder->setConnectionId(peerSession->connectionId());
  holder->initVideoSink();

  if (peerSession) {
    const auto& renderers = peerSession->remoteVideoRenderers();
    if (const auto it = renderers.find(peerId); it != renderers.end()) {
      holder->setVideoRenderer(it->second);
    }
    if (const auto it = renderers.find(peerId + kScreenRendererSuffix); it != renderers.end()) {
      holder->setScreenRenderer(it->second);
    }
    if (mesh && context_.media().meshScreenOnOwnTrack() && ctx.screenTrack)
      holder->setScreenTrack(ctx.screenTrack.get());
    holder->setLocalVideoSendEnabled(context_.media().videoOut(peerSession));
    holder->setLocalAudioSendEnabled(context_.localAudio().audioOut(peerSession));
  }

  const VideoEncoderConfig encoder = context_.videoEncoderConfig();
  holder->setVideoSendCap(internal::RequestedVideoBps(encoder.maxBitrate), encoder.minBitrate,
                          encoder.frameRate, context_.media().cameraTrackScreenContent(), 1.0);

  if (peerSession) {
    const ChannelMediaOptions options = peerSession->options();
    bool audio = false;
    bool video = false;
    peerSession->withMedia([&](const ChannelSession::MediaState& media) {
      const auto& audioMuted = media.remoteAudioMuted;
      const auto& videoMuted = media.remoteVideoMuted;
      const auto mutedAudio = audioMuted.find(peerId);
      const auto mutedVideo = videoMuted.find(peerId);
      audio = !peerSession->remoteAudioOffByDefault() &&
              (mutedAudio != audioMuted.end() ? !mutedAudio->second : options.autoSubscribeAudio);
      video = !peerSession->remoteVideoOffByDefault() &&
              (mutedVideo != videoMuted.end() ? !mutedVideo->second : options.autoSubscribeVideo);
    });
    holder->setRemoteAudioEnabled(audio);
    holder->setRemoteVideoEnabled(video);
  }

  holders_.insert(peerId, holder);
  context_.publishStatsTargets();
  if (mesh) context_.media().applyVideoSendCaps();
  return holder;
}

void PeerCoordinatorImpl::disposePeerHolder(const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  RTC_LOG(LS_INFO) << "[disposePeerHolder] called for: " << peerId << " thread=" << ThisThreadId();
  if (holders_.recoverArmedFor(peerId)) disarmPeerRecoverDeadline("disposed");

  if (!holders_.find(peerId)) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] PeerHolder NOT found for: " << peerId
                        << " (already disposed?)";
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Found holder, extracting from map";
  std::shared_ptr<PeerHolder> holder = holders_.take(peerId);
  context_.publishStatsTargets();

  if (holder) {
    RTC_LOG(LS_INFO) << "[disposePeerHolder] Calling dispose() on holder=" << holder.get();
    holder->dispose();
    RTC_LOG(LS_INFO) << "[disposePeerHolder] dispose() returned";
    // Its figures go with it (the statistics keep them on the peer session):
    // read later they would describe a call that sends and receives nothing
    // any more. A new holder reports its own.
    const SessionPtr peerSession = context_.media().oneToOneSession();
    if (peerSession) peerSession->eraseUserStats(peerId);
    if (peerSession && peerSession->callType() == MESH) context_.media().applyVideoSendCaps();
  }

  internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (holder && webrtc) {
    auto& disposed = webrtc->disposedHolders;
    std::erase_if(disposed, [](const std::weak_ptr<PeerHolder>& entry) { return entry.expired(); });
    disposed.push_back(holder);
  }
  webrtc::Thread* signaling = webrtc ? webrtc->stack.signalingThread() : nullptr;
  if (signaling == nullptr) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] No signaling thread, destroying holder directly";
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Posting destructor to signaling thread"
                   << " sigThread=" << signaling;
  // The last reference dies there, so the holder's observers go away on the
  // thread libwebrtc calls them on.
  signaling->PostTask([holder = std::move(holder)]() mutable {
    RTC_LOG(LS_INFO) << "PeerHolder destructor task executing on signaling thread";
    holder.reset();
    // The call's threads (encoders, decoders, capture routes) are gone with
    // it; what their arenas freed goes back now, not at the process's end.
    internal::ReturnFreeHeapToSystem();
    RTC_LOG(LS_INFO) << "PeerHolder destructor task done";
  });
}

void PeerCoordinatorImpl::disposeAllPeerHolders() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  for (const std::string& peerId : holders_.peerIds()) disposePeerHolder(peerId);
}

std::shared_ptr<PeerHolder> PeerCoordinatorImpl::peerHolder(const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  return holders_.find(peerId);
}

PeerCoordinatorImpl::SessionPtr PeerCoordinatorImpl::signalingSessionFor(
    const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  const auto holder = holders_.find(peerId);
  if (!holder) return context_.media().oneToOneSession();
  return context_.sessions().sessionFor(holder->connectionId());
}

std::vector<std::shared_ptr<PeerHolder>> PeerCoordinatorImpl::holders() const {
  return holders_.holders();
}

// ---- what the local media routing hands the holders ----

size_t PeerCoordinatorImpl::peerHolderCount() const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  return holders_.size();
}

void PeerCoordinatorImpl::setPeersLocalVideoSendEnabled(bool enabled) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  for (const auto& holder : holders_.holders()) holder->setLocalVideoSendEnabled(enabled);
}

void PeerCoordinatorImpl::setPeersLocalAudioSendEnabled(bool enabled) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  for (const auto& holder : holders_.holders()) holder->setLocalAudioSendEnabled(enabled);
}

void PeerCoordinatorImpl::setPeersScreenTrack(bool attach) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  webrtc::VideoTrackInterface* track =
      attach && webrtc && webrtc->screenTrack ? webrtc->screenTrack.get() : nullptr;
  for (const auto& holder : holders_.holders()) holder->setScreenTrack(track);
}

void PeerCoordinatorImpl::setPeersVideoSendCaps(const internal::PeerSendCaps& caps) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  for (const auto& holder : holders_.holders()) {
    holder->setVideoSendCap(caps.videoMaxBps, caps.videoMinBps, caps.videoMaxFps,
                            caps.screenContent, caps.scaleDown);
    if (caps.hasScreenCap) holder->setScreenSendCap(caps.screenMaxBps, caps.screenMaxFps);
  }
}

// ---- listener entry points ("ie_sig") ----

void PeerCoordinatorImpl::onOfferCreated(const std::string& peerId, const std::string& sdp,
                                         uint64_t holderSerial) {
  RTC_LOG(LS_INFO) << "Sending offer to " << peerId;
  postControl(
      [this, peerId, sdp, holderSerial] { onOfferCreatedOnQueue(peerId, sdp, holderSerial); });
}

void PeerCoordinatorImpl::onAnswerCreated(const std::string& peerId, const std::string& sdp,
                                          uint64_t holderSerial) {
  RTC_LOG(LS_INFO) << "Sending answer to " << peerId;
  postControl(
      [this, peerId, sdp, holderSerial] { onAnswerCreatedOnQueue(peerId, sdp, holderSerial); });
}

void PeerCoordinatorImpl::onIceCandidate(const std::string& peerId, const std::string& candidate,
                                         const std::string& sdpMid, int sdpMLineIndex,
                                         uint64_t holderSerial) {
  RTC_LOG(LS_INFO) << "Sending ICE candidate to " << peerId << " mid=" << sdpMid
                   << " candidate=" << candidate.substr(0, kLoggedCandidateBytes);
  postControl([this, peerId, candidate, sdpMid, sdpMLineIndex, holderSerial] {
    onIceCandidateOnQueue(peerId, candidate, sdpMid, sdpMLineIndex, holderSerial);
  });
}

void PeerCoordinatorImpl::onRemoteVideoTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote video track ready for " << peerId;
  announceRemoteTrack(peerId, /*video=*/true);
}

void PeerCoordinatorImpl::onRemoteAudioTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote audio track ready for " << peerId;
  announceRemoteTrack(peerId, /*video=*/false);
}

void PeerCoordinatorImpl::announceRemoteTrack(const std::string& peerId, bool video) {
  const SessionPtr session = context_.media().oneToOneSession();
  if (session) postControl([this, session] { context_.media().applyRemoteMediaOptions(session); });
  if (!context_.events().hasEventHandler(session)) return;
  // What the user announced (JOIN, roster, CONTROL) wins; unknown is on.
  bool enabled = true;
  if (session) {
    session->withMedia([&](const ChannelSession::MediaState& media) {
      const auto it = media.remoteMedia.find(peerId);
      if (it == media.remoteMedia.end()) return;
      const auto& remote = it->second;
      if (video ? remote.videoAnnounced : remote.audioAnnounced) {
        enabled = video ? remote.videoEnabled : remote.audioEnabled;
      }
    });
  }
  context_.events().postEvent(session, [peerId, enabled, video](IEngineEventHandler* handler) {
    if (video) {
      handler->onRemoteVideoEnabled(peerId, enabled);
    } else {
      handler->onRemoteAudioEnabled(peerId, enabled);
    }
  });
}

void PeerCoordinatorImpl::onRemoteScreenFirstFrame(const std::string& peerId, int width,
                                                   int height) {
  RTC_LOG(LS_INFO) << "[Mesh] first screen-track frame from " << peerId << " " << width << "x"
                   << height;
  const SessionPtr session = context_.media().oneToOneSession();
  if (!context_.events().hasEventHandler(session)) return;
  context_.events().postEvent(session, [peerId, width, height](IEngineEventHandler* handler) {
    handler->onFirstRemoteScreenFrame(peerId, width, height);
  });
}

bool PeerCoordinatorImpl::onRemoteVideoFrame(const std::string& peerId,
                                             const std::shared_ptr<IVideoFrame>& frame) {
  return context_.screenShare().onRemoteVideoFrame(peerId, frame);
}

void PeerCoordinatorImpl::onPeerConnectionStateChanged(const std::string& peerId, PeerState state,
                                                       PeerHolder* holder) {
  // Known by serial: by the time the task runs the holder may be gone and
  // another one may live at its address.
  const uint64_t serial = holder != nullptr ? holder->serial() : 0;
  postControl([this, peerId, state, serial] {
    onPeerConnectionStateChangedOnQueue(peerId, state, serial);
  });
}

void PeerCoordinatorImpl::onDataChannelMessage(const std::string& peerId, const std::string& text) {
  context_.messaging().onDataChannelMessage(peerId, text);
}

void PeerCoordinatorImpl::onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                                              size_t size) {
  context_.messaging().onDataChannelBinary(peerId, data, size);
}

void PeerCoordinatorImpl::onPeerStats(const std::string& peerId, const StreamStats& remote,
                                      const StreamStats& local) {
  context_.statistics().onPeerStats(peerId, remote, local);
}

// ---- negotiation routing ("engine_ctrl") ----
// While signed in to a peer server every message goes there (or nowhere);
// otherwise through the signaling client of the session the holder was made
// for: another connection's server does not know the peer.

bool PeerCoordinatorImpl::isCurrentHolder(const std::string& peerId, uint64_t holderSerial,
                                          const char* what) const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const auto holder = holders_.find(peerId);
  if (holder && holder->serial() == holderSerial) return true;
  RTC_LOG(LS_INFO) << "Dropping the " << what << " for " << peerId
                   << " of a replaced PeerConnection (serial " << holderSerial << ")";
  return false;
}

void PeerCoordinatorImpl::onOfferCreatedOnQueue(const std::string& peerId, const std::string& sdp,
                                                uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!isCurrentHolder(peerId, holderSerial, "offer")) return;
  if (context_.peerServer().routeOffer(peerId, sdp)) return;
  const SessionPtr session = signalingSessionFor(peerId);
  if (!session || !session->signaling()) return;
  session->signaling()->sendOffer(peerId, sdp, kNoMid);
}

void PeerCoordinatorImpl::onAnswerCreatedOnQueue(const std::string& peerId,
                                                 const std::string& sdp, uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!isCurrentHolder(peerId, holderSerial, "answer")) return;
  context_.media().applyVideoSendCaps();
  if (context_.peerServer().routeAnswer(peerId, sdp)) return;
  const SessionPtr session = signalingSessionFor(peerId);
  if (!session || !session->signaling()) return;
  session->signaling()->sendAnswer(peerId, sdp, kNoMid);
}

void PeerCoordinatorImpl::onIceCandidateOnQueue(const std::string& peerId,
                                                const std::string& candidate,
                                                const std::string& sdpMid, int sdpMLineIndex,
                                                uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!isCurrentHolder(peerId, holderSerial, "ICE candidate")) return;
  if (context_.peerServer().routeIceCandidate(peerId, candidate, sdpMid, sdpMLineIndex)) return;
  const SessionPtr session = signalingSessionFor(peerId);
  if (!session || !session->signaling()) return;
  session->signaling()->sendIceCandidate(peerId, candidate, sdpMid, sdpMLineIndex);
}

// ---- connection-state policy ("engine_ctrl") ----

void PeerCoordinatorImpl::onPeerConnectionStateChangedOnQueue(const std::string& peerId,
                                                              PeerState state,
                                                              uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (const auto current = holders_.find(peerId); current && current->serial() != holderSerial) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerId
                     << " state=" << static_cast<int>(state)
                     << " from a replaced PeerHolder, ignored";
    return;
  }
  if (context_.peerServer().hasClient()) {
    onPeerServerCallState(peerId, state, holderSerial);
    return;
  }
  RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerId
                   << " state=" << internal::PeerConnectionStateName(state)
                   << " thread=" << ThisThreadId();

  const SessionPtr session = context_.media().oneToOneSession();
  const CallType type = session ? session->callType() : GROUP;
  if (session && type == MESH) {
    onMeshPeerStateChanged(session, peerId, state);
    return;
  }
  if (session && type == ONE_TO_ONE) {
    switch (state) {
      case PeerState::kConnected:
        disarmPeerRecoverDeadline("connected");
        break;
      case PeerState::kDisconnected:
        armPeerRecoverDeadline(peerId, holderSerial);
        break;
      case PeerState::kFailed:
        disarmPeerRecoverDeadline("failed");
        break;
      case PeerState::kClosed:
        disarmPeerRecoverDeadline("closed");
        break;
      default:
        break;
    }
    if (const auto local = internal::OneToOneLocalConnectionState(state)) {
      updateLocalConnectionState(session, *local);
    }
  }
  if (state == PeerState::kFailed) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] State is failed, calling disposePeerHolder";
    disposePeerHolder(peerId);
    context_.events().notifyError(ERR_PEER_CONNECTION_FAILED,
                                  "Peer connection failed for " + peerId);
    renegotiateWithPeerInChannel(session, peerId);
  }
}

// A peer-server call reports its connection's states to the session
// "default"; failed or closed ends the call.
void PeerCoordinatorImpl::onPeerServerCallState(const std::string& peerId, PeerState state,
                                                uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!context_.peerServer().isCallPeer(peerId)) return;
  ConnectionState reported = CONNECTION_STATE_DISCONNECTED;
  switch (state) {
    case PeerState::kConnecting:
      reported = CONNECTION_STATE_CONNECTING;
      break;
    case PeerState::kConnected:
      reported = CONNECTION_STATE_CONNECTED;
      break;
    case PeerState::kDisconnected:
      armPeerRecoverDeadline(peerId, holderSerial);
      reported = CONNECTION_STATE_RECONNECTING;
      break;
    case PeerState::kFailed:
      reported = CONNECTION_STATE_FAILED;
      break;
    case PeerState::kClosed:
      reported = CONNECTION_STATE_DISCONNECTED;
      break;
    default:
      return;
  }
  if (state != PeerState::kDisconnected) disarmPeerRecoverDeadline("pc state changed");
  const bool ended = state == PeerState::kFailed || state == PeerState::kClosed;
  context_.peerServer().onCallConnectionState(peerId, reported, ended);
}

// ---- peer-recover deadline ("engine_ctrl") ----

void PeerCoordinatorImpl::armPeerRecoverDeadline(const std::string& peerId, uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::optional<uint64_t> armed = holders_.armRecover(peerId, holderSerial);
  if (!armed) return;
  const uint64_t epoch = *armed;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerId << " disconnected, waiting up to "
                      << kPeerRecoverSeconds << "s to recover";
  const auto executor = context_.controlExecutor();
  if (!executor) return;
  const auto delayMs = static_cast<int32_t>(
      std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(kPeerRecoverMs) / timeSpeed_)));
  executor->postDelayed([this, epoch] { onPeerRecoverDeadline(epoch); }, delayMs);
}

void PeerCoordinatorImpl::disarmPeerRecoverDeadline(const char* reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  const std::optional<std::string> peer = holders_.disarmRecover();
  if (!peer) return;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << *peer << " deadline cleared (" << reason << ")";
}

void PeerCoordinatorImpl::onPeerRecoverDeadline(uint64_t epoch) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const auto due = holders_.recoverDue(epoch);
  if (!due) return;
  const auto [peer, holderSerial] = *due;
  disarmPeerRecoverDeadline("timeout");
  const auto current = holders_.find(peer);
  if (!current || current->serial() != holderSerial) {
    RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peer
                        << " already replaced/disposed, ignore timeout";
    return;
  }
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peer << " not recovered in "
                      << kPeerRecoverSeconds << "s, treating as failed";
  if (context_.peerServer().hasClient()) {
    if (context_.peerServer().isCallPeer(peer)) context_.peerServer().onCallNotRecovered(peer);
    return;
  }
  const SessionPtr session = context_.media().oneToOneSession();
  if (session && session->callType() == ONE_TO_ONE) {
    updateLocalConnectionState(session, CONNECTION_STATE_FAILED);
  }
  disposePeerHolder(peer);
  context_.events().notifyError(ERR_PEER_CONNECTION_FAILED,
                                "Peer connection not recovered in 15s for " + peer);
  renegotiateWithPeerInChannel(session, peer);
}

// A ONE_TO_ONE connection that failed or did not come back is not the end of
// the call while both users are still in the channel: this side offers a new
// connection at once (the peer's side, holding its old one or none, answers
// it; should both offer, the collision rule keeps one). The failure has been
// reported all the same; the local state then goes on from "connecting".
void PeerCoordinatorImpl::renegotiateWithPeerInChannel(const SessionPtr& session,
                                                       const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || session->callType() != ONE_TO_ONE || !session->inChannel()) return;
  if (!session->callSession() || !session->callSession()->hasParticipant(peerId)) return;
  if (holders_.find(peerId)) return;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerId
                      << " is still in the channel, offering a new PeerConnection";
  if (const auto holder = ensurePeerHolder(session, peerId)) holder->createOffer();
}

}  // namespace orvan
