#include "orvan/input_events.h"

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/messaging/input_events_json.h"
#include "wire/json_limits.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr const char* kKeyType = "t";
constexpr const char* kKeyX = "x";
constexpr const char* kKeyY = "y";
constexpr const char* kKeyWidth = "w";
constexpr const char* kKeyHeight = "h";
constexpr const char* kKeyButton = "b";
constexpr const char* kKeyPressed = "a";
constexpr const char* kKeyDeltaX = "dx";
constexpr const char* kKeyDeltaY = "dy";
constexpr const char* kKeyKeyCode = "k";
constexpr const char* kKeyModifiers = "m";
constexpr const char* kKeyText = "text";

// Leaves `out` alone when the key is absent. A present value must be a JSON
// integer (not a float or a bool) that fits T: nothing is truncated.
template <typename T>
bool ReadInteger(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(value);
    return true;
  }
  const int64_t value = it->get<int64_t>();
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

bool ReadPressed(const json& object, uint8_t& out) {
  uint8_t value = 0;
  if (!ReadInteger(object, kKeyPressed, value) || value > 1) return false;
  out = value;
  return true;
}

bool ReadText(const json& object, std::string& out) {
  const auto it = object.find(kKeyText);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string Dump(const json& object) {
  // Compact, keys in ascending byte order (the object is a sorted map), UTF-8
  // kept as is; throws type_error on invalid UTF-8.
  return object.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::string serializeMouseMove(const MouseMoveEvent& event) {
  return Dump({{kKeyType, kInputEventMouseMove},
               {kKeyX, event.x},
               {kKeyY, event.y},
               {kKeyWidth, event.width},
               {kKeyHeight, event.height}});
}

std::string serializeMouseButton(const MouseButtonEvent& event) {
  return Dump({{kKeyType, kInputEventMouseButton},
               {kKeyButton, event.button},
               {kKeyPressed, event.pressed != 0 ? 1 : 0}});
}

std::string serializeMouseScroll(const MouseScrollEvent& event) {
  return Dump({{kKeyType, kInputEventMouseScroll},
               {kKeyDeltaX, event.deltaX},
               {kKeyDeltaY, event.deltaY}});
}

std::string serializeKeyboard(const KeyboardEvent& event) {
  return Dump({{kKeyType, kInputEventKeyboard},
               {kKeyKeyCode, event.keyCode},
               {kKeyPressed, event.pressed != 0 ? 1 : 0},
               {kKeyModifiers, event.modifiers}});
}

std::optional<std::string> serializeClipboard(const ClipboardEvent& event) {
  try {
    return Dump({{kKeyType, kInputEventClipboard}, {kKeyText, event.text}});
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

int parseInputEvent(std::string_view text, MouseMoveEvent& move, MouseButtonEvent& button,
                    MouseScrollEvent& scroll, KeyboardEvent& key, ClipboardEvent& clipboard) {
  const json value = internal::ParseStrictJson(text);
  if (value.is_discarded()) return kInputEventNone;
  return internal::ParseInputEventJson(value, move, button, scroll, key, clipboard);
}

namespace internal {

json ParseStrictJson(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || wire::JsonNestedDeeperThan(text)) {
    return json(json::value_t::discarded);
  }
  // Keys seen so far in each object being read, innermost last.
  std::vector<std::set<std::string>> openObjects;
  bool repeatedKey = false;
  const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        openObjects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        openObjects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!openObjects.back().insert(parsed.get_ref<const std::string&>()).second) {
          repeatedKey = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (repeatedKey) return json(json::value_t::discarded);
  return value;
}

int ParseInputEventJson(const json& value, MouseMoveEvent& move, MouseButtonEvent& button,
                        MouseScrollEvent& scroll, KeyboardEvent& key, ClipboardEvent& clipboard) {
  if (!value.is_object()) return kInputEventNone;
  const auto type = value.find(kKeyType);
  if (type == value.end() || !type->is_number_integer()) return kInputEventNone;
  // Read at full width so that 257 is not taken for 1.
  int64_t t = kInputEventNone;
  if (!type->is_number_unsigned()) {
    t = type->get<int64_t>();
  } else if (type->get<uint64_t>() <= kInputEventClipboard) {
    t = static_cast<int64_t>(type->get<uint64_t>());
  }
  switch (t) {
    case kInputEventMouseMove: {
      MouseMoveEvent parsed;
      if (!ReadInteger(value, kKeyX, parsed.x) || !ReadInteger(value, kKeyY, parsed.y) ||
          !ReadInteger(value, kKeyWidth, parsed.width) ||
          !ReadInteger(value, kKeyHeight, parsed.height)) {
        return kInputEventNone;
      }
      move = parsed;
      return kInputEventMouseMove;
    }
    case kInputEventMouseButton: {
      MouseButtonEvent parsed;
      if (!ReadInteger(value, kKeyButton, parsed.button) || !ReadPressed(value, parsed.pressed)) {
        return kInputEventNone;
      }
      button = parsed;
      return kInputEventMouseButton;
    }
    case kInputEventMouseScroll: {
      MouseScrollEvent parsed;
      if (!ReadInteger(value, kKeyDeltaX, parsed.deltaX) ||
          !ReadInteger(value, kKeyDeltaY, parsed.deltaY)) {
        return kInputEventNone;
      }
      scroll = parsed;
      return kInputEventMouseScroll;
    }
    case kInputEventKeyboard: {
      KeyboardEvent parsed;
      if (!ReadInteger(value, kKeyKeyCode, parsed.keyCode) ||
          !ReadPressed(value, parsed.pressed) ||
          !ReadInteger(value, kKeyModifiers, parsed.modifiers)) {
        return kInputEventNone;
      }
      key = parsed;
      return kInputEventKeyboard;
    }
    case kInputEventClipboard: {
      ClipboardEvent parsed;
      if (!ReadText(value, parsed.text)) return kInputEventNone;
      clipboard = std::move(parsed);
      return kInputEventClipboard;
    }
    default:
      return kInputEventNone;
  }
}

}  // namespace internal
}  // namespace orvan
