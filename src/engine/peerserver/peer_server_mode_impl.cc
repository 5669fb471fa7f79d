#include "engine/peerserver/peer_server_mode_impl.h"

#include <algorithm>
#include <utility>

#include "engine/core/control_thread.h"
#include "engine/events/engine_events.h"
#include "engine/media/media_router.h"
#include "engine/peerserver/peer_call_messages.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr size_t kMaxPendingCandidates = 128;
constexpr int64_t kRingingWindowMs = 30'000;
constexpr char kAuthRejectedPrefix[] = "AUTH_REJECTED: ";
constexpr char kSignInFailed[] = "Failed to sign in to PeerServer";
constexpr char kNotConnected[] = "Not connected to PeerServer";
// How long a disconnect waits for the server to confirm the sign-out.
constexpr int32_t kSignOutWaitMs = 3000;

// The leading decimal digits of `text` (after an optional sign); 0 without.
int64_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (int64_t{1} << 40); ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

PeerServerModeImpl::PeerServerModeImpl(IEngineContext& context, double timeSpeed)
    : context_(context), timeSpeed_(timeSpeed > 0 ? timeSpeed : 1.0) {}

PeerServerModeImpl::~PeerServerModeImpl() = default;

void PeerServerModeImpl::post(std::function<void()> task) {
  if (const auto executor = context_.controlExecutor()) executor->post(std::move(task));
}

// ---- public operations ----

ErrorCode PeerServerModeImpl::configure(const std::string& deviceId) {
  if (!ValidPeerDeviceId(deviceId)) return ERR_INVALID_ARGUMENT;
  post([this, deviceId] {
    ORVAN_DCHECK_RUN_ON(context_.controlThread());
    deviceId_ = deviceId;
  });
  return ERR_OK;
}

void PeerServerModeImpl::connect(const std::string& serverUrl, const std::string& deviceName,
                                 const std::string& apiKey, const std::string& caFile) {
  post([this, serverUrl, deviceName, apiKey, caFile] {
    connectOnCtrl(serverUrl, deviceName, apiKey, caFile);
  });
}

void PeerServerModeImpl::disconnect() {
  post([this] { disconnectOnCtrl(); });
}

void PeerServerModeImpl::call(int32_t peerId, const ChannelMediaOptions& options) {
  post([this, peerId, options] { callOnCtrl(peerId, options); });
}

void PeerServerModeImpl::answer(int32_t peerId, bool accept) {
  post([this, peerId, accept] { answerOnCtrl(peerId, accept); });
}

void PeerServerModeImpl::hangup() {
  post([this] { hangupOnCtrl(); });
}

// ---- connecting ----

void PeerServerModeImpl::connectOnCtrl(const std::string& serverUrl, const std::string& deviceName,
                                       const std::string& apiKey, const std::string& caFile) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (client_ && client_->isSignedIn()) {
    RTC_LOG(LS_WARNING) << "Already connected to PeerServer";
    return;
  }
  RTC_LOG(LS_INFO) << "Connecting to PeerServer: " << serverUrl << " name=" << deviceName;
  client_.reset();
  const double speed = context_.signalingTimeSpeed();
  client_ = std::make_unique<PcServerClient>(speed > 0 ? 1.0 / speed : 1.0);
  setupCallbacks(*client_);
  client_->setTrustedCaFile(caFile);
  if (client_->signIn(serverUrl, deviceName, apiKey, deviceId_) != 0) {
    RTC_LOG(LS_ERROR) << kSignInFailed;
    client_.reset();
    notifyError(ERR_CONNECTION_FAILED, kSignInFailed);
  }
}

void PeerServerModeImpl::setupCallbacks(PcServerClient& client) {
  // The signed-in, peer-list and error callbacks touch no field of the mode:
  // they run on the client's thread and only post events. The others act on
  // "engine_ctrl" only while `self` is still the engine's client.
  PcServerClient* const self = &client;
  client.setCallbacks(
      [this](int32_t myPeerId) {
        RTC_LOG(LS_INFO) << "PeerServer connected, myPeerId=" << myPeerId;
        if (!context_.events().hasEngineEventHandler()) return;
        context_.events().postEvent(
            [myPeerId](IEngineEventHandler* handler) { handler->onPeerServerConnected(myPeerId); });
      },
      [this, self] {
        post([this, self] {
          if (client_.get() == self) {
            hangupOnCtrl();
          } else {
            dropSigningOut(self);
          }
        });
        RTC_LOG(LS_INFO) << "PeerServer disconnected";
        if (!context_.events().hasEngineEventHandler()) return;
        context_.events().postEvent(
            [](IEngineEventHandler* handler) { handler->onPeerServerDisconnected(); });
      },
      [this](const std::vector<PeerInfo>& peers) {
        RTC_LOG(LS_INFO) << "PeerServer peer list: " << peers.size() << " peers";
        std::vector<PeerServerInfo> list;
        list.reserve(peers.size());
        for (const PeerInfo& peer : peers) list.push_back({peer.id, peer.name, peer.connected});
        if (!context_.events().hasEngineEventHandler()) return;
        context_.events().postEvent(
            [list = std::move(list)](IEngineEventHandler* handler) { handler->onPeerList(list); });
      },
      [this, self](int32_t from, const std::string& text) {
        post([this, self, from, text] {
          if (client_.get() == self) onMessage(from, text);
        });
      },
      [this, self](int32_t peerId, const std::string& name, bool connected) {
        post([this, self, peerId, name, connected] {
          if (client_.get() == self) onPeerState(peerId, name, connected);
        });
      },
      [this](int32_t code, const std::string& message) {
        RTC_LOG(LS_ERROR) << "PeerServer error [" << code << "]: " << message;
        const bool rejected = code == 400 || code == 401 || code == 403;
        notifyError(ERR_CONNECTION_FAILED, rejected ? kAuthRejectedPrefix + message : message);
      });
}

void PeerServerModeImpl::disconnectOnCtrl() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!client_) return;
  RTC_LOG(LS_INFO) << "Disconnecting from PeerServer";
  hangupOnCtrl();
  // A channel call may still run on the shared stack.
  if (!context_.media().anySessionInChannel(nullptr)) context_.releaseWebRTC();
  if (!client_->isSignedIn()) {
    client_->close();
    client_.reset();
    return;
  }
  // Signed out rather than only closed, so that the other peers see this
  // device leave now, not when the server's peer timeout runs out. The client
  // is dropped when the server confirms, or after a short wait.
  PcServerClient* const leaving = client_.get();
  signingOut_.push_back(std::move(client_));
  leaving->signOut();
  if (const auto executor = context_.controlExecutor()) {
    executor->postDelayed([this, leaving] { dropSigningOut(leaving); }, kSignOutWaitMs);
  }
}

void PeerServerModeImpl::dropSigningOut(PcServerClient* client) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  for (auto it = signingOut_.begin(); it != signingOut_.end(); ++it) {
    if (it->get() != client) continue;
    (*it)->close();
    signingOut_.erase(it);
    return;
  }
}

// ---- calling ----

void PeerServerModeImpl::callOnCtrl(int32_t peerId, const ChannelMediaOptions& options) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!client_ || !client_->isSignedIn()) {
    RTC_LOG(LS_ERROR) << kNotConnected;
    notifyError(ERR_NOT_IN_CHANNEL, kNotConnected);
    return;
  }
  if (activePeerId_ >= 0) {
    RTC_LOG(LS_WARNING) << "Already in a peer call with " << activePeerId_;
    return;
  }
  RTC_LOG(LS_INFO) << "Calling peer " << peerId;
  const SessionPtr session = context_.sessions().defaultSession();
  session->setOptions(options);
  session->setPublishAudio(options.publishAudio);
  session->setPublishVideo(options.publishVideo);
  session->setRemoteAudioOffByDefault(!options.subscribeRemoteAudio);
  session->setRemoteVideoOffByDefault(!options.subscribeRemoteVideo);
  session->withMedia([](ChannelSession::MediaState& media) {
    for (auto& reports : media.receiveReports) reports = {};
  });

  activePeerId_ = peerId;
  callSessionId_ = NewCallSessionId();
  if (!context_.webrtcInitialized() && !context_.initializeWebRTC()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC for peer call";
    activePeerId_ = -1;
    callSessionId_.clear();
    notifyError(ERR_INTERNAL_ERROR, "Failed to initialize WebRTC for peer call");
    return;
  }
  context_.media().applyEffectiveLocalVideo(session);
  context_.media().applyEffectiveLocalAudio(session);
  const auto holder = context_.peers().ensurePeerHolder(session, std::to_string(peerId));
  if (!holder) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder";
    activePeerId_ = -1;
    callSessionId_.clear();
    notifyError(ERR_INTERNAL_ERROR, "Failed to create PeerHolder");
    return;
  }
  holder->createOffer();
  enterCall(session);
}

void PeerServerModeImpl::answerOnCtrl(int32_t peerId, bool accept) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (peerId != activePeerId_ || pendingOffer_.empty()) return;
  if (!accept) {
    hangupOnCtrl();
    return;
  }
  if (context_.nowMs() - ringingSinceMs_ > kRingingWindowMs) {
    RTC_LOG(LS_WARNING) << "Call from peer " << peerId << " answered too late";
    hangupOnCtrl();
    return;
  }
  const std::string offer = std::move(pendingOffer_);
  pendingOffer_.clear();
  if (!context_.webrtcInitialized() && !context_.initializeWebRTC()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC for peer call";
    hangupOnCtrl();
    return;
  }
  // A peer-server call is the default connection's.
  const auto holder =
      context_.peers().ensurePeerHolder(context_.sessions().defaultSession(), std::to_string(peerId));
  if (!holder) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder";
    hangupOnCtrl();
    return;
  }
  holder->setRemoteDescription(offer, "offer");
  holder->createAnswer();
  for (const std::string& text : pendingCandidates_) {
    std::string error;
    if (const auto ice = ParsePeerCallMessage(text, &error)) {
      holder->addIceCandidate(ice->candidate, ice->sdpMid, ice->sdpMLineIndex);
    }
  }
  pendingCandidates_.clear();
  const SessionPtr session = context_.sessions().defaultSession();
  enterCall(session);
  context_.media().applyEffectiveLocalVideo(session);
  context_.media().applyEffectiveLocalAudio(session);
}

void PeerServerModeImpl::hangupOnCtrl() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (activePeerId_ < 0) {
    RTC_LOG(LS_WARNING) << "No active peer call";
    return;
  }
  RTC_LOG(LS_INFO) << "Hanging up peer " << activePeerId_;
  if (client_ && client_->isSignedIn()) {
    client_->sendToPeer(activePeerId_, PeerByeMessage(callSessionId_, false));
  }
  const std::string formerPeer = std::to_string(activePeerId_);
  activePeerId_ = -1;
  callSessionId_.clear();
  pendingOffer_.clear();
  pendingCandidates_.clear();
  if (context_.events().hasEngineEventHandler()) {
    context_.events().postEvent([formerPeer](IEngineEventHandler* handler) {
      handler->onUserLeave(formerPeer, 0);
    });
  }
  leaveCall(context_.sessions().defaultSession(), formerPeer);
}

void PeerServerModeImpl::enterCall(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  // The registry applies the keep-awake rule when the flag changes.
  context_.sessions().setInChannel(session, true);
  context_.media().applyScreenShareToSessions();
}

void PeerServerModeImpl::leaveCall(const SessionPtr& session, const std::string& formerPeer) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  context_.sessions().setInChannel(session, false);
  context_.media().applyScreenShareToSessions();
  context_.peers().disposePeerHolder(formerPeer);
  // The camera and the audio device stop unless a channel call still uses them.
  context_.media().applyEffectiveLocalVideo(session);
  context_.media().applyEffectiveLocalAudio(session);
  if (!context_.media().anySessionInChannel(nullptr)) context_.stopAudioDevice();
}

// ---- messages from the peer server ----

void PeerServerModeImpl::onMessage(int32_t from, const std::string& text) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "PeerServer message from peerId=" << from << " len=" << text.size();
  std::string error;
  const std::optional<PeerCallMessage> message = ParsePeerCallMessage(text, &error);
  if (!message) {
    RTC_LOG(LS_ERROR) << "Failed to parse P2P message: " << error;
    return;
  }
  if (!UsableCallSessionId(message->sessionId)) return;
  if (message->type == "offer") {
    onOffer(from, *message);
    return;
  }
  // Messages of another call are dropped silently.
  if (from != activePeerId_ || message->sessionId != callSessionId_) return;
  if (message->type == "answer") {
    onAnswer(from, *message);
  } else if (message->type == "ice") {
    onIce(from, text, *message);
  } else if (message->type == "bye") {
    RTC_LOG(LS_INFO) << "Received BYE from peer " << from;
    hangupOnCtrl();
  } else {
    RTC_LOG(LS_WARNING) << "Unknown P2P message type: " << message->type;
  }
}

void PeerServerModeImpl::onOffer(int32_t from, const PeerCallMessage& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (activePeerId_ >= 0) {
    if (from == activePeerId_ && message.sessionId == callSessionId_) return;  // a repeat
    if (client_) client_->sendToPeer(from, PeerByeMessage(message.sessionId, true));
    return;
  }
  if (message.sdp.empty()) return;
  activePeerId_ = from;
  callSessionId_ = message.sessionId;
  pendingOffer_ = message.sdp;
  pendingCandidates_.clear();
  ringingSinceMs_ = context_.nowMs();
  armRingingTimeout(++ringSerial_);
  if (!context_.events().hasEngineEventHandler()) return;
  context_.events().postEvent(
      [from](IEngineEventHandler* handler) { handler->onIncomingCall(from, ""); });
}

void PeerServerModeImpl::armRingingTimeout(uint64_t ring) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const auto executor = context_.controlExecutor();
  if (!executor) return;
  const int64_t leftMs = kRingingWindowMs - (context_.nowMs() - ringingSinceMs_);
  const auto delayMs = static_cast<int32_t>(
      std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(leftMs) / timeSpeed_) + 1));
  executor->postDelayed([this, ring] { onRingingTimeout(ring); }, delayMs);
}

void PeerServerModeImpl::onRingingTimeout(uint64_t ring) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  // Answered, declined, hung up or replaced by a later ringing meanwhile.
  if (ring != ringSerial_ || pendingOffer_.empty()) return;
  if (context_.nowMs() - ringingSinceMs_ <= kRingingWindowMs) {
    armRingingTimeout(ring);
    return;
  }
  // Unanswered, the call would hold the line: every other caller is busy.
  RTC_LOG(LS_WARNING) << "Call from peer " << activePeerId_ << " not answered within "
                      << kRingingWindowMs / 1000 << " s";
  hangupOnCtrl();
}

void PeerServerModeImpl::onAnswer(int32_t from, const PeerCallMessage& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Received P2P answer from peer " << from;
  if (const auto holder = context_.peers().peerHolder(std::to_string(from))) {
    holder->setRemoteDescription(message.sdp, "answer");
  } else {
    RTC_LOG(LS_WARNING) << "No PeerHolder for peer " << from;
  }
}

void PeerServerModeImpl::onIce(int32_t from, const std::string& text,
                               const PeerCallMessage& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!pendingOffer_.empty()) {
    if (pendingCandidates_.size() < kMaxPendingCandidates) pendingCandidates_.push_back(text);
    return;
  }
  RTC_LOG(LS_INFO) << "Received P2P ICE from peer " << from;
  const auto holder = context_.peers().peerHolder(std::to_string(from));
  if (holder && !message.candidate.empty()) {
    holder->addIceCandidate(message.candidate, message.sdpMid, message.sdpMLineIndex);
  }
}

void PeerServerModeImpl::onPeerState(int32_t peerId, const std::string& name, bool connected) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Peer state: id=" << peerId << " name=" << name
                   << " connected=" << (connected ? 1 : 0);
  if (!context_.events().hasEngineEventHandler()) return;
  if (connected) {
    context_.events().postEvent(
        [peerId, name](IEngineEventHandler* handler) { handler->onPeerOnline(peerId, name); });
  } else {
    context_.events().postEvent(
        [peerId](IEngineEventHandler* handler) { handler->onPeerOffline(peerId); });
  }
}

// ---- the peer coordinator's side ----

bool PeerServerModeImpl::hasClient() const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  return client_ != nullptr;
}

bool PeerServerModeImpl::isCallPeer(const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  return activePeerId_ >= 0 && peerId == std::to_string(activePeerId_);
}

bool PeerServerModeImpl::sendToCallPeer(const std::string& peerId, const std::string& message) {
  if (activePeerId_ >= 0 && LeadingNumber(peerId) == activePeerId_) {
    client_->sendToPeer(activePeerId_, message);
  }
  return true;
}

bool PeerServerModeImpl::routeOffer(const std::string& peerId, const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!client_ || !client_->isSignedIn()) return false;
  return sendToCallPeer(peerId, PeerOfferMessage(sdp, callSessionId_));
}

bool PeerServerModeImpl::routeAnswer(const std::string& peerId, const std::string& sdp) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!client_ || !client_->isSignedIn()) return false;
  return sendToCallPeer(peerId, PeerAnswerMessage(sdp, callSessionId_));
}

bool PeerServerModeImpl::routeIceCandidate(const std::string& peerId, const std::string& candidate,
                                           const std::string& sdpMid, int sdpMLineIndex) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!client_ || !client_->isSignedIn()) return false;
  return sendToCallPeer(peerId, PeerIceMessage(candidate, sdpMid, sdpMLineIndex, callSessionId_));
}

void PeerServerModeImpl::onCallConnectionState(const std::string& peerId, ConnectionState state,
                                               bool ended) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const SessionPtr session = context_.sessions().defaultSession();
  context_.peers().updateLocalConnectionState(session, state);
  context_.events().updateConnectionState(session, state, 0, peerId);
  if (ended) hangupOnCtrl();
}

void PeerServerModeImpl::onCallNotRecovered(const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const SessionPtr session = context_.sessions().defaultSession();
  context_.peers().updateLocalConnectionState(session, CONNECTION_STATE_FAILED);
  context_.events().updateConnectionState(session, CONNECTION_STATE_FAILED, 0, peerId);
  notifyError(ERR_PEER_CONNECTION_FAILED, "Peer connection not recovered in 15s for " + peerId);
  hangupOnCtrl();
}

void PeerServerModeImpl::notifyError(ErrorCode code, const std::string& message) {
  context_.events().notifyError(context_.sessions().defaultSession(), code, message);
}

std::unique_ptr<PcServerClient> PeerServerModeImpl::release() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  for (const auto& leaving : signingOut_) leaving->close();
  signingOut_.clear();
  activePeerId_ = -1;
  callSessionId_.clear();
  pendingOffer_.clear();
  pendingCandidates_.clear();
  return std::move(client_);
}

}  // namespace orvan
