#include "classes/event_trampolines.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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

// The handler object a member pointer belongs to, and how a target holds it.
template <typename M>
struct HandlerOf;
template <typename F, typename C>
struct HandlerOf<F C::*> {
  using type = C;
};

template <typename T>
CallbackTarget::Held<T> HeldBy(const CallbackTarget& target);
template <>
CallbackTarget::Held<Channel> HeldBy<Channel>(const CallbackTarget& target) {
  return target.channel();
}
template <>
CallbackTarget::Held<Peer> HeldBy<Peer>(const CallbackTarget& target) {
  return target.peer();
}

template <typename T>
constexpr CallbackTarget::Kind kKindOf = std::is_same_v<T, Channel> ? CallbackTarget::kChannel : CallbackTarget::kPeer;

// The target of `userData` and its handlers, when they have `Member`.
template <auto Member, typename T = typename HandlerOf<decltype(Member)>::type>
std::shared_ptr<CallbackTarget> TargetWith(void* userData, CallbackTarget::Held<T>& held) {
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return nullptr;
  held = HeldBy<T>(*target);
  if (!held.value || !(held.value.get()->*Member)) {
    CallbackTarget::releaseOnMainQueue(std::move(held));
    return nullptr;
  }
  return target;
}

// Queues (handlers.*Member)(args...) for the handlers `held` came from.
template <auto Member, typename T, typename... Args>
void PostHandler(CallbackTarget& target, CallbackTarget::Held<T> held, Args... args) {
  const uint64_t generation = held.generation;
  target.post(kKindOf<T>, generation, [handlers = std::move(held.value), ... args = std::move(args)] {
    (handlers.get()->*Member)(args...);
  });
}

template <auto Member, typename... Args>
void Post(void* userData, Args... args) {
  CallbackTarget::Held<typename HandlerOf<decltype(Member)>::type> held;
  if (auto target = TargetWith<Member>(userData, held)) {
    PostHandler<Member>(*target, std::move(held), std::move(args)...);
  }
}

}  // namespace

OrvanEngineEventCallbacks EventRecord(const OrvanRTCCallbacksObjc* c, void* userData) {
  OrvanEngineEventCallbacks r{};
  r.user_data = userData;
  if (c == nullptr) return r;
  if (c->onJoinChannelSuccess) {
    r.on_join_channel_success = [](void* ud, const char* channel, const char* user, int elapsed) {
      Post<&Channel::onJoinChannelSuccess>(ud, Text(channel), Text(user), elapsed);
    };
  }
  if (c->onLeaveChannel) {
    r.on_leave_channel = [](void* ud, int seconds) { Post<&Channel::onLeaveChannel>(ud, seconds); };
  }
  if (c->onConnectionStateChanged) {
    r.on_connection_state_changed = [](void* ud, OrvanConnectionState state, int reason) {
      Post<&Channel::onConnectionStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalConnectionStateChanged) {
    r.on_local_connection_state_changed = [](void* ud, OrvanConnectionState state) {
      Post<&Channel::onLocalConnectionStateChanged>(ud, state);
    };
  }
  if (c->onError) {
    r.on_error = [](void* ud, int code, const char* message) {
      Post<&Channel::onError>(ud, code, Maybe(message));
    };
  }
  if (c->onKicked) {
    r.on_kicked = [](void* ud, const char* reason, int code, const char* ruleId) {
      Post<&Channel::onKicked>(ud, Maybe(reason), code, Maybe(ruleId));
    };
  }
  if (c->onDuration) {
    r.on_duration = [](void* ud, int64_t duration) { Post<&Channel::onDuration>(ud, duration); };
  }
  if (c->onUserJoined) {
    r.on_user_joined = [](void* ud, const char* user, int elapsed) {
      Post<&Channel::onUserJoined>(ud, Text(user), elapsed);
    };
  }
  if (c->onUserLeft) {
    r.on_user_left = [](void* ud, const char* user, int reason) {
      Post<&Channel::onUserLeft>(ud, Text(user), static_cast<int64_t>(reason));
    };
  }
  if (c->onRemoteVideoEnabled) {
    r.on_remote_video_enabled = [](void* ud, const char* user, bool enabled) {
      Post<&Channel::onRemoteVideoEnabled>(ud, Text(user), enabled);
    };
  }
  if (c->onRemoteAudioEnabled) {
    r.on_remote_audio_enabled = [](void* ud, const char* user, bool enabled) {
      Post<&Channel::onRemoteAudioEnabled>(ud, Text(user), enabled);
    };
  }
  if (c->onRemoteVideoStateChanged) {
    r.on_remote_video_state_changed = [](void* ud, const char* user, OrvanRemoteVideoState state,
                                         OrvanRemoteMediaStateReason reason) {
      Post<&Channel::onRemoteVideoStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onRemoteAudioStateChanged) {
    r.on_remote_audio_state_changed = [](void* ud, const char* user, OrvanRemoteAudioState state,
                                         OrvanRemoteMediaStateReason reason) {
      Post<&Channel::onRemoteAudioStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onSubscribeStateChanged) {
    r.on_subscribe_state_changed = [](void* ud, const char* user, OrvanSubscribeState state,
                                      OrvanSubscribeStateReason reason) {
      Post<&Channel::onSubscribeStateChanged>(ud, Text(user), state, reason);
    };
  }
  if (c->onPublishStateChanged) {
    r.on_publish_state_changed = [](void* ud, OrvanPublishState state, OrvanPublishStateReason reason) {
      Post<&Channel::onPublishStateChanged>(ud, state, reason);
    };
  }
  if (c->onRemotePublishChanged) {
    r.on_remote_publish_changed = [](void* ud, const char* user, bool publishing) {
      Post<&Channel::onRemotePublishChanged>(ud, Text(user), publishing);
    };
  }
  if (c->onRemoteVideoSizeChanged) {
    r.on_remote_video_size_changed = [](void* ud, const char* user, int width, int height) {
      Post<&Channel::onRemoteVideoSizeChanged>(ud, Text(user), width, height);
    };
  }
  if (c->onRemoteScreenShareStateChanged) {
    r.on_remote_screen_share_state_changed = [](void* ud, const char* user, OrvanScreenShareState state) {
      Post<&Channel::onRemoteScreenShareStateChanged>(ud, Text(user), state);
    };
  }
  if (c->onFirstRemoteScreenFrame) {
    r.on_first_remote_screen_frame = [](void* ud, const char* user, int width, int height) {
      Post<&Channel::onFirstRemoteScreenFrame>(ud, Text(user), width, height);
    };
  }
  if (c->onLocalVideoStateChanged) {
    r.on_local_video_state_changed = [](void* ud, OrvanLocalVideoState state, OrvanLocalVideoStateReason reason) {
      Post<&Channel::onLocalVideoStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalAudioStateChanged) {
    r.on_local_audio_state_changed = [](void* ud, OrvanLocalAudioState state, OrvanLocalAudioStateReason reason) {
      Post<&Channel::onLocalAudioStateChanged>(ud, state, reason);
    };
  }
  if (c->onLocalScreenShareStateChanged) {
    r.on_local_screen_share_state_changed = [](void* ud, OrvanScreenShareState state, int reason) {
      Post<&Channel::onLocalScreenShareStateChanged>(ud, state, static_cast<int64_t>(reason));
    };
  }
  if (c->onLocalPublishPermissionChanged) {
    r.on_local_publish_permission_changed = [](void* ud, bool audio, bool video, const char* reason) {
      Post<&Channel::onLocalPublishPermissionChanged>(ud, audio, video, Maybe(reason));
    };
  }
  if (c->onFirstRemoteVideoFrame) {
    r.on_first_remote_video_frame = [](void* ud, const char* user, int width, int height, int elapsed) {
      Post<&Channel::onFirstRemoteVideoFrame>(ud, Text(user), width, height, elapsed);
    };
  }
  if (c->onFirstRemoteAudioFrame) {
    r.on_first_remote_audio_frame = [](void* ud, const char* user, int elapsed) {
      Post<&Channel::onFirstRemoteAudioFrame>(ud, Text(user), elapsed);
    };
  }
  if (c->onFirstLocalVideoFramePublished) {
    r.on_first_local_video_frame_published = [](void* ud, int elapsed) {
      Post<&Channel::onFirstLocalVideoFramePublished>(ud, elapsed);
    };
  }
  if (c->onFirstLocalAudioFramePublished) {
    r.on_first_local_audio_frame_published = [](void* ud, int elapsed) {
      Post<&Channel::onFirstLocalAudioFramePublished>(ud, elapsed);
    };
  }
  if (c->onMessageReceived) {
    r.on_message_received = [](void* ud, const char* user, const char* message) {
      Post<&Channel::onMessageReceived>(ud, Text(user), Text(message));
    };
  }
  if (c->onNetworkQuality) {
    r.on_network_quality = [](void* ud, OrvanNetworkQuality first, OrvanNetworkQuality second, const char* user) {
      Post<&Channel::onNetworkQuality>(ud, first, second, Maybe(user));
    };
  }
  if (c->onAudioVolumeIndication) {
    r.on_audio_volume_indication = [](void* ud, const OrvanAudioVolumeInfo* volumes, int count) {
      CallbackTarget::Held<Channel> held;
      auto target = TargetWith<&Channel::onAudioVolumeIndication>(ud, held);
      if (!target) return;
      std::vector<OrvanRTCVolumeInfoObjc> list;
      for (int i = 0; volumes != nullptr && i < count; ++i) list.push_back(VolumeInfoFromRecord(volumes[i]));
      PostHandler<&Channel::onAudioVolumeIndication>(*target, std::move(held), std::move(list));
    };
  }
  if (c->onTokenWillExpire) {
    r.on_token_will_expire = [](void* ud, int seconds) { Post<&Channel::onTokenWillExpire>(ud, seconds); };
  }
  if (c->onTokenExpired) {
    r.on_token_expired = [](void* ud) { Post<&Channel::onTokenExpired>(ud); };
  }
  return r;
}

OrvanPeerServerCallbacks PeerServerRecord(const OrvanRTCPeerCallbacksObjc& c, void* userData) {
  OrvanPeerServerCallbacks r{};
  r.user_data = userData;
  if (c.onConnected) {
    r.on_peer_server_connected = [](void* ud, int peerId) { Post<&Peer::onConnected>(ud, peerId); };
  }
  if (c.onDisconnected) {
    r.on_peer_server_disconnected = [](void* ud) { Post<&Peer::onDisconnected>(ud); };
  }
  if (c.onPeerList) {
    r.on_peer_list = [](void* ud, const OrvanPeerServerInfo* peers, int count) {
      CallbackTarget::Held<Peer> held;
      auto target = TargetWith<&Peer::onPeerList>(ud, held);
      if (!target) return;
      std::vector<OrvanRTCPeerInfoObjc> list;
      for (int i = 0; peers != nullptr && i < count; ++i) list.push_back(PeerInfoFromRecord(peers[i]));
      PostHandler<&Peer::onPeerList>(*target, std::move(held), std::move(list));
    };
  }
  if (c.onPeerOnline) {
    r.on_peer_online = [](void* ud, int peerId, const char* name) {
      Post<&Peer::onPeerOnline>(ud, peerId, Maybe(name));
    };
  }
  if (c.onPeerOffline) {
    r.on_peer_offline = [](void* ud, int peerId) { Post<&Peer::onPeerOffline>(ud, peerId); };
  }
  if (c.onIncomingCall) {
    r.on_incoming_call = [](void* ud, int peerId, const char* name) {
      Post<&Peer::onIncomingCall>(ud, peerId, Maybe(name));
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
  if (held.onRaisingThread) {
    (*held.value)(InputEventFromRecord(fromUser, type, event));
    target->releaseInput(std::move(held));
    return;
  }
  const uint64_t generation = held.generation;
  target->post(CallbackTarget::kInput, generation,
               [block = std::move(held.value), e = InputEventFromRecord(fromUser, type, event)] { (*block)(e); });
}

void MemberArrivalTrampoline(void* userData, const char* user) {
  std::shared_ptr<CallbackTarget> target = CallbackTarget::find(userData);
  if (!target) return;
  std::shared_ptr<const OrvanRTCMemberArrivalBlock> held = target->arrival();
  if (!held) return;
  (*held)(Text(user));
  target->releaseArrival(std::move(held));
}

}  // namespace orvan::internal
