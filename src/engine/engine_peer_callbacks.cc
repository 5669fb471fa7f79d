// The engine as every peer holder's listener: local offers, answers and ICE
// candidates go to the remote side, remote tracks become events, and peer
// connection states become the session's local connection state, with 15
// seconds for a disconnected ONE_TO_ONE peer to come back.
#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/peers/peer_policy.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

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

// ---- listener entry points ("ie_sig") ----

void InteractiveEngineImpl::onOfferCreated(const std::string& peerId, const std::string& sdp) {
  RTC_LOG(LS_INFO) << "Sending offer to " << peerId;
  postControl([this, peerId, sdp] { onOfferCreatedOnQueue(peerId, sdp); });
}

void InteractiveEngineImpl::onAnswerCreated(const std::string& peerId, const std::string& sdp) {
  RTC_LOG(LS_INFO) << "Sending answer to " << peerId;
  postControl([this, peerId, sdp] { onAnswerCreatedOnQueue(peerId, sdp); });
}

void InteractiveEngineImpl::onIceCandidate(const std::string& peerId,
                                           const std::string& candidate,
                                           const std::string& sdpMid, int sdpMLineIndex) {
  RTC_LOG(LS_INFO) << "Sending ICE candidate to " << peerId << " mid=" << sdpMid
                   << " candidate=" << candidate.substr(0, kLoggedCandidateBytes);
  postControl([this, peerId, candidate, sdpMid, sdpMLineIndex] {
    onIceCandidateOnQueue(peerId, candidate, sdpMid, sdpMLineIndex);
  });
}

void InteractiveEngineImpl::onRemoteVideoTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote video track ready for " << peerId;
  const SessionPtr session = media().oneToOneSession();
  if (session) postControl([this, session] { media().applyRemoteMediaOptions(session); });
  if (!hasEventHandler(session)) return;
  // What the user announced (JOIN, roster, CONTROL) wins; unknown is on.
  bool enabled = true;
  if (session) {
    session->withMedia([&](const ChannelSession::MediaState& media) {
      const auto it = media.remoteMedia.find(peerId);
      if (it != media.remoteMedia.end() && it->second.videoAnnounced) {
        enabled = it->second.videoEnabled;
      }
    });
  }
  postEvent(session, [peerId, enabled](IEngineEventHandler* handler) {
    handler->onRemoteVideoEnabled(peerId, enabled);
  });
}

void InteractiveEngineImpl::onRemoteAudioTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote audio track ready for " << peerId;
  const SessionPtr session = media().oneToOneSession();
  if (session) postControl([this, session] { media().applyRemoteMediaOptions(session); });
  if (!hasEventHandler(session)) return;
  bool enabled = true;
  if (session) {
    session->withMedia([&](const ChannelSession::MediaState& media) {
      const auto it = media.remoteMedia.find(peerId);
      if (it != media.remoteMedia.end() && it->second.audioAnnounced) {
        enabled = it->second.audioEnabled;
      }
    });
  }
  postEvent(session, [peerId, enabled](IEngineEventHandler* handler) {
    handler->onRemoteAudioEnabled(peerId, enabled);
  });
}

void InteractiveEngineImpl::onRemoteScreenFirstFrame(const std::string& peerId, int width,
                                                     int height) {
  RTC_LOG(LS_INFO) << "[Mesh] first screen-track frame from " << peerId << " " << width << "x"
                   << height;
  const SessionPtr session = media().oneToOneSession();
  if (!hasEventHandler(session)) return;
  postEvent(session, [peerId, width, height](IEngineEventHandler* handler) {
    handler->onFirstRemoteScreenFrame(peerId, width, height);
  });
}

bool InteractiveEngineImpl::onRemoteVideoFrame(const std::string&,
                                               const std::shared_ptr<IVideoFrame>&) {
  // No render interceptor or first-frame tracking in this build: every frame is drawn.
  return true;
}

void InteractiveEngineImpl::onPeerConnectionStateChanged(const std::string& peerId,
                                                         PeerState state, PeerHolder* holder) {
  // Known by serial: by the time the task runs the holder may be gone and
  // another one may live at its address.
  const uint64_t serial = holder != nullptr ? holder->serial() : 0;
  postControl([this, peerId, state, serial] {
    onPeerConnectionStateChangedOnQueue(peerId, state, serial);
  });
}

void InteractiveEngineImpl::onPeerStats(const std::string& peerId, const StreamStats&,
                                        const StreamStats&) {
  RTC_LOG(LS_VERBOSE) << "Peer statistics of " << peerId << ": not recorded in this build";
}

// ---- negotiation routing ("engine_ctrl") ----
// The peer-server road does not exist in this build (no peer-server mode):
// every message leaves through the current peer session's signaling client.

void InteractiveEngineImpl::onOfferCreatedOnQueue(const std::string& peerId,
                                                  const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const SessionPtr session = media().oneToOneSession();
  if (!session || !session->signaling()) return;
  session->signaling()->sendOffer(peerId, sdp, kNoMid);
}

void InteractiveEngineImpl::onAnswerCreatedOnQueue(const std::string& peerId,
                                                   const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  media().applyVideoSendCaps();
  const SessionPtr session = media().oneToOneSession();
  if (!session || !session->signaling()) return;
  session->signaling()->sendAnswer(peerId, sdp, kNoMid);
}

void InteractiveEngineImpl::onIceCandidateOnQueue(const std::string& peerId,
                                                  const std::string& candidate,
                                                  const std::string& sdpMid, int sdpMLineIndex) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const SessionPtr session = media().oneToOneSession();
  if (!session || !session->signaling()) return;
  session->signaling()->sendIceCandidate(peerId, candidate, sdpMid, sdpMLineIndex);
}

// ---- connection-state policy ("engine_ctrl") ----

void InteractiveEngineImpl::onPeerConnectionStateChangedOnQueue(const std::string& peerId,
                                                                PeerState state,
                                                                uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (const auto current = peerHolders_.find(peerId);
      current && current->serial() != holderSerial) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerId
                     << " state=" << static_cast<int>(state)
                     << " from a replaced PeerHolder, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerId
                   << " state=" << internal::PeerConnectionStateName(state)
                   << " thread=" << ThisThreadId();

  const SessionPtr session = media().oneToOneSession();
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
    notifyError(ERR_PEER_CONNECTION_FAILED, "Peer connection failed for " + peerId);
  }
}

// ---- peer-recover deadline ("engine_ctrl") ----

void InteractiveEngineImpl::armPeerRecoverDeadline(const std::string& peerId,
                                                   uint64_t holderSerial) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const std::optional<uint64_t> armed = peerHolders_.armRecover(peerId, holderSerial);
  if (!armed) return;
  const uint64_t epoch = *armed;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerId << " disconnected, waiting up to "
                      << kPeerRecoverSeconds << "s to recover";
  const auto executor = controlExecutor();
  if (!executor) return;
  const auto delayMs = static_cast<int32_t>(std::max<int64_t>(
      1, static_cast<int64_t>(static_cast<double>(kPeerRecoverMs) / services_.timeSpeed)));
  executor->postDelayed([this, epoch] { onPeerRecoverDeadline(epoch); }, delayMs);
}

void InteractiveEngineImpl::disarmPeerRecoverDeadline(const char* reason) {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  const std::optional<std::string> peer = peerHolders_.disarmRecover();
  if (!peer) return;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << *peer << " deadline cleared (" << reason
                      << ")";
}

void InteractiveEngineImpl::onPeerRecoverDeadline(uint64_t epoch) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const auto due = peerHolders_.recoverDue(epoch);
  if (!due) return;
  const auto [peer, holderSerial] = *due;
  disarmPeerRecoverDeadline("timeout");
  const auto current = peerHolders_.find(peer);
  if (!current || current->serial() != holderSerial) {
    RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peer
                        << " already replaced/disposed, ignore timeout";
    return;
  }
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peer << " not recovered in "
                      << kPeerRecoverSeconds << "s, treating as failed";
  const SessionPtr session = media().oneToOneSession();
  if (session && session->callType() == ONE_TO_ONE) {
    updateLocalConnectionState(session, CONNECTION_STATE_FAILED);
  }
  disposePeerHolder(peer);
  notifyError(ERR_PEER_CONNECTION_FAILED, "Peer connection not recovered in 15s for " + peer);
}

}  // namespace orvan
