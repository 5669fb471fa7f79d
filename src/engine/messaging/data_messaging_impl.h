// Data-channel messaging of the interactive engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/atomic_shared_ptr.h"
#include "engine/core/engine_context.h"
#include "engine/messaging/data_messaging.h"

namespace orvan {

class PeerHolder;
class SignalingClient;

// Owns the input and data callbacks (lock-free records). The peers it sends
// to come from the engine's lock-free record of peer holders; the signaling
// fallbacks use a session's client under that session's signaling lock. See
// IDataMessaging for the thread contract.
class DataMessagingImpl final : public IDataMessaging {
 public:
  using SessionPtr = IEngineContext::SessionPtr;

  explicit DataMessagingImpl(IEngineContext& context);
  DataMessagingImpl(const DataMessagingImpl&) = delete;
  DataMessagingImpl& operator=(const DataMessagingImpl&) = delete;

  void setInputEventCallback(InputEventCallback callback) override;
  void setMemberArrivalCallback(MemberArrivalCallback callback) override;
  void setDataCallback(DataCallback callback) override;
  bool hasInputEventCallback() const override;

  int32_t sendMessage(const std::string& message, const std::string& toUser,
                      const std::string& connectionId) override;
  void sendInputEvent(const std::string& toUser, const std::string& json,
                      const std::string& connectionId, bool reliable) override;
  int32_t sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                        const std::string& connectionId) override;
  int32_t sendMouseButton(const std::string& toUser, const MouseButtonEvent& event,
                          const std::string& connectionId) override;
  int32_t sendMouseScroll(const std::string& toUser, const MouseScrollEvent& event,
                          const std::string& connectionId) override;
  int32_t sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                       const std::string& connectionId) override;
  int32_t sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                        const std::string& connectionId) override;
  int32_t sendData(const uint8_t* data, size_t size, const std::string& toUser, bool reliable,
                   const std::string& connectionId) override;
  void sendCursorUpdate(const CursorUpdate& update) override;

  void deliverInputEvent(const std::string& fromUser, const std::string& json) override;
  void deliverMemberArrival(const std::string& userId) override;
  void deliverBinaryMessage(const std::string& fromUser, const std::string& base64) override;
  void postUserMessage(const std::string& fromUser, const std::string& text) override;

  void onDataChannelMessage(const std::string& peerId, const std::string& text) override;
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                           size_t size) override;

 private:
  int32_t sendOverDataChannel(const std::shared_ptr<PeerHolder>& peer, const std::string& ch,
                              const std::string& m);
  int32_t sendBinaryOverDataChannel(const std::shared_ptr<PeerHolder>& peer, const uint8_t* data,
                                    size_t size);
  int32_t broadcastOverDataChannels(const SessionPtr& session, const uint8_t* data, size_t size);
  // Runs `send` with the session's signaling client while the session is in
  // a channel; ERR_NOT_IN_CHANNEL otherwise.
  int32_t sendOverSignaling(const SessionPtr& session,
                            const std::function<int32_t(SignalingClient&)>& send);
  // The published peers whose holders were made for `session`.
  std::vector<std::shared_ptr<PeerHolder>> peersOf(const SessionPtr& session) const;
  // The session's peer whose data channel carries a send to `toUser` (empty:
  // its only peer); null in GROUP calls, for a closed channel or several peers.
  std::shared_ptr<PeerHolder> dataChannelPeerFor(const SessionPtr& session,
                                                 const std::string& toUser) const;

  IEngineContext& context_;
  // Null when cleared.
  internal::AtomicSharedPtr<const InputEventCallback> inputEventCallback_;
  internal::AtomicSharedPtr<const MemberArrivalCallback> memberArrivalCallback_;
  internal::AtomicSharedPtr<const DataCallback> dataCallback_;
};

}  // namespace orvan
