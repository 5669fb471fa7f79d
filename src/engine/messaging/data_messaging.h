// User text, input events, cursor updates and binary user data between users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvan/cursor_update.h"
#include "orvan/input_events.h"
#include "orvan/interactive_engine.h"

namespace orvan {

// Sends over the peers' data channels, with the signaling fallbacks, and the
// delivery of everything received to the application. Message bodies are
// never logged: only their sender, sub-channel and length.
//
// Threads: the sends run on the caller's thread; the receipts come on
// "ie_sig"; the deliveries are free-threaded and hand input and data to
// "engine_input", user text to "engine_cb".
class IDataMessaging {
 public:
  virtual ~IDataMessaging() = default;

  // Called on "engine_input" with the sender's user id. Replace the held
  // callback; an empty callable clears it. A delivery already queued keeps
  // the callable it captured.
  virtual void setInputEventCallback(InputEventCallback callback) = 0;
  // Called on "engine_input", in order with the input events.
  virtual void setMemberArrivalCallback(MemberArrivalCallback callback) = 0;
  virtual void setDataCallback(DataCallback callback) = 0;
  virtual bool hasInputEventCallback() const = 0;

  // ---- sends ----
  // User text; over the data channel when one reaches `toUser`, else signaling.
  virtual int32_t sendMessage(const std::string& message, const std::string& toUser,
                              const std::string& connectionId) = 0;
  // Sends one input-event JSON as a bare input frame; `reliable` matters only
  // on the signaling path of GROUP calls.
  virtual void sendInputEvent(const std::string& toUser, const std::string& json,
                              const std::string& connectionId, bool reliable) = 0;
  // Serialise one record and send it with its type's reliability (moves and
  // wheel unreliable; buttons, keys and clipboard reliable). 1 for an empty
  // recipient, 900 for clipboard text that is not UTF-8, else 0 once handed
  // to sendInputEvent.
  virtual int32_t sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                                const std::string& connectionId) = 0;
  virtual int32_t sendMouseButton(const std::string& toUser, const MouseButtonEvent& event,
                                  const std::string& connectionId) = 0;
  virtual int32_t sendMouseScroll(const std::string& toUser, const MouseScrollEvent& event,
                                  const std::string& connectionId) = 0;
  virtual int32_t sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                               const std::string& connectionId) = 0;
  virtual int32_t sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                                const std::string& connectionId) = 0;
  // Binary user data of 1 to 65,536 bytes; `toUser` empty means every peer.
  virtual int32_t sendData(const uint8_t* data, size_t size, const std::string& toUser,
                           bool reliable, const std::string& connectionId) = 0;
  // To the single peer of the current peer call; no signaling fallback.
  virtual void sendCursorUpdate(const CursorUpdate& update) = 0;

  // ---- deliveries, shared by the data channels and the signaling MESSAGE
  // path. Input events go to the input callback (warning when none is set);
  // base64 binary is decoded strictly and handed to the data callback like a
  // binary frame; user text becomes onMessageReceived on the default
  // connection's handler ----
  virtual void deliverInputEvent(const std::string& fromUser, const std::string& json) = 0;
  // A connection of `userId` joined ("engine_ctrl", where its signaling is
  // read, before any of its messages or its peer connection): queued for the
  // arrival callback ahead of that connection's input.
  virtual void deliverMemberArrival(const std::string& userId) = 0;
  virtual void deliverBinaryMessage(const std::string& fromUser, const std::string& base64) = 0;
  virtual void postUserMessage(const std::string& fromUser, const std::string& text) = 0;

  // ---- what a peer's data channel received ("ie_sig") ----
  virtual void onDataChannelMessage(const std::string& peerId, const std::string& text) = 0;
  virtual void onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                                   size_t size) = 0;
};

}  // namespace orvan
