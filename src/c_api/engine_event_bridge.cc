#include "c_api/engine_event_bridge.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace orvan::capi {

using Record = InteractiveEngineSession::Record;

EngineEventBridge::EngineEventBridge(SessionRef<InteractiveEngineSession> entry,
                                     const InteractiveEngineSession::RecordSlot* connectionSlot,
                                     std::string connectionId)
    : entry_(std::move(entry)), connectionSlot_(connectionSlot), connectionId_(std::move(connectionId)) {}

template <typename Deliver>
void EngineEventBridge::deliver(Deliver&& deliver) {
  // The pin also marks this thread as inside the session: a destroy issued
  // from the callback is refused instead of waiting for itself.
  const std::shared_ptr<InteractiveEngineSession> session = InteractiveEngineSession::Entry::lock(entry_);
  if (!session) return;
  const Record record = session->recordFor(connectionSlot_);
  deliver(*session, record);
}

template <typename Deliver>
void EngineEventBridge::deliverPeerServer(Deliver&& deliver) {
  const std::shared_ptr<InteractiveEngineSession> session = InteractiveEngineSession::Entry::lock(entry_);
  if (!session) return;
  session->peerServerGate().invoke(deliver);
}

void EngineEventBridge::onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                                             int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    s.qoe().onJoinSuccess(connectionId_, channelId, userId, elapsedMs);
    if (r.on_join_channel_success) {
      r.on_join_channel_success(r.user_data, channelId.c_str(), userId.c_str(), elapsedMs);
    }
  });
}

void EngineEventBridge::onLeaveChannel(int32_t secondsInChannel) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    s.qoe().onLeave(connectionId_);
    if (r.on_leave_channel) r.on_leave_channel(r.user_data, secondsInChannel);
  });
}

void EngineEventBridge::onConnectionStateChanged(ConnectionState state, int32_t reason,
                                                 const std::string&) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) {
      if (state == CONNECTION_STATE_CONNECTED) s.qoe().sink().onConnected("SIGNALING", "");
      if (state == CONNECTION_STATE_RECONNECTING) s.qoe().sink().onReconnect("SIGNALING", "");
      if (state == CONNECTION_STATE_FAILED) {
        s.qoe().failJoin(connectionId_, 0);
        s.qoe().sink().fail(0);
      }
    }
    if (r.on_connection_state_changed) r.on_connection_state_changed(r.user_data, state, reason);
  });
}

void EngineEventBridge::onQoeSignalingCause(int32_t closeCode, bool terminal, bool gaveUp) {
  deliver([&](InteractiveEngineSession& s, const Record&) {
    if (s.qoe().isOwner(connectionId_)) s.qoe().sink().setSignalingCause(closeCode, terminal, gaveUp);
  });
}

void EngineEventBridge::onQoeLocalReceiveChanged(const std::string& userId, bool isVideo,
                                                 bool enabled) {
  deliver([&](InteractiveEngineSession& s, const Record&) {
    if (s.qoe().isOwner(connectionId_)) {
      s.qoe().sink().onRemoteMediaState(userId, isVideo, enabled ? "LOCAL_UNMUTED" : "LOCAL_MUTED");
    }
  });
}

void EngineEventBridge::onUserJoined(const std::string& userId, int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    s.qoe().onUserJoined(connectionId_, userId);
    if (r.on_user_joined) r.on_user_joined(r.user_data, userId.c_str(), elapsedMs);
  });
}

void EngineEventBridge::onUserLeave(const std::string& userId, int32_t reason) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    s.qoe().onUserLeft(connectionId_, userId, reason);
    if (r.on_user_left) r.on_user_left(r.user_data, userId.c_str(), reason);
  });
}

void EngineEventBridge::onStreamStateChanged(const std::string& userId, RemoteStreamState state,
                                             int32_t reason, const std::string&) {
  deliver([&](InteractiveEngineSession& s, const Record&) {
    if (!s.qoe().ownsGroup(connectionId_)) return;
    IQoeCallSink& sink = s.qoe().sink();
    switch (state) {
      case REMOTE_STREAM_STATE_PLAYING: sink.onConnected("REMOTE_SUBSCRIBE", userId); break;
      case REMOTE_STREAM_STATE_RECONNECTING: sink.onReconnect("REMOTE_SUBSCRIBE", userId); break;
      case REMOTE_STREAM_STATE_FAILED: sink.onSubscribeLost(userId, reason); break;
      case REMOTE_STREAM_STATE_STOPPED: sink.onSubscribeStopped(userId); break;
    }
  });
}

void EngineEventBridge::onRemoteVideoEnabled(const std::string& userId, bool enabled) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_remote_video_enabled) r.on_remote_video_enabled(r.user_data, userId.c_str(), enabled);
  });
}

void EngineEventBridge::onRemoteAudioEnabled(const std::string& userId, bool enabled) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_remote_audio_enabled) r.on_remote_audio_enabled(r.user_data, userId.c_str(), enabled);
  });
}

void EngineEventBridge::onFirstRemoteVideoFrame(const std::string& userId, int32_t width,
                                                int32_t height, int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) {
      s.qoe().sink().onFirstRemoteVideoFrame(userId, width, height, elapsedMs);
    }
    if (r.on_first_remote_video_frame) {
      r.on_first_remote_video_frame(r.user_data, userId.c_str(), width, height, elapsedMs);
    }
  });
}

void EngineEventBridge::onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                                  RemoteMediaStateReason reason) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) {
      s.qoe().sink().onRemoteMediaState(userId, true, QoeRemoteMediaLabel(reason));
    }
    if (r.on_remote_video_state_changed) {
      r.on_remote_video_state_changed(r.user_data, userId.c_str(), state, reason);
    }
  });
}

void EngineEventBridge::onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                                  RemoteMediaStateReason reason) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) {
      s.qoe().sink().onRemoteMediaState(userId, false, QoeRemoteMediaLabel(reason));
    }
    if (r.on_remote_audio_state_changed) {
      r.on_remote_audio_state_changed(r.user_data, userId.c_str(), state, reason);
    }
  });
}

void EngineEventBridge::onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                                                SubscribeStateReason reason) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_subscribe_state_changed) {
      r.on_subscribe_state_changed(r.user_data, userId.c_str(), state, reason);
    }
  });
}

void EngineEventBridge::onPublishStateChanged(PublishState state, PublishStateReason reason) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_publish_state_changed) r.on_publish_state_changed(r.user_data, state, reason);
  });
}

void EngineEventBridge::onRemotePublishChanged(const std::string& userId, bool publishing) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_remote_publish_changed) r.on_remote_publish_changed(r.user_data, userId.c_str(), publishing);
  });
}

void EngineEventBridge::onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (state == LOCAL_VIDEO_STATE_FAILED && s.qoe().isOwner(connectionId_)) {
      const auto [code, label] = QoeLocalVideoError(reason);
      s.qoe().sink().onLocalDeviceError(false, code, label);
    }
    if (r.on_local_video_state_changed) r.on_local_video_state_changed(r.user_data, state, reason);
  });
}

void EngineEventBridge::onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (state == LOCAL_AUDIO_STATE_UNAVAILABLE && s.qoe().isOwner(connectionId_)) {
      const auto [code, label] = QoeLocalAudioError(reason);
      s.qoe().sink().onLocalDeviceError(true, code, label);
    }
    if (r.on_local_audio_state_changed) r.on_local_audio_state_changed(r.user_data, state, reason);
  });
}

void EngineEventBridge::onLocalConnectionStateChanged(ConnectionState state) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().ownsGroup(connectionId_)) {
      if (state == CONNECTION_STATE_CONNECTED) s.qoe().sink().onConnected("LOCAL_PUBLISH", "");
      if (state == CONNECTION_STATE_RECONNECTING) s.qoe().sink().onReconnect("LOCAL_PUBLISH", "");
      if (state == CONNECTION_STATE_FAILED) s.qoe().sink().onPublishFailed(400);
    }
    if (r.on_local_connection_state_changed) r.on_local_connection_state_changed(r.user_data, state);
  });
}

void EngineEventBridge::onRemoteScreenShareStateChanged(const std::string& userId,
                                                        ScreenShareState state) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_remote_screen_share_state_changed) {
      r.on_remote_screen_share_state_changed(r.user_data, userId.c_str(), state);
    }
  });
}

void EngineEventBridge::onFirstRemoteScreenFrame(const std::string& userId, int32_t width,
                                                 int32_t height) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_first_remote_screen_frame) {
      r.on_first_remote_screen_frame(r.user_data, userId.c_str(), width, height);
    }
  });
}

void EngineEventBridge::onRemoteVideoSizeChanged(const std::string& userId, int32_t width,
                                                 int32_t height) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_remote_video_size_changed) {
      r.on_remote_video_size_changed(r.user_data, userId.c_str(), width, height);
    }
  });
}

void EngineEventBridge::onFirstRemoteVideoFrameArrived(const std::string& userId, int32_t elapsedMs) {
  onFirstRemoteVideoFrame(userId, 0, 0, elapsedMs);
}

void EngineEventBridge::onFirstRemoteAudioFrame(const std::string& userId, int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) s.qoe().sink().onFirstRemoteAudioFrame(userId, elapsedMs);
    if (r.on_first_remote_audio_frame) r.on_first_remote_audio_frame(r.user_data, userId.c_str(), elapsedMs);
  });
}

void EngineEventBridge::onFirstLocalVideoFramePublished(int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_first_local_video_frame_published) r.on_first_local_video_frame_published(r.user_data, elapsedMs);
  });
}

void EngineEventBridge::onFirstLocalAudioFramePublished(int32_t elapsedMs) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_first_local_audio_frame_published) r.on_first_local_audio_frame_published(r.user_data, elapsedMs);
  });
}

void EngineEventBridge::onNetworkQuality(NetworkQuality uplink, NetworkQuality downlink,
                                         const std::string& userId) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_network_quality) r.on_network_quality(r.user_data, uplink, downlink, userId.c_str());
  });
}

void EngineEventBridge::onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& volumes) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (!r.on_audio_volume_indication) return;
    std::vector<OrvanAudioVolumeInfo> array;
    array.reserve(volumes.size());
    for (const AudioVolumeInfo& volume : volumes) {
      array.push_back({volume.userId.c_str(), volume.volume, static_cast<uint8_t>(volume.isLocal)});
    }
    r.on_audio_volume_indication(r.user_data, array.empty() ? nullptr : array.data(),
                                 static_cast<int>(array.size()));
  });
}

void EngineEventBridge::onError(ErrorCode code, const std::string& message) {
  deliver([&](InteractiveEngineSession& s, const Record& r) {
    if (s.qoe().isOwner(connectionId_)) s.qoe().sink().onError(code, message);
    if (r.on_error) r.on_error(r.user_data, code, message.c_str());
  });
}

void EngineEventBridge::onMessageReceived(const std::string& userId, const std::string& message) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_message_received) r.on_message_received(r.user_data, userId.c_str(), message.c_str());
  });
}

void EngineEventBridge::onTokenWillExpire(int32_t secondsLeft) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_token_will_expire) r.on_token_will_expire(r.user_data, secondsLeft);
  });
}

void EngineEventBridge::onTokenExpired() {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_token_expired) r.on_token_expired(r.user_data);
  });
}

void EngineEventBridge::onPeerServerConnected(int32_t myPeerId) {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (r.on_peer_server_connected) r.on_peer_server_connected(r.user_data, myPeerId);
  });
}

void EngineEventBridge::onPeerServerDisconnected() {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (r.on_peer_server_disconnected) r.on_peer_server_disconnected(r.user_data);
  });
}

void EngineEventBridge::onPeerList(const std::vector<PeerServerInfo>& peers) {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (!r.on_peer_list) return;
    std::vector<OrvanPeerServerInfo> array(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      array[i].peer_id = peers[i].peerId;
      const size_t length = std::min(peers[i].name.size(), sizeof array[i].name - 1);
      std::memcpy(array[i].name, peers[i].name.data(), length);
      array[i].name[length] = '\0';
      array[i].connected = peers[i].online ? 1 : 0;
    }
    r.on_peer_list(r.user_data, array.empty() ? nullptr : array.data(), static_cast<int>(array.size()));
  });
}

void EngineEventBridge::onPeerOnline(int32_t peerId, const std::string& name) {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (r.on_peer_online) r.on_peer_online(r.user_data, peerId, name.c_str());
  });
}

void EngineEventBridge::onPeerOffline(int32_t peerId) {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (r.on_peer_offline) r.on_peer_offline(r.user_data, peerId);
  });
}

void EngineEventBridge::onIncomingCall(int32_t peerId, const std::string& name) {
  deliverPeerServer([&](const OrvanPeerServerCallbacks& r) {
    if (r.on_incoming_call) r.on_incoming_call(r.user_data, peerId, name.c_str());
  });
}

void EngineEventBridge::onScreenShareStarted() {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_local_screen_share_state_changed) {
      r.on_local_screen_share_state_changed(r.user_data, SCREEN_SHARE_STATE_SCREEN, 0);
    }
  });
}

void EngineEventBridge::onScreenShareStopped(int32_t reason) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_local_screen_share_state_changed) {
      r.on_local_screen_share_state_changed(r.user_data, SCREEN_SHARE_STATE_CAMERA, reason);
    }
  });
}

void EngineEventBridge::onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                                        const std::string& source) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_local_publish_permission_changed) {
      r.on_local_publish_permission_changed(r.user_data, audioAllowed, videoAllowed, source.c_str());
    }
  });
}

void EngineEventBridge::onKicked(const std::string& reason, int32_t code, const std::string& ruleId) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_kicked) r.on_kicked(r.user_data, reason.c_str(), code, ruleId.c_str());
  });
}

void EngineEventBridge::onDuration(int64_t seconds) {
  deliver([&](InteractiveEngineSession&, const Record& r) {
    if (r.on_duration) r.on_duration(r.user_data, seconds);
  });
}

}  // namespace orvan::capi
