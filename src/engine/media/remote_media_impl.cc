// What a session receives. In one-to-one and MESH calls the peers' receive
// switches follow each user's decision; in GROUP calls the controller's
// subscriptions do, and only there do stream types and dual stream exist.
#include "engine/media/remote_media_impl.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "engine/calls/call_session.h"
#include "engine/core/control_thread.h"
#include "engine/events/engine_events.h"
#include "engine/group_session_controller.h"
#include "engine/media/local_audio.h"
#include "engine/media/media_router.h"
#include "engine/peers/peer_holder.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr int kAudio = 0;
constexpr int kVideo = 1;
constexpr int32_t kDefaultPublishKbps = 1200;
constexpr int32_t kBitsPerKilobit = 1000;

struct ReceiveRecord {
  std::string userId;  // empty: users without a mute of their own
  bool isVideo = false;
  bool enabled = false;
};

int32_t EvenDown(int32_t value) { return value - value % 2; }

}  // namespace

RemoteMediaImpl::RemoteMediaImpl(IEngineContext& context) : context_(context) {}

// ---- mutes ----

ErrorCode RemoteMediaImpl::muteRemoteVideoStream(const std::string& userId, bool mute,
                                                 const std::string& connectionId) {
  return muteRemote(userId, mute, connectionId, /*video=*/true);
}

ErrorCode RemoteMediaImpl::muteRemoteAudioStream(const std::string& userId, bool mute,
                                                 const std::string& connectionId) {
  return muteRemote(userId, mute, connectionId, /*video=*/false);
}

ErrorCode RemoteMediaImpl::muteRemote(const std::string& userId, bool mute,
                                      const std::string& connectionId, bool video) {
  const char* operation = video ? "muteRemoteVideoStream" : "muteRemoteAudioStream";
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << operation << ": no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  const bool offAtJoin =
      video ? session->remoteVideoOffByDefault() : session->remoteAudioOffByDefault();
  if (!mute && offAtJoin) {
    const char* kind = video ? "Video" : "Audio";
    RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] " << operation << "(" << userId
                        << ", false): this connection does not subscribe remote "
                        << (video ? "video" : "audio") << " (subscribeRemote" << kind
                        << "=false); join with autoSubscribe" << kind
                        << "=false to open it later";
    return ERR_INVALID_STATE;
  }
  context_.postControl([this, session, userId, mute, video] {
    const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
      auto& overrides = video ? media.remoteVideoMuted : media.remoteAudioMuted;
      const auto it = overrides.find(userId);
      if (it != overrides.end() && it->second == mute) return false;
      overrides[userId] = mute;
      return true;
    });
    if (!changed) return;
    RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Mute remote "
                     << (video ? "video" : "audio") << " for user " << userId << ": " << mute;
    applyRemoteMediaOptions(session);
  });
  return ERR_OK;
}

bool RemoteMediaImpl::receivesAudio(const ChannelSession& session,
                                    const std::string& userId) const {
  if (session.remoteAudioOffByDefault()) return false;
  const std::optional<bool> muted = session.withMedia([&](const ChannelSession::MediaState& m) {
    const auto it = m.remoteAudioMuted.find(userId);
    return it == m.remoteAudioMuted.end() ? std::nullopt : std::optional<bool>(it->second);
  });
  return muted ? !*muted : session.options().autoSubscribeAudio;
}

bool RemoteMediaImpl::receivesVideo(const ChannelSession& session,
                                    const std::string& userId) const {
  if (session.remoteVideoOffByDefault()) return false;
  const std::optional<bool> muted = session.withMedia([&](const ChannelSession::MediaState& m) {
    const auto it = m.remoteVideoMuted.find(userId);
    return it == m.remoteVideoMuted.end() ? std::nullopt : std::optional<bool>(it->second);
  });
  return muted ? !*muted : session.options().autoSubscribeVideo;
}

void RemoteMediaImpl::applyRemoteMediaOptions(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session) return;
  const ChannelMediaOptions options = session->options();
  const bool audio = !session->remoteAudioOffByDefault();
  const bool video = !session->remoteVideoOffByDefault();
  if (const auto group = session->group()) {
    group->setSubscriptionOptions(audio, video);
    group->setDefaultAudioEnabled(audio && options.autoSubscribeAudio);
    group->setDefaultVideoEnabled(video && options.autoSubscribeVideo);
    if (const CallSession* call = session->callSession()) {
      for (const Participant& participant : call->getAllParticipants()) {
        group->setParticipantMediaEnabled(participant.userId,
                                          receivesAudio(*session, participant.userId),
                                          receivesVideo(*session, participant.userId));
      }
    }
  }
  if (session == context_.media().oneToOneSession()) {
    if (const auto peers = context_.peerTargets()) {
      for (const auto& entry : *peers) {
        const auto holder = entry.lock();
        if (!holder) continue;
        holder->setRemoteAudioEnabled(receivesAudio(*session, holder->peerId()));
        holder->setRemoteVideoEnabled(receivesVideo(*session, holder->peerId()));
      }
    }
  }
  reportReceiveChanges(session);
}

// Reports each changed receive decision once: the default, the users with a
// mute of their own, and users whose mute went away while the default held.
void RemoteMediaImpl::reportReceiveChanges(const SessionPtr& session) {
  const ChannelMediaOptions options = session->options();
  const bool defaults[2] = {!session->remoteAudioOffByDefault() && options.autoSubscribeAudio,
                            !session->remoteVideoOffByDefault() && options.autoSubscribeVideo};
  const bool switches[2] = {!session->remoteAudioOffByDefault(),
                            !session->remoteVideoOffByDefault()};
  std::vector<ReceiveRecord> records;
  session->withMedia([&](ChannelSession::MediaState& media) {
    for (int kind : {kAudio, kVideo}) {
      auto& reported = media.receiveReports[kind];
      const auto& overrides = kind == kVideo ? media.remoteVideoMuted : media.remoteAudioMuted;
      const bool isVideo = kind == kVideo;
      const bool defaultChanged = reported.defaultReported
                                      ? reported.defaultValue != defaults[kind]
                                      : !defaults[kind];
      if (defaultChanged) records.push_back({"", isVideo, defaults[kind]});
      std::map<std::string, bool> now;
      for (const auto& [user, muted] : overrides) {
        const bool decision = switches[kind] && !muted;
        const auto last = reported.users.find(user);
        // A user never reported on its own was covered by the default.
        const bool before = last == reported.users.end() ? defaults[kind] : last->second;
        if (decision != before) records.push_back({user, isVideo, decision});
        now[user] = decision;
      }
      for (const auto& [user, last] : reported.users) {
        if (now.count(user) != 0) continue;
        if (!defaultChanged && defaults[kind] != last) {
          records.push_back({user, isVideo, defaults[kind]});
        }
      }
      reported.defaultReported = true;
      reported.defaultValue = defaults[kind];
      reported.users = std::move(now);
    }
  });
  if (records.empty()) return;
  IEngineEvents& events = context_.events();
  if (!events.hasEventHandler(session)) return;
  events.postEvent(session, [records](IEngineEventHandler* handler) {
    for (const ReceiveRecord& record : records) {
      handler->onQoeLocalReceiveChanged(record.userId, record.isVideo, record.enabled);
    }
  });
}

void RemoteMediaImpl::setSubscribeState(const SessionPtr& session, const std::string& userId,
                                        SubscribeState state, SubscribeStateReason reason) {
  if (!session || userId.empty()) return;
  const bool report = session->withMedia([&](ChannelSession::MediaState& media) {
    const auto it = media.subscribeStates.find(userId);
    const SubscribeState current = it == media.subscribeStates.end()
                                       ? SUBSCRIBE_STATE_NOT_SUBSCRIBED
                                       : it->second;
    if (reason != SUBSCRIBE_REASON_SLOT_BOUND && state == current) return false;
    if (state == SUBSCRIBE_STATE_NOT_SUBSCRIBED) {
      media.subscribeStates.erase(userId);
    } else {
      media.subscribeStates[userId] = state;
    }
    return true;
  });
  if (!report) return;
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Subscribe state " << userId << " -> "
                   << static_cast<int>(state) << " reason=" << static_cast<int>(reason);
  IEngineEvents& events = context_.events();
  if (!events.hasEventHandler(session)) return;
  events.postEvent(session, [userId, state, reason](IEngineEventHandler* handler) {
    handler->onSubscribeStateChanged(userId, state, reason);
  });
}

// ---- GROUP: dual stream, stream types, participants ----

ErrorCode RemoteMediaImpl::enableDualStreamMode(bool enabled, int32_t lowWidth, int32_t lowHeight,
                                                int32_t lowFps, int32_t lowBitrateKbps) {
  if (lowWidth < 0 || lowHeight < 0 || (lowWidth >= 1) != (lowHeight >= 1) || lowFps < 0 ||
      lowBitrateKbps < 0) {
    RTC_LOG(LS_WARNING) << "enableDualStreamMode: invalid low stream " << lowWidth << "x"
                        << lowHeight << " " << lowFps << "fps " << lowBitrateKbps << "kbps";
    return ERR_INVALID_ARGUMENT;
  }
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    if (session->callType() != GROUP || !session->inChannel()) continue;
    RTC_LOG(LS_WARNING) << "enableDualStreamMode: a conference is in progress on connection "
                        << session->connectionId()
                        << "; dual stream can only be set before joining";
    return ERR_INVALID_STATE;
  }
  DualStreamSettings settings{enabled, EvenDown(lowWidth), EvenDown(lowHeight), lowFps,
                              lowBitrateKbps};
  {
    std::lock_guard<std::mutex> lock(dualStreamLock_);
    dualStream_ = settings;
  }
  RTC_LOG(LS_INFO) << "Dual stream " << (enabled ? "on" : "off") << ", low " << settings.width
                   << "x" << settings.height << " " << settings.fps << "fps "
                   << settings.bitrateKbps << "kbps (0 = default)";
  return ERR_OK;
}

DualStreamSettings RemoteMediaImpl::dualStream() const {
  std::lock_guard<std::mutex> lock(dualStreamLock_);
  return dualStream_;
}

ErrorCode RemoteMediaImpl::streamTypeTarget(const char* operation,
                                            const std::string& connectionId,
                                            std::shared_ptr<GroupSessionController>& group) const {
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << operation << ": no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  group = session->group();
  if (group) return ERR_OK;
  RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] " << operation
                      << ": the connection is not in conference mode (stream types exist in "
                         "GROUP calls only)";
  return ERR_INVALID_STATE;
}

ErrorCode RemoteMediaImpl::setRemoteVideoStreamType(const std::string& userId,
                                                    VideoStreamType type,
                                                    const std::string& connectionId) {
  std::shared_ptr<GroupSessionController> group;
  if (const ErrorCode rc = streamTypeTarget("setRemoteVideoStreamType", connectionId, group)) {
    return rc;
  }
  return group->setRemoteVideoStreamType(userId, type == VIDEO_STREAM_LOW) ? ERR_OK
                                                                          : ERR_INVALID_ARGUMENT;
}

ErrorCode RemoteMediaImpl::setRemoteDefaultVideoStreamType(VideoStreamType type,
                                                           const std::string& connectionId) {
  std::shared_ptr<GroupSessionController> group;
  if (const ErrorCode rc =
          streamTypeTarget("setRemoteDefaultVideoStreamType", connectionId, group)) {
    return rc;
  }
  group->setRemoteDefaultVideoStreamType(type == VIDEO_STREAM_LOW);
  return ERR_OK;
}

std::vector<IInteractiveEngine::ParticipantState> RemoteMediaImpl::participants(
    const std::string& connectionId) const {
  std::vector<IInteractiveEngine::ParticipantState> out;
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  const auto group = session ? session->group() : nullptr;
  if (!group) return out;
  for (const auto& [userId, state] : group->participantSnapshot()) out.push_back({userId, state});
  return out;
}

QoeMediaIntent RemoteMediaImpl::qoeMediaIntent(const std::string& connectionId) const {
  QoeMediaIntent intent;
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session) return intent;
  const bool group = session->callType() == GROUP;
  intent.valid = true;
  const bool allowed = !group || session->publishState() == PUBLISH_STATE_PUBLISHING;
  const bool audioPermitted = session->audioAllowed();
  const bool videoPermitted = session->videoAllowed();
  const bool publishVideo = session->publishVideo();
  intent.publishAudio = allowed && context_.localAudio().localAudioAvailable() &&
                        session->publishAudio() && audioPermitted;
  intent.publishCamera = allowed && context_.media().videoOut(session) && publishVideo &&
                         videoPermitted;
  intent.publishScreen = allowed && context_.media().screenSharing() && session->inChannel() &&
                         publishVideo && videoPermitted;
  if (intent.publishCamera) {
    // The GROUP and MESH send rates are not kept per session in this build:
    // the configured rate stands for both.
    const int32_t configured = context_.videoEncoderConfig().bitrate / kBitsPerKilobit;
    intent.publishVideoBitrateKbps = configured > 0 ? configured : kDefaultPublishKbps;
  }
  std::vector<std::string> marked;
  if (group) {
    if (const auto controller = session->group()) {
      for (const auto& entry : controller->participantSnapshot()) marked.push_back(entry.first);
    }
  }
  std::vector<std::tuple<std::string, bool, bool>> users;  // id, publishes audio, video
  session->withMedia([&](const ChannelSession::MediaState& media) {
    for (const auto& [userId, remote] : media.remoteMedia) {
      users.emplace_back(userId, remote.audioEnabled, remote.videoEnabled);
    }
  });
  intent.alone = !group && users.empty();
  for (const auto& [userId, audio, video] : users) {
    if (group && std::find(marked.begin(), marked.end(), userId) == marked.end()) continue;
    if (audio && receivesAudio(*session, userId)) ++intent.expectedRemoteAudioStreams;
    if (video && receivesVideo(*session, userId)) ++intent.expectedRemoteVideoStreams;
  }
  return intent;
}

}  // namespace orvan
