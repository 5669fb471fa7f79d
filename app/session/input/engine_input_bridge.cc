#include "session/input/engine_input_bridge.h"

namespace kestov {

bool ConnectionInputSender::sendMouseMove(const std::string& userId, const orvan::MouseMoveEvent& event) {
  return connection_->sendMouseMoveTo(userId, event.x, event.y, event.width, event.height);
}

bool ConnectionInputSender::sendMouseButton(const std::string& userId, const orvan::MouseButtonEvent& event) {
  return connection_->sendMouseButtonTo(userId, event.button, event.pressed != 0);
}

bool ConnectionInputSender::sendMouseScroll(const std::string& userId, const orvan::MouseScrollEvent& event) {
  return connection_->sendMouseScrollTo(userId, event.deltaX, event.deltaY);
}

bool ConnectionInputSender::sendKeyboard(const std::string& userId, const orvan::KeyboardEvent& event) {
  return connection_->sendKeyboardTo(userId, event.keyCode, event.pressed != 0, event.modifiers);
}

bool ConnectionInputSender::sendText(const std::string& userId, const std::string& utf8) {
  return connection_->sendMessage(std::string(kTypedTextPrefix) + utf8, userId) == 0;
}

std::optional<CaptureGeometry> GeometryOf(const std::optional<orvan::OrvanRTCCaptureGeometryObjc>& geometry) {
  if (!geometry || !geometry->valid) return std::nullopt;
  return CaptureGeometry{static_cast<double>(geometry->screenLeft), static_cast<double>(geometry->screenTop),
                         static_cast<double>(geometry->screenWidth), static_cast<double>(geometry->screenHeight),
                         geometry->encodedWidth, geometry->encodedHeight};
}

bool PlayEngineInputEvent(RemoteInputHandler& handler, const orvan::OrvanRTCInputEventObjc& event) {
  const orvan::MouseMoveEvent move{event.x, event.y, event.refWidth, event.refHeight};
  const orvan::MouseButtonEvent button{static_cast<uint8_t>(event.button < 0 || event.button > 255 ? 0 : event.button),
                                       static_cast<uint8_t>(event.pressed ? 1 : 0)};
  const orvan::MouseScrollEvent scroll{event.deltaX, event.deltaY};
  const orvan::KeyboardEvent key{event.vkCode, static_cast<uint8_t>(event.pressed ? 1 : 0),
                                 static_cast<uint8_t>(event.modifiers & 0xff)};
  return handler.handleInputEvent(event.fromUserId, static_cast<int>(event.type), move, button, scroll, key);
}

std::optional<std::string> TypedTextOf(std::string_view message) {
  if (message.substr(0, kTypedTextPrefix.size()) != kTypedTextPrefix) return std::nullopt;
  return std::string(message.substr(kTypedTextPrefix.size()));
}

}  // namespace kestov
