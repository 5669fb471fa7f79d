#include "engine/messaging/data_channel_wire.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "engine/messaging/input_events_json.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr const char* kEnvelopeChannel = "ch";
constexpr const char* kEnvelopeMessage = "m";
constexpr char kCursorFieldSeparator = '|';
constexpr uint8_t kCursorKindWithImage = 1;

// Members each input type must carry to be recognised without an envelope.
bool HasRequiredInputMembers(const json& j, int type) {
  const auto has = [&j](std::initializer_list<const char*> members) {
    for (const char* member : members) {
      if (!j.contains(member)) return false;
    }
    return true;
  };
  switch (type) {
    case kInputEventMouseMove:
      return has({"x", "y", "w", "h"});
    case kInputEventMouseButton:
      return has({"b", "a"});
    case kInputEventMouseScroll:
      return has({"dx", "dy"});
    case kInputEventKeyboard:
      return has({"k", "a", "m"});
    case kInputEventClipboard:
      return has({"text"});
    default:
      return false;
  }
}

}  // namespace

bool looksLikeInputEvent(const json& j) {
  MouseMoveEvent move;
  MouseButtonEvent button;
  MouseScrollEvent scroll;
  KeyboardEvent key;
  ClipboardEvent clipboard;
  const int type = internal::ParseInputEventJson(j, move, button, scroll, key, clipboard);
  return type != kInputEventNone && HasRequiredInputMembers(j, type);
}

namespace internal {

std::optional<std::string> BuildEnvelope(std::string_view ch, std::string_view m) {
  const json envelope = {{kEnvelopeChannel, std::string(ch)},
                         {kEnvelopeMessage, std::string(m)}};
  try {
    return envelope.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

TextFrameRoute ClassifyTextFrame(std::string_view text) {
  TextFrameRoute route{std::string(kSubChannelUser), std::string(text)};
  const json value = ParseStrictJson(text);
  if (value.is_discarded()) return route;

  if (value.is_object()) {
    const auto ch = value.find(kEnvelopeChannel);
    if (ch != value.end() && ch->is_string()) {
      const auto m = value.find(kEnvelopeMessage);
      if (m == value.end()) {
        route.ch = ch->get<std::string>();
        route.m.clear();
      } else if (m->is_string()) {
        route.ch = ch->get<std::string>();
        route.m = m->get<std::string>();
      }
      return route;
    }
  }
  if (looksLikeInputEvent(value)) route.ch = kSubChannelInput;
  return route;
}

std::optional<size_t> BinaryFrameSize(const uint8_t* data, size_t size) {
  if (size > kMaxBinaryPayloadBytes || (data == nullptr && size != 0)) return std::nullopt;
  return size + 1;
}

void WriteBinaryFrame(const uint8_t* data, size_t size, uint8_t* out) {
  out[0] = kBinaryFrameUserData;
  if (size != 0) std::memcpy(out + 1, data, size);
}

ReceivedBinaryFrame ParseBinaryFrame(const uint8_t* data, size_t size) {
  ReceivedBinaryFrame frame;
  if (data == nullptr || size == 0) return frame;
  frame.type = data[0];
  if (frame.type != kBinaryFrameUserData) {
    frame.kind = ReceivedBinaryFrame::Kind::kUnknownType;
    return frame;
  }
  frame.kind = ReceivedBinaryFrame::Kind::kUserData;
  frame.payload.assign(data + 1, data + size);
  return frame;
}

std::string BuildCursorPayload(const CursorUpdate& update) {
  std::string payload;
  const auto field = [&payload](const auto& value, bool first = false) {
    if (!first) payload.push_back(kCursorFieldSeparator);
    payload += value;
  };
  field(std::to_string(update.x), /*first=*/true);
  field(std::to_string(update.y));
  field(update.visible ? "1" : "0");
  field(std::to_string(update.cursorId));
  if (update.kind == kCursorKindWithImage && !update.image.empty()) {
    field(std::to_string(update.width));
    field(std::to_string(update.height));
    field(std::to_string(update.hotspotX));
    field(std::to_string(update.hotspotY));
    field(Base64Encode(update.image.data(), update.image.size()));
  }
  return payload;
}

}  // namespace internal
}  // namespace orvan
