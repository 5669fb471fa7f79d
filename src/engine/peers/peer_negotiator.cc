// ONE_TO_ONE and MESH negotiation: READY, inbound OFFER, ANSWER and ICE, the
// JOIN of a MESH member, who offers in a MESH call, how crossing offers
// settle, and how the MESH peers' states become the local connection state.
#include "engine/peers/peer_negotiator.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "engine/calls/call_session.h"
#include "engine/core/control_thread.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/events/engine_events.h"
#include "engine/media/media_router.h"
#include "engine/peers/peer_policy.h"
#include "engine/sessions/channel_session.h"
#include "engine/dispatch/participants.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;
using SessionPtr = PeerNegotiator::SessionPtr;

constexpr char kCalleeRole[] = "CALLEE";
constexpr size_t kLoggedCandidateBytes = 120;
// More m-lines than any description of ours or a peer's has.
constexpr int64_t kMaxMLineIndex = 1024;

// The server stamps every relayed message with its authenticated sender; a
// negotiation message is acted on only when that sender is the peer READY
// named, a participant of the session or a member of its MESH roster.
bool AcceptsPeerMessage(const ChannelSession& session, const char* type, const std::string& from) {
  bool known = !from.empty() && from != session.userId() &&
               ((session.callType() == ONE_TO_ONE && from == session.readyPeer()) ||
                session.meshRoster().count(from) != 0 ||
                (session.callSession() && session.callSession()->hasParticipant(from)));
  if (!known) {
    RTC_LOG(LS_WARNING) << "[" << session.connectionId() << "] Refusing " << type << " from '"
                        << from << "': not the READY peer, a participant or a MESH member";
  }
  return known;
}

bool IsPeerCall(CallType type) { return type == ONE_TO_ONE || type == MESH; }

// Negotiation is taken only on the peer session, the one replies of new
// holders leave through.
bool OnPeerSession(const SessionPtr& session, const SessionPtr& peerSession, const char* type,
                   const std::string& from) {
  if (session == peerSession) return true;
  RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] Not negotiating " << type
                      << " with '" << from << "' here: peer calls run on connection "
                      << (peerSession ? peerSession->connectionId() : std::string("none"))
                      << "; this connection's messages go over signaling";
  return false;
}

// A holder belongs to the session it was made for and negotiates over that
// session's signaling. A session meets another's holder for the same user id
// when it became the peer session after that one (joined later, or named
// first): that holder's replies reach a server that does not serve this
// session, so it makes way.
std::shared_ptr<PeerHolder> HolderOn(IPeerCoordinator& peers, const ChannelSession& session,
                                     const std::string& peerId) {
  auto holder = peers.peerHolder(peerId);
  return holder && holder->connectionId() == session.connectionId() ? holder : nullptr;
}

void ReleaseOtherConnectionsHolder(IPeerCoordinator& peers, const ChannelSession& session,
                                   const std::string& peerId) {
  const auto holder = peers.peerHolder(peerId);
  if (!holder || holder->connectionId() == session.connectionId()) return;
  RTC_LOG(LS_INFO) << "[" << session.connectionId() << "] Replacing the PeerConnection with "
                   << peerId << " of connection " << holder->connectionId();
  peers.disposePeerHolder(peerId);
}

}  // namespace

PeerNegotiator::PeerNegotiator(IEngineContext& context, IPeerCoordinator& peers)
    : context_(context), peers_(peers) {}

void PeerNegotiator::onReady(const SessionPtr& session, const std::string& role,
                             const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Ready: role=" << role << ", peerId=" << peerId;
  if (!role.empty()) session->setRole(role);
  if (const auto* webrtc = context_.webrtcContext(); webrtc && webrtc->initialized) {
    context_.applyIceServers();
  }
  if (!peerId.empty() && peerId != session->userId()) {
    session->setReadyPeer(peerId);
    context_.participants().onUserJoined(session, peerId);
  }
  if (session->callType() != ONE_TO_ONE) return;
  if (role != kCalleeRole || peerId.empty()) return;
  if (!OnPeerSession(session, context_.media().oneToOneSession(), "READY", peerId)) return;
  ReleaseOtherConnectionsHolder(peers_, *session, peerId);
  if (const auto holder = peers_.peerHolder(peerId); holder && holder->isConnected()) {
    RTC_LOG(LS_INFO) << "CALLEE role: keeping the connected PeerConnection with " << peerId
                     << " (READY after signaling reconnect)";
    return;
  }
  RTC_LOG(LS_INFO) << "CALLEE role: creating offer to " << peerId;
  if (const auto holder = peers_.ensurePeerHolder(session, peerId)) holder->createOffer();
}

void PeerNegotiator::onOffer(const SessionPtr& session, const std::string& from,
                             const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Received offer from: " << from;
  const CallType type = session->callType();
  if (!IsPeerCall(type)) return;
  if (!OnPeerSession(session, context_.media().oneToOneSession(), "OFFER", from)) return;
  if (!AcceptsPeerMessage(*session, "OFFER", from)) return;
  ReleaseOtherConnectionsHolder(peers_, *session, from);

  if (const auto holder = peers_.peerHolder(from)) {
    if (type == MESH) {
      if (holder->isInHaveLocalOfferState() && internal::OffersFirst(session->userId(), from)) {
        RTC_LOG(LS_WARNING) << "[Mesh] offer collision with " << from << ", keeping ours";
        return;
      }
      RTC_LOG(LS_INFO) << "[Mesh] new offer from " << from << ", replacing our PeerConnection";
      peers_.disposePeerHolder(from);
      session->eraseMeshPeerState(from);
    } else {
      // Both sides offer a new connection after a failure: the smaller id
      // keeps its offer, so exactly one of the two is answered.
      if (holder->isInHaveLocalOfferState() && internal::OffersFirst(session->userId(), from)) {
        RTC_LOG(LS_WARNING) << "Offer collision with " << from << ", keeping ours";
        return;
      }
      if (holder->isInHaveLocalOfferState()) {
        RTC_LOG(LS_WARNING) << "Offer collision detected for " << from
                            << ", resetting PeerConnection";
      } else {
        RTC_LOG(LS_INFO) << "New offer from " << from
                         << " while a PeerConnection exists, replacing it";
      }
      peers_.disposePeerHolder(from);
    }
  }
  const auto holder = peers_.ensurePeerHolder(session, from);
  if (!holder) return;
  holder->setRemoteDescription(sdp, "offer");
  holder->createAnswer();
}

void PeerNegotiator::onAnswer(const SessionPtr& session, const std::string& from,
                              const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Received answer from: " << from;
  if (!OnPeerSession(session, context_.media().oneToOneSession(), "ANSWER", from)) return;
  if (!AcceptsPeerMessage(*session, "ANSWER", from)) return;
  const auto holder = HolderOn(peers_, *session, from);
  if (!holder) {
    RTC_LOG(LS_WARNING) << "No PeerHolder for " << from << ", ignoring answer";
    return;
  }
  holder->setRemoteDescription(sdp, "answer");
  context_.media().applyVideoSendCaps();
}

void PeerNegotiator::onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                                            const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Received ICE candidate from: " << from;
  if (!IsPeerCall(session->callType())) return;
  if (!OnPeerSession(session, context_.media().oneToOneSession(), "ICE", from)) return;
  if (!AcceptsPeerMessage(*session, "ICE", from)) return;
  const auto holder = HolderOn(peers_, *session, from);
  if (!holder) {
    RTC_LOG(LS_WARNING) << "No PeerHolder for " << from << ", ignoring ICE candidate";
    return;
  }
  std::string candidate;
  std::string sdpMid;
  int sdpMLineIndex = 0;
  try {
    const json payload = json::parse(payloadText);
    candidate = payload.value("candidate", std::string());
    // A peer may name only the m-line index (browsers send a null mid);
    // libwebrtc then finds the section by index. No mid is made up: ours
    // are "0", "1"...
    if (const auto mid = payload.find("sdpMid"); mid != payload.end() && !mid->is_null()) {
      sdpMid = mid->get<std::string>();
    }
    if (const auto index = payload.find("sdpMLineIndex");
        index != payload.end() && !index->is_null()) {
      const int64_t value = index->is_number_integer() ? index->get<int64_t>() : -1;
      if (value < 0 || value > kMaxMLineIndex) {
        throw std::invalid_argument("sdpMLineIndex is not an m-line index: " + index->dump());
      }
      sdpMLineIndex = static_cast<int>(value);
    }
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse ICE candidate JSON: " << e.what();
    return;
  }
  RTC_LOG(LS_INFO) << "ICE candidate: mid=" << sdpMid << " idx=" << sdpMLineIndex
                   << " candidate=" << candidate.substr(0, kLoggedCandidateBytes);
  if (candidate.empty()) {
    RTC_LOG(LS_WARNING) << "Empty ICE candidate from " << from;
    return;
  }
  if (holder->addIceCandidate(candidate, sdpMid, sdpMLineIndex)) {
    RTC_LOG(LS_INFO) << "Added remote ICE candidate for " << from
                     << (sdpMid.empty() ? " (m-line " + std::to_string(sdpMLineIndex) + ")"
                                        : " (mid " + sdpMid + ")");
  }
}

void PeerNegotiator::onMeshJoin(const SessionPtr& session, const std::string& userId,
                                const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::string connectionId = safeString(payload, "connectionId", "");
  const auto& roster = session->meshRoster();
  const auto known = roster.find(userId);
  const bool wasKnown = known != roster.end();
  const bool reconnected = wasKnown && !connectionId.empty() && connectionId != known->second;
  if (reconnected) {
    RTC_LOG(LS_INFO) << "[Mesh] " << userId << " reconnected signaling (" << known->second << " -> "
                     << connectionId << ")";
  }
  session->setMeshMember(userId, connectionId);
  if (reconnected) meshReofferUnlessConnected(session, userId);
  context_.participants().seedRemoteMediaState(session, userId, payload);
  if (!wasKnown) {
    RTC_LOG(LS_INFO) << "[Mesh] " << userId << " joined, waiting for their offer";
    context_.participants().onUserJoined(session, userId);
  }
  context_.participants().announceSeededMediaState(session, userId);
}

void PeerNegotiator::meshOfferToRoster(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  // A copy: a re-offer may change the roster's neighbours' records.
  const auto roster = session->meshRoster();
  for (const auto& [userId, connectionId] : roster) {
    if (userId.empty() || userId == session->userId()) continue;
    meshReofferUnlessConnected(session, userId);
  }
}

void PeerNegotiator::meshReofferUnlessConnected(const SessionPtr& session,
                                                const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!OnPeerSession(session, context_.media().oneToOneSession(), "an offer to", userId)) return;
  ReleaseOtherConnectionsHolder(peers_, *session, userId);
  if (peers_.peerHolder(userId)) {
    const auto state = session->meshPeerStates().find(userId);
    if (state != session->meshPeerStates().end() && state->second == PeerState::kConnected) {
      RTC_LOG(LS_INFO) << "[Mesh] keeping the connected PeerConnection with " << userId;
      return;
    }
    RTC_LOG(LS_INFO) << "[Mesh] PeerConnection with " << userId << " is not connected, re-offering";
    peers_.disposePeerHolder(userId);
    session->eraseMeshPeerState(userId);
  }
  RTC_LOG(LS_INFO) << "[Mesh] offering to " << userId;
  if (const auto holder = peers_.ensurePeerHolder(session, userId)) holder->createOffer();
}

void PeerNegotiator::onMeshPeerStateChanged(const SessionPtr& session, const std::string& userId,
                                            PeerState state) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool failed = state == PeerState::kFailed;
  if (session->meshRoster().count(userId) != 0) {
    session->setMeshPeerState(userId, state);
    if (failed) {
      peers_.disposePeerHolder(userId);
      if (session->inChannel() && internal::OffersFirst(session->userId(), userId)) {
        RTC_LOG(LS_WARNING) << "[Mesh] PeerConnection with " << userId << " failed, re-offering";
        if (const auto holder = peers_.ensurePeerHolder(session, userId)) holder->createOffer();
      } else {
        RTC_LOG(LS_WARNING) << "[Mesh] PeerConnection with " << userId
                            << " failed, waiting for its offer";
      }
    }
  } else if (failed) {
    peers_.disposePeerHolder(userId);
    RTC_LOG(LS_WARNING) << "[Mesh] PeerConnection with " << userId
                        << " failed, waiting for its offer";
  }
  updateLocalConnectionState(session,
                             internal::MeshLocalConnectionState(session->meshPeerStates()));
}

void PeerNegotiator::updateLocalConnectionState(const SessionPtr& session, ConnectionState state) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session) return;
  const bool changed = session->withMedia([state](ChannelSession::MediaState& media) {
    if (media.localConnectionState == state) return false;
    media.localConnectionState = state;
    return true;
  });
  if (!changed) return;
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Local uplink state -> "
                   << static_cast<int>(state);
  if (!context_.events().hasEventHandler(session)) return;
  context_.events().postEvent(session, [state](IEngineEventHandler* handler) {
    handler->onLocalConnectionStateChanged(state);
  });
}

}  // namespace orvan
