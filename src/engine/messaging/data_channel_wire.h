// The wire format of the peer data channels: text envelopes, bare input
// frames, type-1 binary frames and the cursor payload; base64 is wire's. Pure
// functions, free-threaded; nothing here logs (message bodies stay private).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvan/cursor_update.h"
#include "wire/base64.h"

namespace orvan {

// True when `j` is a bare input event the strict input parser accepts and that
// holds every member of its type: 1 "x" "y" "w" "h"; 2 "b" "a"; 3 "dx" "dy";
// 4 "k" "a" "m"; 5 "text".
bool looksLikeInputEvent(const nlohmann::json& j);

namespace internal {

inline constexpr std::string_view kSubChannelUser = "user";
inline constexpr std::string_view kSubChannelCursor = "cursor";
inline constexpr std::string_view kSubChannelInput = "input";
inline constexpr std::string_view kSubChannelBinary = "bin";

inline constexpr uint8_t kBinaryFrameUserData = 1;
inline constexpr size_t kMaxBinaryPayloadBytes = 65536;

// Binary user data and cursor images travel as standard padded base64, decoded
// strictly (wire::Base64Form::kStandardPadded, the default).
using wire::Base64Decode;
using wire::Base64Encode;

// {"ch":ch,"m":m} compact. No value when either text is not valid UTF-8.
std::optional<std::string> BuildEnvelope(std::string_view ch, std::string_view m);

// Where a received text frame goes: `ch` is the sub-channel, `m` what is
// delivered (the whole text unless it was an envelope). Text that holds a NUL
// byte or repeats a key is not read as JSON: it goes to "user" whole.
struct TextFrameRoute {
  std::string ch;
  std::string m;
};
TextFrameRoute ClassifyTextFrame(std::string_view text);

// A binary frame: byte 1 followed by the payload (0 to 65,536 bytes),
// written in place so that a sender can fill the buffer it hands on.
// BinaryFrameSize has no value for a larger payload, or for null data with a
// non-zero size; WriteBinaryFrame then fills exactly that many bytes at `out`.
std::optional<size_t> BinaryFrameSize(const uint8_t* data, size_t size);
void WriteBinaryFrame(const uint8_t* data, size_t size, uint8_t* out);

struct ReceivedBinaryFrame {
  enum class Kind { kEmpty, kUnknownType, kUserData };
  Kind kind = Kind::kEmpty;
  uint8_t type = 0;              // byte 0, when there is one
  std::vector<uint8_t> payload;  // kUserData only
};
ReceivedBinaryFrame ParseBinaryFrame(const uint8_t* data, size_t size);

// "x|y|visible|id", followed by "|width|height|hotspotX|hotspotY|base64" when
// the update carries a shape image (kind 1, image not empty).
std::string BuildCursorPayload(const CursorUpdate& update);

}  // namespace internal
}  // namespace orvan
