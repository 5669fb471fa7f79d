// Data-channel messaging: user text, input events, cursor updates and binary
// user data over the peers' data channels, the signaling fallbacks, and the
// delivery of everything received to the application. Message bodies are
// never logged: only their sender, sub-channel and length.
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/messaging/data_messaging_impl.h"

#include "engine/events/engine_events.h"
#include "engine/media/media_router.h"
#include "engine/messaging/data_channel_wire.h"
#include "engine/peers/peer_holder.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/webrtc_compat.h"
#include "signaling/signaling_client.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kCursorMessagePrefix[] = "cursor:";

// Moves and wheel events may be lost; a lost button, key or clipboard event
// would leave the far side in the wrong state.
constexpr bool kMouseMoveReliable = false;
constexpr bool kMouseButtonReliable = true;
constexpr bool kMouseScrollReliable = false;
constexpr bool kKeyboardReliable = true;
constexpr bool kClipboardReliable = true;

std::string OrWhenEmpty(const std::string& user, const char* fallback) {
  return user.empty() ? std::string(fallback) : user;
}

bool IsPeerCall(CallType type) { return type == ONE_TO_ONE || type == MESH; }

// Bulk data crosses threads in 64 KiB buffers: a send's frame is allocated
// on the caller's thread and freed on the network thread, a received payload
// the other way. Until the process frees one large mapped block, glibc trims
// any arena whose free top exceeds 128 KiB, so a transfer handed its buffers
// back to the kernel every few messages and faulted them in again for the
// next: a quarter of a transfer's CPU on this kind of machine. One such block
// freed at start moves glibc's own adaptive thresholds where a process showing
// video takes them anyway (blocks above 4 MiB mapped, arenas trimmed above
// 8 MiB); they stay adaptive.
constexpr size_t kAllocatorPrimeBytes = 4 << 20;

void RaiseAllocatorThresholdsOnce() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // Volatile: the pair must not be folded away.
    void* volatile block = std::malloc(kAllocatorPrimeBytes);
    std::free(block);
  });
#endif
}

}  // namespace

DataMessagingImpl::DataMessagingImpl(IEngineContext& context) : context_(context) {
  RaiseAllocatorThresholdsOnce();
}

// ---- callbacks ----

void DataMessagingImpl::setInputEventCallback(InputEventCallback callback) {
  inputEventCallback_.store(
      callback ? std::make_shared<const InputEventCallback>(std::move(callback)) : nullptr);
}

void DataMessagingImpl::setMemberArrivalCallback(MemberArrivalCallback callback) {
  memberArrivalCallback_.store(
      callback ? std::make_shared<const MemberArrivalCallback>(std::move(callback)) : nullptr);
}

bool DataMessagingImpl::hasInputEventCallback() const {
  return inputEventCallback_.load() != nullptr;
}

void DataMessagingImpl::setDataCallback(DataCallback callback) {
  dataCallback_.store(callback ? std::make_shared<const DataCallback>(std::move(callback))
                               : nullptr);
}

// ---- deliveries ----

void DataMessagingImpl::deliverInputEvent(const std::string& fromUser,
                                              const std::string& json) {
  std::shared_ptr<const InputEventCallback> callback = inputEventCallback_.load();
  if (!callback) {
    RTC_LOG(LS_WARNING) << "[onDataChannelMessage] No inputEventCallback set! Message dropped.";
    return;
  }
  RTC_LOG(LS_VERBOSE) << "[onDataChannelMessage] input from " << fromUser
                      << ", len=" << json.size();
  context_.events().postInput([callback = std::move(callback), fromUser, json]() { (*callback)(fromUser, json); });
}

void DataMessagingImpl::deliverMemberArrival(const std::string& userId) {
  std::shared_ptr<const MemberArrivalCallback> callback = memberArrivalCallback_.load();
  if (!callback) return;
  // The input queue is first in, first out: this runs before any input the
  // new connection sends, which can only be read after its join.
  context_.events().postInput([callback = std::move(callback), userId]() { (*callback)(userId); });
}

void DataMessagingImpl::deliverBinaryMessage(const std::string& fromUser,
                                                 const std::string& base64) {
  std::shared_ptr<const DataCallback> callback = dataCallback_.load();
  if (!callback) {
    RTC_LOG(LS_WARNING) << "Binary data from " << fromUser << " dropped: no data callback set";
    return;
  }
  std::vector<uint8_t> bytes;
  if (!internal::Base64Decode(base64, &bytes)) {
    RTC_LOG(LS_WARNING) << "Binary data from " << fromUser << " dropped: malformed base64 ("
                        << base64.size() << " chars)";
    return;
  }
  context_.events().postInput([callback = std::move(callback), fromUser, bytes = std::move(bytes)]() {
    (*callback)(fromUser, bytes);
  });
}

void DataMessagingImpl::postUserMessage(const std::string& fromUser, const std::string& text) {
  const SessionPtr session = context_.sessions().sessionFor(kDefaultConnectionId);
  if (!session || !context_.events().hasEventHandler(session)) return;
  context_.events().postEvent(session, [fromUser, text](IEngineEventHandler* handler) {
    handler->onMessageReceived(fromUser, text);
  });
}

// ---- receiving (on "ie_sig") ----

void DataMessagingImpl::onDataChannelMessage(const std::string& peerId,
                                                 const std::string& text) {
  internal::TextFrameRoute route = internal::ClassifyTextFrame(text);
  if (route.ch == internal::kSubChannelBinary) {
    deliverBinaryMessage(peerId, route.m);
  } else if (route.ch == internal::kSubChannelCursor) {
    postUserMessage(peerId, kCursorMessagePrefix + route.m);
  } else if (route.ch == internal::kSubChannelInput) {
    deliverInputEvent(peerId, route.m);
  } else {
    postUserMessage(peerId, route.m);
  }
}

void DataMessagingImpl::onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                                                size_t size) {
  internal::ReceivedBinaryFrame frame = internal::ParseBinaryFrame(data, size);
  switch (frame.kind) {
    case internal::ReceivedBinaryFrame::Kind::kEmpty:
      return;
    case internal::ReceivedBinaryFrame::Kind::kUnknownType:
      RTC_LOG(LS_WARNING) << "DataChannel binary frame from " << peerId << " with unknown type "
                          << static_cast<int>(frame.type) << " dropped (" << size << " bytes)";
      return;
    case internal::ReceivedBinaryFrame::Kind::kUserData:
      break;
  }
  std::shared_ptr<const DataCallback> callback = dataCallback_.load();
  if (!callback) {
    RTC_LOG(LS_WARNING) << "Binary data from " << peerId << " dropped: no data callback set";
    return;
  }
  context_.events().postInput([callback = std::move(callback), peerId, bytes = std::move(frame.payload)]() {
    (*callback)(peerId, bytes);
  });
}

// ---- choosing the peer ----

std::vector<std::shared_ptr<PeerHolder>> DataMessagingImpl::peersOf(
    const SessionPtr& session) const {
  std::vector<std::shared_ptr<PeerHolder>> peers;
  const auto targets = context_.peerTargets();
  if (!session || !targets) return peers;
  // Another connection's peer with the same user id is not this one's: its
  // receiver would hand the message to the wrong connection.
  for (const auto& entry : *targets) {
    auto peer = entry.lock();
    if (peer && peer->connectionId() == session->connectionId()) peers.push_back(std::move(peer));
  }
  return peers;
}

std::shared_ptr<PeerHolder> DataMessagingImpl::dataChannelPeerFor(
    const SessionPtr& session, const std::string& toUser) const {
  if (!session || session->callType() == GROUP) return nullptr;
  const auto peers = peersOf(session);
  if (toUser.empty()) {
    if (peers.size() != 1) return nullptr;
    return peers.front()->isDataChannelOpen() ? peers.front() : nullptr;
  }
  for (const auto& peer : peers) {
    if (peer->peerId() != toUser) continue;
    return peer->isDataChannelOpen() ? peer : nullptr;
  }
  return nullptr;
}

// ---- data-channel sends ----

int32_t DataMessagingImpl::sendOverDataChannel(const std::shared_ptr<PeerHolder>& peer,
                                                   const std::string& ch, const std::string& m) {
  if (!peer) return ERR_NOT_IN_CHANNEL;
  const std::optional<std::string> envelope = internal::BuildEnvelope(ch, m);
  if (!envelope) return ERR_INTERNAL_ERROR;
  return peer->sendDataChannelMessage(*envelope);
}

int32_t DataMessagingImpl::sendBinaryOverDataChannel(const std::shared_ptr<PeerHolder>& peer,
                                                         const uint8_t* data, size_t size) {
  if (!peer) return ERR_NOT_IN_CHANNEL;
  // Written straight into the buffer libwebrtc keeps: one copy per message.
  const std::optional<size_t> frameSize = internal::BinaryFrameSize(data, size);
  if (!frameSize) return ERR_INVALID_ARGUMENT;
  rtc::CopyOnWriteBuffer frame(*frameSize);
  internal::WriteBinaryFrame(data, size, frame.MutableData());
  return peer->sendDataChannelBinary(std::move(frame));
}

int32_t DataMessagingImpl::broadcastOverDataChannels(const SessionPtr& session,
                                                         const uint8_t* data, size_t size) {
  const auto peers = peersOf(session);
  if (peers.empty()) return ERR_NOT_IN_CHANNEL;
  const std::string connectionId = session ? session->connectionId() : kDefaultConnectionId;
  int32_t first = ERR_OK;
  for (const auto& peer : peers) {
    const int32_t rc = peer->isDataChannelOpen()
                           ? sendBinaryOverDataChannel(peer, data, size)
                           : static_cast<int32_t>(ERR_NOT_IN_CHANNEL);
    if (rc == ERR_OK) continue;
    RTC_LOG(LS_WARNING) << "[" << connectionId << "] Broadcast data to "
                        << peer->peerId() << " failed (" << size
                        << " bytes), rc=" << rc;
    if (first == ERR_OK) first = rc;
  }
  return first;
}

int32_t DataMessagingImpl::sendOverSignaling(
    const SessionPtr& session, const std::function<int32_t(SignalingClient&)>& send) {
  // release clears the in-channel flag, then takes the client away under the
  // session's signaling lock; a client seen here lives until the send returns.
  return session->withSignaling([&](SignalingClient* client) -> int32_t {
    if (!session->inChannel() || client == nullptr) return ERR_NOT_IN_CHANNEL;
    return send(*client);
  });
}

// ---- the public sends (on the caller's thread) ----

int32_t DataMessagingImpl::sendMessage(const std::string& message, const std::string& toUser,
                                           const std::string& connectionId) {
  // Larger messages would close the data channel or the signaling socket.
  if (message.size() > kMaxDataChannelMessageBytes) {
    RTC_LOG(LS_WARNING) << "sendMessage rejected: " << message.size() << " bytes exceeds the "
                        << kMaxDataChannelMessageBytes << "-byte limit";
    return ERR_INVALID_ARGUMENT;
  }
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session || !session->inChannel()) return ERR_NOT_IN_CHANNEL;
  const std::string& id = session->connectionId();

  if (const auto peer = dataChannelPeerFor(session, toUser)) {
    const std::string user = OrWhenEmpty(toUser, "peer");
    const int32_t rc = sendOverDataChannel(peer, std::string(internal::kSubChannelUser), message);
    if (rc == ERR_OK) {
      RTC_LOG(LS_INFO) << "[" << id << "] Send message to " << user << " (via DataChannel)";
    } else {
      RTC_LOG(LS_WARNING) << "[" << id << "] Send message to " << user
                          << " failed (via DataChannel), rc=" << rc;
    }
    return rc;
  }

  return sendOverSignaling(session, [&](SignalingClient& signaling) {
    RTC_LOG(LS_INFO) << "[" << id << "] Send message to " << OrWhenEmpty(toUser, "all")
                     << " (via signaling)";
    return signaling.sendMessage(message, toUser, nullptr,
                                 std::string(internal::kSubChannelUser), true);
  });
}

void DataMessagingImpl::sendInputEvent(const std::string& toUser, const std::string& json,
                                           const std::string& connectionId, bool reliable) {
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session || !session->inChannel()) return;
  if (const auto peer = dataChannelPeerFor(session, toUser)) {
    // Not waited for: the caller is the application's UI thread, and its next
    // event (the press after a move) would wait behind the signaling and
    // network threads' round trip.
    peer->postDataChannelMessage(json);
    return;
  }
  // A peer call without an open channel drops the event: stale input is
  // worse than none.
  if (IsPeerCall(session->callType())) return;
  sendOverSignaling(session, [&](SignalingClient& signaling) {
    return signaling.sendMessage(json, toUser, nullptr, std::string(internal::kSubChannelInput),
                                 reliable);
  });
}

int32_t DataMessagingImpl::sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                                             const std::string& connectionId) {
  if (toUser.empty()) return ERR_INVALID_ARGUMENT;
  sendInputEvent(toUser, serializeMouseMove(event), connectionId, kMouseMoveReliable);
  return ERR_OK;
}

int32_t DataMessagingImpl::sendMouseButton(const std::string& toUser,
                                               const MouseButtonEvent& event,
                                               const std::string& connectionId) {
  if (toUser.empty()) return ERR_INVALID_ARGUMENT;
  sendInputEvent(toUser, serializeMouseButton(event), connectionId, kMouseButtonReliable);
  return ERR_OK;
}

int32_t DataMessagingImpl::sendMouseScroll(const std::string& toUser,
                                               const MouseScrollEvent& event,
                                               const std::string& connectionId) {
  if (toUser.empty()) return ERR_INVALID_ARGUMENT;
  sendInputEvent(toUser, serializeMouseScroll(event), connectionId, kMouseScrollReliable);
  return ERR_OK;
}

int32_t DataMessagingImpl::sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                                            const std::string& connectionId) {
  if (toUser.empty()) return ERR_INVALID_ARGUMENT;
  sendInputEvent(toUser, serializeKeyboard(event), connectionId, kKeyboardReliable);
  return ERR_OK;
}

int32_t DataMessagingImpl::sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                                             const std::string& connectionId) {
  if (toUser.empty()) return ERR_INVALID_ARGUMENT;
  const std::optional<std::string> json = serializeClipboard(event);
  if (!json) return ERR_INTERNAL_ERROR;
  sendInputEvent(toUser, *json, connectionId, kClipboardReliable);
  return ERR_OK;
}

int32_t DataMessagingImpl::sendData(const uint8_t* data, size_t size, const std::string& toUser,
                                        bool reliable, const std::string& connectionId) {
  if (data == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
  if (size > internal::kMaxBinaryPayloadBytes) {
    RTC_LOG(LS_WARNING) << "sendData rejected: " << size << " bytes exceeds the "
                        << internal::kMaxBinaryPayloadBytes << "-byte limit";
    return ERR_INVALID_ARGUMENT;
  }
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session || !session->inChannel()) return ERR_NOT_IN_CHANNEL;
  const std::string& id = session->connectionId();

  if (const auto peer = dataChannelPeerFor(session, toUser)) {
    const int32_t rc = sendBinaryOverDataChannel(peer, data, size);
    if (rc != ERR_OK && rc != ERR_SEND_BUFFER_FULL) {
      RTC_LOG(LS_WARNING) << "[" << id << "] Send data to " << OrWhenEmpty(toUser, "peer")
                          << " failed (" << size << " bytes, via DataChannel), rc=" << rc;
    }
    return rc;
  }

  if (IsPeerCall(session->callType())) {
    if (toUser.empty() && peersOf(session).size() > 1) {
      return broadcastOverDataChannels(session, data, size);
    }
    RTC_LOG(LS_WARNING) << "[" << id << "] Send data to " << OrWhenEmpty(toUser, "peer")
                        << " failed (" << size << " bytes): data channel not open";
    return ERR_NOT_IN_CHANNEL;
  }

  return sendOverSignaling(session, [&](SignalingClient& signaling) {
    RTC_LOG(LS_INFO) << "[" << id << "] Send data to " << OrWhenEmpty(toUser, "all") << " ("
                     << size << " bytes, " << (reliable ? "reliable" : "unreliable")
                     << ", via signaling)";
    return signaling.sendMessage(internal::Base64Encode(data, size), toUser, nullptr,
                                 std::string(internal::kSubChannelBinary), reliable);
  });
}

void DataMessagingImpl::sendCursorUpdate(const CursorUpdate& update) {
  const SessionPtr session = context_.media().oneToOneSession();
  if (!session || !session->inChannel()) return;
  const auto peer = dataChannelPeerFor(session, std::string());
  if (!peer) return;
  sendOverDataChannel(peer, std::string(internal::kSubChannelCursor),
                      internal::BuildCursorPayload(update));
}

}  // namespace orvan
