#include "classes/event_trampolines.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes/callback_target.h"
#include "classes/rtc_records.h"

namespace orvan::internal {
namespace {

using Channel = OrvanRTCCallbacksObjc;
using Peer = OrvanRTCPeerCallbacksObjc;

// A text the handler may receive as absent.
std::optional<std::string> Maybe(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Queues (handlers.*Member)(args...) for the handlers `held` came from.
template <auto Member, typename T, typename... Args>
void PostHandler(CallbackTarget& target, CallbackTarget::Kind kind, CallbackTarget::Held<T> held, Args... args) {
  const uint64_t generation = held.generation;
  target.post(kind, generation, [handlers = std::move(held.value), ... args = std::move(args)] {
    (handlers.get()->*Member)(args...);
  });
}

// The channel handlers of `userData` when they have the handler `Member`.
template <auto Member>
std::shared_ptr<CallbackTarget> ChannelTarget(void* userData, CallbackTarget::Held<Channel>& held) {
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return nullptr;
  held = target->channel();
  if (!held.value || !(held.value.get()->*Member)) {
    CallbackTarget::releaseOnMainQueue(std::move(held));
    return nullptr;
  }
  return target;
}

template <auto Member, typename... Args>
void PostChannel(void* userData, Args... args) {
  CallbackTarget::Held<Channel> held;
  if (auto target = ChannelTarget<Member>(userData, held)) {
    PostHandler<Member>(*target, CallbackTarget::kChannel, std::move(held), std::move(args)...);
  }
}

template <auto Member>
std::shared_ptr<CallbackTarget> PeerTarget(void* userData, CallbackTarget::Held<Peer>& held) {
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return nullptr;
  held = target->peer();
  if (!held.value || !(held.value.get()->*Member)) {
    CallbackTarget::releaseOnMainQueue(std::move(held));
    return nullptr;
  }
  return target;
}

template <auto Member, typename... Args>
void PostPeer(void* userData, Args... args) {
  CallbackTarget::Held<Peer> held;
  if (auto target = PeerTarget<Member>(userData, held)) {
    PostHandler<Member>(*target, CallbackTarget::kPeer, std::move(held), std::move(args)...);
  }
}

}  // namespace

OrvanEngineEventCallbacks EventRecord(const OrvanRTCCallbacksObjc* c, void* userData) {
  OrvanEngineEventCallbacks r{};
  r.user_data = userData;
  if (c == nullptr) return r;
  if (c->onJoinChannelSuccess) {
    r.on_join_channel_success = [](void* ud, const char* channel, const char* user, int elapsed) {
      PostChannel<&Channel::onJoinChannelSuccess>(ud, Text(channel), Text(user), elapsed);
    };
  }
  if (c->onLeaveChannel) {
    r.on_leave_channel = [](void* ud, int seconds) { PostChannel<&Channel::onLeaveChannel>(ud, seconds); };
  }
  if (c->onConnectionStateChanged) {
    r.on_connection_state_changed = [](void* ud, OrvanConnectionState state, int reason) {
      PostChannel<&Channel::onConnectionStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalConnectionStateChanged) {
    r.on_local_connection_state_changed = [](void* ud, OrvanConnectionState state) {
      PostChannel<&Channel::onLocalConnectionStateChanged>(ud, state);
    };
  }
  if (c->onError) {
    r.on_error = [](void* ud, int code, const char* message) {
      PostChannel<&Channel::onError>(ud, code, Maybe(message));
    };
  }
  if (c->onKicked) {
    r.on_kicked = [](void* ud, const char* reason, int code, const char* ruleId) {
      PostChannel<&Channel::onKicked>(ud, Maybe(reason), code, Maybe(ruleId));
    };
  }
  if (c->onDuration) {
    r.on_duration = [](void* ud, int64_t duration) { PostChannel<&Channel::onDuration>(ud, duration); };
  }
  if (c->onUserJoined) {
    r.on_user_joined = [](void* ud, const char* user, int elapsed) {
      PostChannel<&Channel::onUserJoined>(ud, Text(user), elapsed);
    };
  }
  if (c->onUserLeft) {
    r.on_user_left = [](void* ud, const char* user, int reason) {
      PostChannel<&Channel::onUserLeft>(ud, Text(user), static_cast<int64_t>(reason));
    };
  }
  if (c->onRemoteVideoEnabled) {
    r.on_remote_video_enabled = [](void* ud, const char* user, bool enabled) {
      PostChannel<&Channel::onRemoteVideoEnabled>(ud, Text(user), enabled);
    };
  }
  if (c->onRemoteAudioEnabled) {
    r.on_remote_audio_enabled = [](void* ud, const char* user, bool enabled) {
      PostChannel<&Channel::onRemoteAudioEnabled>(ud, Text(user), enabled);
    };
  }
  if (c->onRemoteVideoStateChanged) {
    r.on_remote_video_state_changed = [](void* ud, const char* user, OrvanRemoteVideoState state,
                                         OrvanRemoteMediaStateReason reason) {
      PostChannel<&Channel::onRemoteVideoStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onRemoteAudioStateChanged) {
    r.on_remote_audio_state_changed = [](void* ud, const char* user, OrvanRemoteAudioState state,
                                         OrvanRemoteMediaStateReason reason) {
      PostChannel<&Channel::onRemoteAudioStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onSubscribeStateChanged) {
    r.on_subscribe_state_changed = [](void* ud, const char* user, OrvanSubscribeState state,
                                      OrvanSubscribeStateReason reason) {
      PostChannel<&Channel::onSubscribeStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onPublishStateChanged) {
    r.on_publish_state_changed = [](void* ud, OrvanPublishState state, OrvanPublishStateReason reason) {
      PostChannel<&Channel::onPublishStateChanged>(ud, state, reason);
    };
  }
  if (c->onRemotePublishChanged) {
    r.on_remote_publish_changed = [](void* ud, const char* user, bool publishing) {
      PostChannel<&Channel::onRemotePublishChanged>(ud, Text(user), publishing);
    };
  }
  if (c->onRemoteVideoSizeChanged) {
    r.on_remote_video_size_changed = [](void* ud, const char* user, int width, int height) {
      PostChannel<&Channel::onRemoteVideoSizeChanged>(ud, Text(user), width, height);
    };
  }
  if (c->onRemoteScreenShareStateChanged) {
    r.on_remote_screen_share_state_changed = [](void* ud, const char* user, OrvanScreenShareState state) {
      PostChannel<&Channel::onRemoteScreenShareStateChanged>(ud, Text(user), state);
    };
  }
  if (c->onFirstRemoteScreenFrame) {
    r.on_first_remote_screen_frame = [](void* ud, const char* user, int width, int height) {
      PostChannel<&Channel::onFirstRemoteScreenFrame>(ud, Text(user), width, height);
    };
  }
  if (c->onLocalVideoStateChanged) {
    r.on_local_video_state_changed = [](void* ud, OrvanLocalVideoState state, OrvanLocalVideoStateReason reason) {
      PostChannel<&Channel::onLocalVideoStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalAudioStateChanged) {
    r.on_local_audio_state_changed = [](void* ud, OrvanLocalAudioState state, OrvanLocalAudioStateReason reason) {
      PostChannel<&Channel::onLocalAudioStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalScreenShareStateChanged) {
    r.on_local_screen_share_state_changed = [](void* ud, OrvanScreenShareState state, int reason) {
      PostChannel<&Channel::onLocalScreenShareStateChanged>(ud, state, static_cast<int64_t>(reason));
    };
  }
  if (c->onLocalPublishPermissionChanged) {
    r.on_local_publish_permission_changed = [](void* ud, bool audio, bool video, const char* reason) {
      PostChannel<&Channel::onLocalPublishPermissionChanged>(ud, audio, video, Maybe(reason));
    };
  }
  if (c->onFirstRemoteVideoFrame) {
    r.on_first_remote_video_frame = [](void* ud, const char* user, int width, int height, int elapsed) {
      PostChannel<&Channel::onFirstRemoteVideoFrame>(ud, Text(user), width, height, elapsed);
    };
  }
  if (c->onFirstRemoteAudioFrame) {
    r.on_first_remote_audio_frame = [](void* ud, const char* user, int elapsed) {
      PostChannel<&Channel::onFirstRemoteAudioFrame>(ud, Text(user), elapsed);
    };
  }
  if (c->onFirstLocalVideoFramePublished) {
    r.on_first_local_video_frame_published = [](void* ud, int elapsed) {
      PostChannel<&Channel::onFirstLocalVideoFramePublished>(ud, elapsed);
    };
  }
  if (c->onFirstLocalAudioFramePublished) {
    r.on_first_local_audio_frame_published = [](void* ud, int elapsed) {
      PostChannel<&Channel::onFirstLocalAudioFramePublished>(ud, elapsed);
    };
  }
  if (c->onMessageReceived) {
    r.on_message_received = [](void* ud, const char* user, const char* message) {
      PostChannel<&Channel::onMessageReceived>(ud, Text(user), Text(message));
    };
  }
  if (c->onNetworkQuality) {
    r.on_network_quality = [](void* ud, OrvanNetworkQuality first, OrvanNetworkQuality second, const char* user) {
      PostChannel<&Channel::onNetworkQuality>(ud, first, second, Maybe(user));
    };
  }
  if (c->onAudioVolumeIndication) {
    r.on_audio_volume_indication = [](void* ud, const OrvanAudioVolumeInfo* volumes, int count) {
      CallbackTarget::Held<Channel> held;
      auto target = ChannelTarget<&Channel::onAudioVolumeIndication>(ud, held);
      if (!target) return;
      std::vector<OrvanRTCVolumeInfoObjc> list;
      for (int i = 0; volumes != nullptr && i < count; ++i) list.push_back(VolumeInfoFromRecord(volumes[i]));
      PostHandler<&Channel::onAudioVolumeIndication>(*target, CallbackTarget::kChannel, std::move(held),
                                                    std::move(list));
    };
  }
  if (c->onTokenWillExpire) {
    r.on_token_will_expire = [](void* ud, int seconds) { PostChannel<&Channel::onTokenWillExpire>(ud, seconds); };
  }
  if (c->onTokenExpired) {
    r.on_token_expired = [](void* ud) { PostChannel<&Channel::onTokenExpired>(ud); };
  }
  return r;
}

OrvanPeerServerCallbacks PeerServerRecord(const OrvanRTCPeerCallbacksObjc& c, void* userData) {
  OrvanPeerServerCallbacks r{};
  r.user_data = userData;
  if (c.onConnected) {
    r.on_peer_server_connected = [](void* ud, int peerId) { PostPeer<&Peer::onConnected>(ud, peerId); };
  }
  if (c.onDisconnected) {
    r.on_peer_server_disconnected = [](void* ud) { PostPeer<&Peer::onDisconnected>(ud); };
  }
  if (c.onPeerList) {
    r.on_peer_list = [](void* ud, const OrvanPeerServerInfo* peers, int count) {
      CallbackTarget::Held<Peer> held;
      auto target = PeerTarget<&Peer::onPeerList>(ud, held);
      if (!target) return;
      std::vector<OrvanRTCPeerInfoObjc> list;
      for (int i = 0; peers != nullptr && i < count; ++i) list.push_back(PeerInfoFromRecord(peers[i]));
      PostHandler<&Peer::onPeerList>(*target, CallbackTarget::kPeer, std::move(held), std::move(list));
    };
  }
  if (c.onPeerOnline) {
    r.on_peer_online = [](void* ud, int peerId, const char* name) {
      PostPeer<&Peer::onPeerOnline>(ud, peerId, Maybe(name));
    };
  }
  if (c.onPeerOffline) {
    r.on_peer_offline = [](void* ud, int peerId) { PostPeer<&Peer::onPeerOffline>(ud, peerId); };
  }
  if (c.onIncomingCall) {
    r.on_incoming_call = [](void* ud, int peerId, const char* name) {
      PostPeer<&Peer::onIncomingCall>(ud, peerId, Maybe(name));
    };
  }
  return r;
}

void DataTrampoline(void* userData, const char* fromUser, const uint8_t* data, int length) {
  if (length < 0) return;
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return;
  CallbackTarget::Held<OrvanRTCDataReceivedBlock> held = target->data();
  if (!held.value) return;
  std::vector<uint8_t> bytes;
  if (data != nullptr && length > 0) bytes.assign(data, data + length);
  const uint64_t generation = held.generation;
  target->post(CallbackTarget::kData, generation,
               [block = std::move(held.value), from = Text(fromUser), bytes = std::move(bytes)] {
                 (*block)(from, bytes);
               });
}

void InputEventTrampoline(void* userData, const char* fromUser, int type, const void* event) {
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return;
  CallbackTarget::Held<OrvanRTCInputEventBlock> held = target->input();
  if (!held.value) return;
  const uint64_t generation = held.generation;
  target->post(CallbackTarget::kInput, generation,
               [block = std::move(held.value), e = InputEventFromRecord(fromUser, type, event)] { (*block)(e); });
}

}  // namespace orvan::internal
