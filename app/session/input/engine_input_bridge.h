// Where the session's remote input meets the SDK's class interface: the
// controller sends through its engine connection, the host plays the
// engine's input events and maps them with the engine's capture geometry.
// Threads: the main thread (like the engine's classes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvan/orvan_rtc_connection.h"
#include "orvan/orvan_rtc_values.h"
#include "session/input/remote_input_handler.h"
#include "session/input/remote_input_sender.h"

namespace kestov {

// Text the controller types that no key code carries travels as a control
// message with this prefix and the UTF-8 text after it. Like clipboard
// text, it never goes to a log.
inline constexpr std::string_view kTypedTextPrefix = "kbd:text=";

class ConnectionInputSender : public IRemoteInputSender {
 public:
  // `connection` outlives the sender (the engine's default connection).
  explicit ConnectionInputSender(orvan::OrvanRTCConnection* connection) : connection_(connection) {}
  bool sendMouseMove(const std::string& userId, const orvan::MouseMoveEvent& event) override;
  bool sendMouseButton(const std::string& userId, const orvan::MouseButtonEvent& event) override;
  bool sendMouseScroll(const std::string& userId, const orvan::MouseScrollEvent& event) override;
  bool sendKeyboard(const std::string& userId, const orvan::KeyboardEvent& event) override;
  bool sendText(const std::string& userId, const std::string& utf8) override;

 private:
  orvan::OrvanRTCConnection* connection_;
};

// The capture geometry RemoteInputHandler maps positions with; nothing when
// the engine has none.
std::optional<CaptureGeometry> GeometryOf(const std::optional<orvan::OrvanRTCCaptureGeometryObjc>& geometry);

// Host: plays one engine input event (types 1-4) from its sender; false
// when it was not played (another sender, disabled, clipboard type).
bool PlayEngineInputEvent(RemoteInputHandler& handler, const orvan::OrvanRTCInputEventObjc& event);

// Host: the text of a "kbd:text=" message, nothing for any other message.
std::optional<std::string> TypedTextOf(std::string_view message);

}  // namespace kestov
