// The cursor families of the control protocol: the host's cursor shape
// ("cursor:0|0|<visible>|<id>[|w|h|hx|hy|<base64 BGRA>]") and position
// ("cpos:x,y,w,h" in encoded pixels). Building, reading with the limits a
// peer's text must keep, hashing and fitting a shape into one message.
// Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

// Neither side handles a cursor image larger than this on a side.
inline constexpr int kMaxCursorSide = 256;
// The longest cursor message the host sends: it must fit one data-channel
// message of a peer that announces no larger size (64 KiB), with room left.
inline constexpr size_t kMaxCursorMessageBytes = 60000;

// One cursor picture: width x height pixels of B, G, R, A bytes (alpha not
// premultiplied), rows top to bottom; the hotspot in its pixels.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspotX = 0;
  int hotspotY = 0;
  std::vector<uint8_t> bgra;
  bool operator==(const CursorImage&) const = default;
};

// What one "cursor:" text says.
struct CursorMessage {
  bool visible = false;
  // The shape, when the text carries one that reads well.
  std::optional<uint32_t> shapeId;
  std::optional<CursorImage> image;
  // The text carries shape fields that do not read (bad id, size, hotspot or
  // pixels): only the visibility counts.
  bool shapeRejected = false;
};

struct CursorPosition {
  int x = 0;
  int y = 0;
  int width = 0;   // encoded width
  int height = 0;  // encoded height
  bool operator==(const CursorPosition&) const = default;
};

// "cursor:0|0|<1 or 0>|<id>"
std::string CursorVisibilityMessage(bool visible, uint32_t shapeId);
// "cursor:0|0|<1 or 0>|<id>|w|h|hx|hy|<base64>"; the image must be well formed.
std::string CursorShapeMessage(bool visible, uint32_t shapeId, const CursorImage& image);
// "cpos:x,y,w,h"
std::string CursorPositionMessage(const CursorPosition& position);

// The text after "cursor:". Nothing when it has fewer than four fields.
// A shape is read only with a decimal id, a size of 1 to kMaxCursorSide on
// each side, a hotspot inside the picture and padded standard base64 that
// holds at least width x height x 4 bytes (the first of them are the pixels).
std::optional<CursorMessage> ParseCursorMessage(std::string_view rest);
// The text after "cpos:": four decimals, the position inside a picture of
// 1 to 65535 pixels on a side; nothing otherwise.
std::optional<CursorPosition> ParseCursorPositionMessage(std::string_view rest);

// Whether the image's size, hotspot and pixel count agree and keep the limits.
bool IsWellFormedCursor(const CursorImage& image);

// FNV-1a steps (64-bit prime, the session's own seed) over the pixel bytes,
// then XOR with hotspotX * 131 + hotspotY:
// the same picture with another hotspot is another shape.
uint64_t CursorShapeHash(const CursorImage& image);

// Premultiplied alpha to straight: colour bytes of pixels with alpha 1 to 254
// become min(255, byte * 255 / alpha); alpha 0 and 255 stay.
void UnpremultiplyBgra(std::vector<uint8_t>* bgra);

// The image as sent: unchanged when its message fits `maxMessageBytes`, else
// shrunk by the smallest whole factor that makes it fit (each new pixel the
// alpha-weighted mean of its block; the hotspot scaled with it).
CursorImage FitCursorToMessage(const CursorImage& image, size_t maxMessageBytes = kMaxCursorMessageBytes);

}  // namespace kestov
