// The join flow: a join's work on "engine_ctrl", the session's signaling
// client with its five callbacks, JOIN and its completion, the user's leave
// and every other end of a session with its failure report. JOIN_OK is the
// join acceptance's (join_acceptance.h).
#include "engine/sessions/join_flow_impl.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/control_thread.h"
#include "engine/dispatch/admin_control.h"
#include "engine/dispatch/signaling_dispatcher.h"
#include "engine/group_session_controller.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/media/media_router.h"
#include "engine/screenshare/screen_share.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "wire/join_token.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kWireSdk[] = "windows-native";
constexpr char kWirePlatform[] = "windows";
constexpr int kCallFull = 1001;
constexpr int kPublishFull = 1002;
// The signaling client's initial reconnect policy. A FORCE_LEAVE turns it off
// on the client the session keeps for later joins, so each join restores it.
constexpr bool kSignalingReconnectEnabled = true;
constexpr int32_t kSignalingReconnectAllowance = 5;

using SessionPtr = IJoinFlow::SessionPtr;
using WeakSession = std::weak_ptr<ChannelSession>;

constexpr char kLeaveReason[] = "CLIENT_LEAVE";
constexpr int kLeaveAnswerWaitMs = 400;
constexpr int kFirstInvalidTokenClose = 4401;
constexpr int kLastInvalidTokenClose = 4405;
constexpr int kReplacedClose = 4409;
constexpr int32_t kAnyDisplay = 1;

// One-shot signal between the LEAVE completion (on the signaling client's
// I/O thread) and "engine_ctrl", which waits for it.
struct LeaveAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    answered.notify_all();
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return answered.wait_until(lock, deadline, [this] { return done; });
  }
};

}  // namespace

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const bool overlong = (extra == 1 && point < 0x80) || (extra == 2 && point < 0x800) ||
                          (extra == 3 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

JoinFlowImpl::JoinFlowImpl(IEngineContext& context) : context_(context), acceptance_(context) {}

void JoinFlowImpl::joinChannelExOnCtrl(const std::string& connectionId,
                                       const std::string& channelId,
                                       const std::string& userId,
                                       const std::string& token, CallType callType,
                                       const ChannelMediaOptions& options) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  SessionPtr session = context_.sessions().sessionFor(id);
  if (!session) {
    session = context_.sessions().ensureSession(id);
    RTC_LOG(LS_INFO) << "New connection created: " << id;
  }
  if (session->inChannel()) {
    const std::string text = "Already in channel on connection " + id;
    RTC_LOG(LS_ERROR) << text;
    events().notifyError(session, ERR_ALREADY_IN_CHANNEL, text);
    return;
  }

  RTC_LOG(LS_INFO) << "Joining channel: " << channelId << ", userId: " << userId
                   << ", callType: " << static_cast<int>(callType);
  recordJoinRequest(session, channelId, userId, token, callType, options);
  const std::string vhost = adoptTokenIdentity(session, channelId, userId, token);
  vhost_ = vhost;
  resetSessionForJoin(session);

  events().updateConnectionState(session, CONNECTION_STATE_CONNECTING, 0, "");

  // A token whose fields are not text would make every envelope unencodable.
  if (!IsValidUtf8(session->channelId()) || !IsValidUtf8(session->userId()) ||
      !IsValidUtf8(vhost)) {
    RTC_LOG(LS_ERROR) << "[" << id << "] join token carries fields that are not UTF-8 text";
    session->setJoining(false);
    reportSessionFailed(session, ERR_INVALID_TOKEN, "Invalid token", ERR_INVALID_TOKEN);
    return;
  }

  retrySignalingUrl();
  connectSignaling(session, token, callType, vhost);
}

void JoinFlowImpl::recordJoinRequest(const SessionPtr& session, const std::string& channelId,
                                     const std::string& userId, const std::string& token,
                                     CallType callType, const ChannelMediaOptions& options) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  session->setJoinIdentity(channelId, userId, token);
  session->publishIdentity();
  session->setCallType(callType);
  session->setOptions(options);
  session->setPublishAudio(options.publishAudio);
  session->setPublishVideo(options.publishVideo);
  session->setPublishStream(options.publishStream);
  session->setPublishState(PUBLISH_STATE_NOT_PUBLISHING);
  session->setPublishLimit(0);
  session->setPublishRefusedAtFirstJoin(false);
  session->nextPublishGeneration();
  session->setLowStream(callType == GROUP && context_.dualStreamEnabled());
  session->setRemoteAudioOffByDefault(!options.subscribeRemoteAudio);
  session->setRemoteVideoOffByDefault(!options.subscribeRemoteVideo);
}

std::string JoinFlowImpl::adoptTokenIdentity(const SessionPtr& session,
                                             const std::string& channelId,
                                             const std::string& userId,
                                             const std::string& token) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::optional<wire::JoinTokenClaims> parsed = wire::ReadJoinToken(token);
  if (!parsed) {
    RTC_LOG(LS_WARNING) << "Signaling token is not the expected "
                           "base64(vhost|channelName|userId|expire|interactive|hmac) form; "
                           "sending the identity supplied by the caller";
    return std::string();
  }
  if (parsed->channel != channelId || parsed->user != userId) {
    RTC_LOG(LS_WARNING) << "joinChannel arguments differ from the token; using the token: "
                        << "channel " << channelId << " -> " << parsed->channel << ", user "
                        << userId << " -> " << parsed->user;
  }
  session->setJoinIdentity(parsed->channel, parsed->user, token);
  session->publishIdentity();
  return parsed->vhost;
}

void JoinFlowImpl::resetSessionForJoin(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  session->withMedia([](ChannelSession::MediaState& media) {
    media.remoteMedia.clear();
    media.localVideoState = LOCAL_VIDEO_STATE_STOPPED;
    media.localVideoReason = LOCAL_VIDEO_REASON_OK;
    media.localConnectionState = CONNECTION_STATE_DISCONNECTED;
    media.audioAllowed = true;
    media.videoAllowed = true;
    media.adminRevision.clear();
    media.monitor = SessionMonitorState{};
  });
  session->setJoinStartMs(context_.nowMs());
  if (!context_.media().screenSharing()) context_.media().setLocalVideoSource(0);
  session->setSecondsInChannel(0);
  session->setKicked(false);
  session->setJoining(true);
  session->setJoinAccepted(false);
}

void JoinFlowImpl::retrySignalingUrl() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!context_.signalingUrlUnresolved()) return;
  RTC_LOG(LS_WARNING) << "Signaling URL was not resolved at initialize(), retrying Tarvik "
                         "before join";
  std::string url;
  if (context_.resolveSignalingUrlViaTarvik(url)) {
    context_.setResolvedSignalingUrl(url);
  } else {
    RTC_LOG(LS_WARNING) << "Tarvik signaling resolution failed again, using "
                        << context_.signalingUrl();
  }
}

void JoinFlowImpl::connectSignaling(const SessionPtr& session, const std::string& token,
                                    CallType callType, const std::string& vhost) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  prepareSessionSignaling(session);
  session->signaling()->setReconnectPolicy(kSignalingReconnectEnabled,
                                           kSignalingReconnectAllowance);
  session->signaling()->setAuthToken(token);
  EnvelopeContext envelope;
  envelope.vhost = vhost;
  envelope.channelName = session->channelId();
  envelope.userId = session->userId();
  envelope.callType = callType;
  envelope.sdk = kWireSdk;
  envelope.platform = kWirePlatform;
  envelope.sdkVersion = getSdkVersion();
  session->signaling()->setEnvelopeContext(envelope);

  const int result = session->signaling()->connect();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to connect signaling: " << result;
    session->setJoining(false);
    events().updateConnectionState(session, CONNECTION_STATE_FAILED, result, "");
  }
}

void JoinFlowImpl::prepareSessionSignaling(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::string url = context_.signalingUrl();
  if (session->signaling()) {
    session->signaling()->setUrl(url);
  } else {
    // Every callback of the client runs on "engine_ctrl", one at a time.
    auto dispatcher = [this](SignalingClient::Task task) {
      context_.postControl(std::move(task));
    };
    session->setSignaling(
        std::make_unique<SignalingClient>(url, dispatcher, context_.signalingTimeSpeed()));
  }

  const WeakSession weak = session;
  session->signaling()->setCallbacks(
      [this, weak] {
        if (const SessionPtr s = weak.lock()) onSignalingConnected(s);
      },
      [this, weak](int code, const std::string& reason, bool terminal) {
        if (const SessionPtr s = weak.lock()) onSignalingDisconnected(s, code, reason, terminal);
      },
      [this, weak](int code, const std::string& message) {
        if (const SessionPtr s = weak.lock()) onSignalingError(s, code, message);
      });
  session->signaling()->setMessageCallback(
      [this, weak](const std::string& type, const std::string& text) {
        if (const SessionPtr s = weak.lock()) {
          context_.dispatcher().onSignalingMessage(s, type, text);
        }
      });
  session->signaling()->setStateCallback(
      [this, weak](ConnectionState state, const SignalingClient::CloseInfo& info) {
        const SessionPtr s = weak.lock();
        if (!s) return;
        if ((info.code != 0 || info.terminal || info.gaveUp) && events().hasEventHandler(s)) {
          events().postEvent(s, [info](IEngineEventHandler* handler) {
            handler->onQoeSignalingCause(info.code, info.terminal, info.gaveUp);
          });
        }
        // An open socket is not a joined channel: "connected" is reported
        // when JOIN_OK arrives.
        if (state == CONNECTION_STATE_CONNECTED && !s->joinAccepted()) {
          RTC_LOG(LS_VERBOSE) << "[" << s->connectionId()
                              << "] socket open; connected is reported at JOIN_OK";
          return;
        }
        events().updateConnectionState(s, state, 0, "");
      });
}

void JoinFlowImpl::onSignalingConnected(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Signaling connected, sending JOIN";
  session->setJoinAccepted(false);
  sendJoin(session);
}

void JoinFlowImpl::sendJoin(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session->signaling()) return;
  const bool reconnect = session->inChannel();
  const bool group = session->callType() == GROUP;
  const int lowStream = group ? (session->lowStream() ? 1 : 0) : -1;
  const int publishing = group ? (session->publishStream() ? 1 : 0) : -1;
  session->setJoinedAsPublisher(publishing == 1);
  const WeakSession weak = session;
  const bool askedToPublish = publishing == 1;
  session->signaling()->sendJoin(
      reconnect, lowStream, publishing,
      [this, weak, reconnect, askedToPublish](int code, const std::string& message) {
        if (const SessionPtr s = weak.lock()) {
          onJoinCompleted(s, reconnect, askedToPublish, code, message);
        }
      });
}

void JoinFlowImpl::onJoinCompleted(const SessionPtr& session, bool reconnect,
                                   bool askedToPublish, int code,
                                   const std::string& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (code == 0) return;  // the acceptance itself arrives as JOIN_OK
  RTC_LOG(LS_ERROR) << "JOIN failed [" << code << "]: " << message;

  if (code == kPublishFull && askedToPublish) {
    const WeakSession weak = session;
    context_.postControl([this, weak, reconnect] {
      const SessionPtr s = weak.lock();
      if (!s || !s->signaling() || s->inChannel() != reconnect) return;
      RTC_LOG(LS_WARNING) << "[" << s->connectionId() << "] " << (reconnect ? "重连" : "入会")
                          << "时推流名额已满,改为不推流入会";
      if (!reconnect) s->setPublishRefusedAtFirstJoin(true);
      s->nextPublishGeneration();
      s->setPublishStream(false);
      ChannelMediaOptions options = s->options();
      options.publishStream = false;
      s->setOptions(options);
      context_.adminControl().setPublishState(s, PUBLISH_STATE_NOT_PUBLISHING,
                                              PUBLISH_REASON_LIMIT_REACHED);
      sendJoin(s);
    });
    return;
  }
  if (code == kCallFull) {
    const WeakSession weak = session;
    context_.postControl([this, weak, message] {
      if (const SessionPtr s = weak.lock()) {
        endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, ERR_ROOM_FULL, message, ERR_ROOM_FULL);
      }
    });
    return;
  }
  // Below 1000 (time-out, unreadable reply) the session would otherwise stay
  // half-joined for good: end it like a refusal.
  const WeakSession weak = session;
  context_.postControl([this, weak, message] {
    if (const SessionPtr s = weak.lock()) {
      endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, ERR_SIGNALING_ERROR, message,
                       ERR_SIGNALING_ERROR);
    }
  });
}

void JoinFlowImpl::onSignalingDisconnected(const SessionPtr& session, int code,
                                           const std::string& reason, bool terminal) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "Signaling disconnected: code=" << code << " reason=" << reason
                   << " terminal=" << (terminal ? 1 : 0);
  session->setJoinAccepted(false);
  if (!terminal) return;  // the client reconnects and the open callback re-sends JOIN
  const WeakSession weak = session;
  context_.postControl([this, weak, code, reason] {
    if (const SessionPtr s = weak.lock()) {
      endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, code, reason, ERR_OK);
    }
  });
}

void JoinFlowImpl::onSignalingError(const SessionPtr& session, int code,
                                    const std::string& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_ERROR) << "Signaling error [" << code << "]: " << message;
  events().notifyError(session, ERR_SIGNALING_ERROR, message);
}

void JoinFlowImpl::onJoinOk(const SessionPtr& session, const std::string& text) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  acceptance_.onJoinOk(session, text);
}

void JoinFlowImpl::leaveChannelExOnCtrl(const std::string& connectionId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (const SessionPtr session = context_.sessions().sessionFor(connectionId)) {
    endSessionOnCtrl(session, SESSION_END_USER_LEFT, 0, "", ERR_OK);
  }
}

void JoinFlowImpl::endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause,
                                    int32_t reason, const std::string& message, ErrorCode code) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool signalingLost = cause == SESSION_END_SIGNALING_LOST;
  if (!session->inChannel()) {
    endBeforeJoinAccepted(session, signalingLost, reason, message, code);
    return;
  }

  RTC_LOG(LS_INFO) << "Leaving channel: " << session->channelId()
                   << (signalingLost ? " (signaling lost)" : "");
  session->setJoining(false);
  session->setJoinAccepted(false);

  const bool othersInChannel = context_.media().anySessionInChannel(session.get());
  releaseSharedMedia(session, othersInChannel);
  closeSignaling(session, signalingLost);
  if (!othersInChannel) context_.stopAudioDevice();

  const int64_t seconds = session->secondsInChannel();
  context_.sessions().setInChannel(session, false);
  if (!othersInChannel || !context_.media().screenWantedByAnySession()) {
    context_.screenShare().stopScreenCapture(kAnyDisplay);
  }
  clearSessionMedia(session);

  if (signalingLost) {
    reportSessionFailed(session, reason, message, code);
  } else {
    events().updateConnectionState(session, CONNECTION_STATE_DISCONNECTED, 0, "");
    if (events().hasEventHandler(session)) {
      events().postEvent(session, [seconds](IEngineEventHandler* handler) {
        handler->onLeaveChannel(static_cast<int32_t>(seconds));
      });
    }
  }
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Left channel, duration: " << seconds
                   << " seconds";
}

void JoinFlowImpl::endBeforeJoinAccepted(const SessionPtr& session, bool signalingLost,
                                         int32_t reason, const std::string& message,
                                         ErrorCode code) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool wasJoining = session->joining();
  session->setJoining(false);
  if (signalingLost && !session->kicked()) {
    disconnectAfterFailure(session);
    reportSessionFailed(session, reason, message, code);
  } else if (!signalingLost && wasJoining) {
    // A leave while the join still connects cancels the join instead of
    // letting it complete after the application was told it left.
    RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Join cancelled by leave";
    if (session->signaling()) session->signaling()->disconnect();
    events().updateConnectionState(session, CONNECTION_STATE_DISCONNECTED, 0, "");
  } else {
    RTC_LOG(LS_WARNING) << "Not in channel";
  }
}

void JoinFlowImpl::releaseSharedMedia(const SessionPtr& session, bool othersInChannel) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!othersInChannel) {
    context_.clearStatsTargets();
    context_.stopDurationTimer();
    context_.peers().disposeAllPeerHolders();
  } else {
    // Each peer connection belongs to the connection it was made for; the
    // other connections' calls go on over theirs.
    for (const auto& holder : context_.peers().holders()) {
      if (holder->connectionId() == session->connectionId()) {
        context_.peers().disposePeerHolder(holder->peerId());
      }
    }
  }

  if (const auto group = session->takeGroup()) {
    group->dispose();
    context_.media().applyScreenShareToSessions();
    context_.publishStatsTargets();
  }

  if (!othersInChannel) {
    context_.media().stopScreenCapturer();
    context_.releaseWebRTC();
  }
}

void JoinFlowImpl::closeSignaling(const SessionPtr& session, bool signalingLost) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session->signaling()) return;
  if (signalingLost) {
    disconnectAfterFailure(session);
    return;
  }
  // The completion runs on the client's I/O thread, so this wait on
  // "engine_ctrl" can end before the deadline.
  auto answer = std::make_shared<LeaveAnswer>();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaveAnswerWaitMs);
  const int sent = session->signaling()->sendLeave(
      kLeaveReason, [answer](int, const std::string&) { answer->signal(); });
  if (sent != 0) {
    RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] LEAVE could not be sent";
  } else if (!answer->waitUntil(deadline)) {
    RTC_LOG(LS_WARNING) << "LEAVE not acknowledged within " << kLeaveAnswerWaitMs
                        << "ms, closing the socket anyway";
  }
  session->signaling()->disconnect();
}

// The failure report is the application's last word on the connection: the
// client's own "disconnected", posted by disconnect(), would follow it and read
// as a leave. The next join installs the callback again.
void JoinFlowImpl::disconnectAfterFailure(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session->signaling()) return;
  session->signaling()->setStateCallback(nullptr);
  session->signaling()->disconnect();
}

void JoinFlowImpl::clearSessionMedia(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  context_.media().applyEffectiveLocalVideo(session);
  session->clearRemoteVideoRenderers();
  session->withMedia([](ChannelSession::MediaState& media) {
    media.remoteAudioMuted.clear();
    media.remoteVideoMuted.clear();
    media.subscribeStates.clear();
    for (auto& reports : media.receiveReports) reports = {};
  });
  if (session->callSession()) session->callSession()->reset();
  session->withMedia(
      [cameraOn = context_.media().cameraEnabled()](ChannelSession::MediaState& media) {
        media.remoteMedia.clear();
        if (!cameraOn) {
          media.localVideoState = LOCAL_VIDEO_STATE_STOPPED;
          media.localVideoReason = LOCAL_VIDEO_REASON_OK;
        }
        media.localConnectionState = CONNECTION_STATE_DISCONNECTED;
      });
  session->clearCallStats();
}

void JoinFlowImpl::reportSessionFailed(const SessionPtr& session, int32_t reason,
                                       const std::string& message, ErrorCode code) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (code != ERR_OK) {
    events().updateConnectionState(session, CONNECTION_STATE_FAILED, code, "");
    events().notifyError(session, code, message);
    return;
  }
  events().updateConnectionState(session, CONNECTION_STATE_FAILED, reason, "");
  const bool invalidToken =
      (reason >= kFirstInvalidTokenClose && reason <= kLastInvalidTokenClose) ||
      reason == kReplacedClose;
  const std::string text =
      message.empty() ? "websocket closed, code=" + std::to_string(reason) : message;
  events().notifyError(session, invalidToken ? ERR_INVALID_TOKEN : ERR_CONNECTION_LOST, text);
}

}  // namespace orvan
