// Remote-control input events and their JSON text on the "input" sub-channel.
#ifndef ORVAN_INPUT_EVENTS_H_
#define ORVAN_INPUT_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan {

// Event types carried in the member "t"; 0 means "no input event".
inline constexpr int kInputEventNone = 0;
inline constexpr int kInputEventMouseMove = 1;
inline constexpr int kInputEventMouseButton = 2;
inline constexpr int kInputEventMouseScroll = 3;
inline constexpr int kInputEventKeyboard = 4;
inline constexpr int kInputEventClipboard = 5;

// Field widths and order match the C records of the engine family.
struct MouseMoveEvent {
  int16_t x = 0;
  int16_t y = 0;
  int16_t width = 0;   // reference width the position refers to
  int16_t height = 0;  // reference height the position refers to

  bool operator==(const MouseMoveEvent&) const = default;
};

struct MouseButtonEvent {
  uint8_t button = 0;
  uint8_t pressed = 0;  // 0 or 1

  bool operator==(const MouseButtonEvent&) const = default;
};

struct MouseScrollEvent {
  int16_t deltaX = 0;
  int16_t deltaY = 0;

  bool operator==(const MouseScrollEvent&) const = default;
};

struct KeyboardEvent {
  uint16_t keyCode = 0;  // Windows virtual-key numbering
  uint8_t pressed = 0;   // 0 or 1
  uint8_t modifiers = 0;

  bool operator==(const KeyboardEvent&) const = default;
};

struct ClipboardEvent {
  std::string text;  // UTF-8

  bool operator==(const ClipboardEvent&) const = default;
};

// Compact JSON objects with keys in ascending byte order, e.g.
// {"h":1080,"t":1,"w":1920,"x":100,"y":200}. A non-zero `pressed` is written
// as 1. Free-threaded.
std::string serializeMouseMove(const MouseMoveEvent& event);
std::string serializeMouseButton(const MouseButtonEvent& event);
std::string serializeMouseScroll(const MouseScrollEvent& event);
std::string serializeKeyboard(const KeyboardEvent& event);
// Non-ASCII text is kept as UTF-8; control characters, '"' and '\' are
// escaped. Text that is not valid UTF-8 gives no value (the send must fail).
std::optional<std::string> serializeClipboard(const ClipboardEvent& event);

// Parses one received input-event text and fills the record of its type;
// returns that type (1..5). Strict: the text must be a JSON object whose "t"
// is an integer 1..5, and every member of that type that is present must be a
// JSON integer within its field's range ("a" 0 or 1, "text" a string);
// absent members read as 0 (empty text); arrays and objects nest at most 64
// levels. Anything else returns 0 and leaves every record untouched.
// Free-threaded.
int parseInputEvent(std::string_view text, MouseMoveEvent& move, MouseButtonEvent& button,
                    MouseScrollEvent& scroll, KeyboardEvent& key, ClipboardEvent& clipboard);

}  // namespace orvan

#endif  // ORVAN_INPUT_EVENTS_H_
