// Engine exports: messages, binary data, the peer server and input events.
#include <cstddef>
#include <optional>

#include "c_api/engine_call.h"
#include "orvan/input_events.h"
#include "orvan/orvan_c.h"

using namespace orvan;
using namespace orvan::capi;

// The engine's input records are handed to C callers as the C records.
static_assert(sizeof(MouseMoveEvent) == sizeof(OrvanMouseMoveEvent) &&
              offsetof(MouseMoveEvent, height) == offsetof(OrvanMouseMoveEvent, ref_height));
static_assert(sizeof(MouseButtonEvent) == sizeof(OrvanMouseButtonEvent) &&
              offsetof(MouseButtonEvent, pressed) == offsetof(OrvanMouseButtonEvent, pressed));
static_assert(sizeof(MouseScrollEvent) == sizeof(OrvanMouseScrollEvent) &&
              offsetof(MouseScrollEvent, deltaY) == offsetof(OrvanMouseScrollEvent, delta_y));
static_assert(sizeof(KeyboardEvent) == sizeof(OrvanKeyboardEvent) &&
              offsetof(KeyboardEvent, modifiers) == offsetof(OrvanKeyboardEvent, modifiers));

namespace {

// Every input send: argument checks before the handle is touched, the text
// made, then handed to the engine with its type's reliability.
int SendInput(OrvanEngineHandle engine, const char* connectionId, const char* toUser, const void* record,
              bool reliable, const std::function<std::optional<std::string>()>& serialize) {
  if (engine == nullptr || toUser == nullptr || record == nullptr) return kBadArgument;
  std::optional<std::string> json;
  try {
    json = serialize();
  } catch (...) {
  }
  if (!json) return kCaughtException;
  return EngineCall(engine, "SendInputEventImpl", [&](InteractiveEngineSession& s) {
    s.engine().sendInputEvent(toUser, *json, Text(connectionId), reliable);
    return 0;
  });
}

MouseMoveEvent ToEngine(const OrvanMouseMoveEvent& e) { return {e.x, e.y, e.ref_width, e.ref_height}; }
MouseButtonEvent ToEngine(const OrvanMouseButtonEvent& e) { return {e.button, e.pressed}; }
MouseScrollEvent ToEngine(const OrvanMouseScrollEvent& e) { return {e.delta_x, e.delta_y}; }
KeyboardEvent ToEngine(const OrvanKeyboardEvent& e) { return {e.key_code, e.pressed, e.modifiers}; }

}  // namespace

extern "C" {

int orvan_engine_send_message(OrvanEngineHandle engine, const char* message, const char* to_user) {
  return orvan_engine_send_message_ex(engine, nullptr, message, to_user);
}

int orvan_engine_send_message_ex(OrvanEngineHandle engine, const char* connection_id, const char* message,
                                 const char* to_user) {
  return EngineCall(engine, "orvan_engine_send_message_ex", [&](InteractiveEngineSession& s) {
    if (message == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().sendMessage(message, Text(to_user), Text(connection_id)));
  });
}

int orvan_engine_send_data(OrvanEngineHandle engine, const uint8_t* data, int length, const char* to_user,
                           bool reliable) {
  return orvan_engine_send_data_ex(engine, nullptr, data, length, to_user, reliable);
}

int orvan_engine_send_data_ex(OrvanEngineHandle engine, const char* connection_id, const uint8_t* data,
                              int length, const char* to_user, bool reliable) {
  return EngineCall(engine, "SendDataImpl", [&](InteractiveEngineSession& s) {
    if (data == nullptr || length <= 0) return kBadArgument;
    return static_cast<int>(s.engine().sendData(data, static_cast<size_t>(length), Text(to_user), reliable,
                                                Text(connection_id)));
  });
}

int orvan_engine_configure_peer_server(OrvanEngineHandle engine, const char* device_id) {
  return EngineCall(engine, "orvan_engine_configure_peer_server", [&](InteractiveEngineSession& s) {
    if (device_id == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().configurePeerServer(device_id));
  });
}

int orvan_engine_connect_peer_server(OrvanEngineHandle engine, const char* server_url, const char* device_name,
                                     const char* api_key) {
  return EngineCall(engine, "orvan_engine_connect_peer_server", [&](InteractiveEngineSession& s) {
    if (server_url == nullptr || device_name == nullptr || api_key == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().connectPeerServer(server_url, device_name, api_key));
  });
}

int orvan_engine_disconnect_peer_server(OrvanEngineHandle engine) {
  return EngineCall(engine, "orvan_engine_disconnect_peer_server",
                    [&](InteractiveEngineSession& s) { return static_cast<int>(s.engine().disconnectPeerServer()); });
}

int orvan_engine_call_peer(OrvanEngineHandle engine, int peer_id) {
  return EngineCall(engine, "orvan_engine_call_peer",
                    [&](InteractiveEngineSession& s) { return static_cast<int>(s.engine().callPeer(peer_id, {})); });
}

int orvan_engine_answer_peer_call(OrvanEngineHandle engine, int peer_id, int accept) {
  return EngineCall(engine, "orvan_engine_answer_peer_call", [&](InteractiveEngineSession& s) {
    if (peer_id < 0) return kBadArgument;
    return static_cast<int>(s.engine().answerPeerCall(peer_id, accept != 0));
  });
}

int orvan_engine_hangup_peer(OrvanEngineHandle engine) {
  return EngineCall(engine, "orvan_engine_hangup_peer",
                    [&](InteractiveEngineSession& s) { return static_cast<int>(s.engine().hangupPeer()); });
}

int orvan_engine_send_mouse_move(OrvanEngineHandle engine, const char* to_user, const OrvanMouseMoveEvent* event) {
  return orvan_engine_send_mouse_move_ex(engine, nullptr, to_user, event);
}

int orvan_engine_send_mouse_move_ex(OrvanEngineHandle engine, const char* connection_id, const char* to_user,
                                    const OrvanMouseMoveEvent* event) {
  return SendInput(engine, connection_id, to_user, event, false,
                   [&] { return std::optional(serializeMouseMove(ToEngine(*event))); });
}

int orvan_engine_send_mouse_button(OrvanEngineHandle engine, const char* to_user,
                                   const OrvanMouseButtonEvent* event) {
  return orvan_engine_send_mouse_button_ex(engine, nullptr, to_user, event);
}

int orvan_engine_send_mouse_button_ex(OrvanEngineHandle engine, const char* connection_id, const char* to_user,
                                      const OrvanMouseButtonEvent* event) {
  return SendInput(engine, connection_id, to_user, event, true,
                   [&] { return std::optional(serializeMouseButton(ToEngine(*event))); });
}

int orvan_engine_send_mouse_scroll(OrvanEngineHandle engine, const char* to_user,
                                   const OrvanMouseScrollEvent* event) {
  return orvan_engine_send_mouse_scroll_ex(engine, nullptr, to_user, event);
}

int orvan_engine_send_mouse_scroll_ex(OrvanEngineHandle engine, const char* connection_id, const char* to_user,
                                      const OrvanMouseScrollEvent* event) {
  return SendInput(engine, connection_id, to_user, event, false,
                   [&] { return std::optional(serializeMouseScroll(ToEngine(*event))); });
}

int orvan_engine_send_keyboard(OrvanEngineHandle engine, const char* to_user, const OrvanKeyboardEvent* event) {
  return orvan_engine_send_keyboard_ex(engine, nullptr, to_user, event);
}

int orvan_engine_send_keyboard_ex(OrvanEngineHandle engine, const char* connection_id, const char* to_user,
                                  const OrvanKeyboardEvent* event) {
  return SendInput(engine, connection_id, to_user, event, true,
                   [&] { return std::optional(serializeKeyboard(ToEngine(*event))); });
}

int orvan_engine_send_clipboard(OrvanEngineHandle engine, const char* to_user, const char* text) {
  return orvan_engine_send_clipboard_ex(engine, nullptr, to_user, text);
}

int orvan_engine_send_clipboard_ex(OrvanEngineHandle engine, const char* connection_id, const char* to_user,
                                   const char* text) {
  return SendInput(engine, connection_id, to_user, text, true,
                   [&] { return serializeClipboard(ClipboardEvent{text}); });
}

}  // extern "C"
