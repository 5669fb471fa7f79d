// Joining a channel: the public join operations, the join's work on
// "engine_ctrl", the session's signaling client with its five callbacks, JOIN
// and its completion, and the reaction to lost signaling.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"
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

using SessionPtr = InteractiveEngineImpl::SessionPtr;
using WeakSession = std::weak_ptr<InteractiveEngineImpl::ChannelSession>;

// Strings that become envelope members must be valid UTF-8, or every send of
// the session would fail to encode.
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

}  // namespace

ErrorCode InteractiveEngineImpl::joinChannel(const std::string& channelId,
                                             const std::string& userId, const std::string& token,
                                             CallType callType,
                                             const ChannelMediaOptions& options) {
  return joinChannelEx(kDefaultConnectionId, channelId, userId, token, callType, options,
                       nullptr);
}

ErrorCode InteractiveEngineImpl::joinChannelEx(const std::string& connectionId,
                                               const std::string& channelId,
                                               const std::string& userId,
                                               const std::string& token, CallType callType,
                                               const ChannelMediaOptions& options,
                                               IEngineEventHandler* handler) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  if (callType != MESH && options.separateScreenTrack) {
    RTC_LOG(LS_ERROR) << "joinChannel: separateScreenTrack 只支持 MESH,callType="
                      << static_cast<int>(callType);
    return ERR_NOT_SUPPORTED;
  }
  if (!IsValidUtf8(channelId) || !IsValidUtf8(userId) || !IsValidUtf8(connectionId)) {
    RTC_LOG(LS_ERROR) << "joinChannel: channel, user and connection ids must be UTF-8 text";
    return ERR_INVALID_ARGUMENT;
  }
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  const SessionPtr session = sessions().ensureSession(id);
  if (handler != nullptr) session->slot().set(handler);
  postControl([this, id, channelId, userId, token, callType, options] {
    joinChannelExOnCtrl(id, channelId, userId, token, callType, options);
  });
  return ERR_OK;
}

void InteractiveEngineImpl::joinChannelExOnCtrl(const std::string& connectionId,
                                                const std::string& channelId,
                                                const std::string& userId,
                                                const std::string& token, CallType callType,
                                                const ChannelMediaOptions& options) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  SessionPtr session = sessions().sessionFor(id);
  if (!session) {
    session = sessions().ensureSession(id);
    RTC_LOG(LS_INFO) << "New connection created: " << id;
  }
  if (session->inChannel()) {
    const std::string text = "Already in channel on connection " + id;
    RTC_LOG(LS_ERROR) << text;
    notifyError(session, ERR_ALREADY_IN_CHANNEL, text);
    return;
  }

  RTC_LOG(LS_INFO) << "Joining channel: " << channelId << ", userId: " << userId
                   << ", callType: " << static_cast<int>(callType);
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
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    session->setLowStream(callType == GROUP && dualStreamEnabled_);
  }
  session->setRemoteAudioOffByDefault(!options.subscribeRemoteAudio);
  session->setRemoteVideoOffByDefault(!options.subscribeRemoteVideo);

  const std::optional<wire::JoinTokenClaims> parsed = wire::ReadJoinToken(token);
  std::string vhost;
  if (!parsed) {
    RTC_LOG(LS_WARNING) << "Signaling token is not the expected "
                           "base64(vhost|channelName|userId|expire|interactive|hmac) form; "
                           "sending the identity supplied by the caller";
  } else {
    if (parsed->channel != channelId || parsed->user != userId) {
      RTC_LOG(LS_WARNING) << "joinChannel arguments differ from the token; using the token: "
                          << "channel " << channelId << " -> " << parsed->channel << ", user "
                          << userId << " -> " << parsed->user;
    }
    vhost = parsed->vhost;
    session->setJoinIdentity(parsed->channel, parsed->user, token);
    session->publishIdentity();
  }
  vhost_ = vhost;

  session->withMedia([](ChannelSession::MediaState& media) {
    media.remoteMedia.clear();
    media.localVideoState = LOCAL_VIDEO_STATE_STOPPED;
    media.localVideoReason = LOCAL_VIDEO_REASON_OK;
    media.localConnectionState = CONNECTION_STATE_DISCONNECTED;
    media.audioAllowed = true;
    media.videoAllowed = true;
    media.adminRevision.clear();
  });
  session->setJoinStartMs(nowMs());
  if (!screenSharing_.load()) setLocalVideoSource(0);
  session->setSecondsInChannel(0);
  session->setKicked(false);
  session->setJoining(true);
  session->setJoinAccepted(false);

  updateConnectionState(session, CONNECTION_STATE_CONNECTING, 0, "");

  // A token whose fields are not text would make every envelope unencodable.
  if (!IsValidUtf8(session->channelId()) || !IsValidUtf8(session->userId()) ||
      !IsValidUtf8(vhost)) {
    RTC_LOG(LS_ERROR) << "[" << id << "] join token carries fields that are not UTF-8 text";
    session->setJoining(false);
    reportSessionFailed(session, ERR_INVALID_TOKEN, "Invalid token", ERR_INVALID_TOKEN);
    return;
  }

  if (signalingUrlUnresolved()) {
    RTC_LOG(LS_WARNING) << "Signaling URL was not resolved at initialize(), retrying Tarvik "
                           "before join";
    std::string url;
    if (resolveSignalingUrlViaTarvik(url)) {
      std::lock_guard<std::mutex> lock(endpointLock_);
      signalingUrl_ = url;
      signalingUrlUnresolved_ = false;
    } else {
      RTC_LOG(LS_WARNING) << "Tarvik signaling resolution failed again, using "
                          << signalingUrl();
    }
  }

  prepareSessionSignaling(session);
  session->signaling()->setReconnectPolicy(kSignalingReconnectEnabled,
                                         kSignalingReconnectAllowance);
  session->signaling()->setAuthToken(token);
  EnvelopeContext context;
  context.vhost = vhost;
  context.channelName = session->channelId();
  context.userId = session->userId();
  context.callType = callType;
  context.sdk = kWireSdk;
  context.platform = kWirePlatform;
  context.sdkVersion = getSdkVersion();
  session->signaling()->setEnvelopeContext(context);

  const int result = session->signaling()->connect();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to connect signaling: " << result;
    session->setJoining(false);
    updateConnectionState(session, CONNECTION_STATE_FAILED, result, "");
  }
}

void InteractiveEngineImpl::prepareSessionSignaling(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const std::string url = signalingUrl();
  if (session->signaling()) {
    session->signaling()->setUrl(url);
  } else {
    // Every callback of the client runs on "engine_ctrl", one at a time.
    auto dispatcher = [this](SignalingClient::Task task) { postControl(std::move(task)); };
    session->setSignaling(
        std::make_unique<SignalingClient>(url, dispatcher, services_.signalingTimeSpeed));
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
        if (const SessionPtr s = weak.lock()) dispatcher().onSignalingMessage(s, type, text);
      });
  session->signaling()->setStateCallback(
      [this, weak](ConnectionState state, const SignalingClient::CloseInfo& info) {
        const SessionPtr s = weak.lock();
        if (!s) return;
        if ((info.code != 0 || info.terminal || info.gaveUp) && hasEventHandler(s)) {
          postEvent(s, [info](IEngineEventHandler* handler) {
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
        updateConnectionState(s, state, 0, "");
      });
}

void InteractiveEngineImpl::onSignalingConnected(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_INFO) << "Signaling connected, sending JOIN";
  session->setJoinAccepted(false);
  sendJoin(session);
}

void InteractiveEngineImpl::sendJoin(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(controlThread());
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

void InteractiveEngineImpl::onJoinCompleted(const SessionPtr& session, bool reconnect,
                                            bool askedToPublish, int code,
                                            const std::string& message) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (code == 0) return;  // the acceptance itself arrives as JOIN_OK
  RTC_LOG(LS_ERROR) << "JOIN failed [" << code << "]: " << message;

  if (code == kPublishFull && askedToPublish) {
    const WeakSession weak = session;
    postControl([this, weak, reconnect] {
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
      adminControl().setPublishState(s, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_LIMIT_REACHED);
      sendJoin(s);
    });
    return;
  }
  if (code == kCallFull) {
    const WeakSession weak = session;
    postControl([this, weak, message] {
      if (const SessionPtr s = weak.lock()) {
        endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, ERR_ROOM_FULL, message, ERR_ROOM_FULL);
      }
    });
    return;
  }
  // Below 1000 (time-out, unreadable reply) the session would otherwise stay
  // half-joined for good: end it like a refusal.
  const WeakSession weak = session;
  postControl([this, weak, message] {
    if (const SessionPtr s = weak.lock()) {
      endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, ERR_SIGNALING_ERROR, message,
                       ERR_SIGNALING_ERROR);
    }
  });
}

void InteractiveEngineImpl::onSignalingDisconnected(const SessionPtr& session, int code,
                                                    const std::string& reason, bool terminal) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_INFO) << "Signaling disconnected: code=" << code << " reason=" << reason
                   << " terminal=" << (terminal ? 1 : 0);
  session->setJoinAccepted(false);
  if (!terminal) return;  // the client reconnects and the open callback re-sends JOIN
  const WeakSession weak = session;
  postControl([this, weak, code, reason] {
    if (const SessionPtr s = weak.lock()) {
      endSessionOnCtrl(s, SESSION_END_SIGNALING_LOST, code, reason, ERR_OK);
    }
  });
}

void InteractiveEngineImpl::onSignalingError(const SessionPtr& session, int code,
                                             const std::string& message) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_ERROR) << "Signaling error [" << code << "]: " << message;
  notifyError(session, ERR_SIGNALING_ERROR, message);
}

}  // namespace orvan
