#include "session/cursor/cursor_messages.h"

#include <algorithm>
#include <charconv>

#include "session/protocol/control_message.h"
#include "wire/base64.h"

namespace kestov {
namespace {

constexpr uint64_t kHashSeed = 1469598103934665603ull;
constexpr uint64_t kHashPrime = 1099511628211ull;
constexpr int kHotspotXWeight = 131;
constexpr int kMaxEncodedSide = 65535;
constexpr size_t kShapeFields = 9;
// Base64 of the largest picture: nothing longer is decoded.
constexpr size_t kMaxPixelTextBytes =
    (static_cast<size_t>(kMaxCursorSide) * kMaxCursorSide * 4 + 2) / 3 * 4;
// "cursor:0|0|1|4294967295|256|256|255|255|": what precedes the pixels at most.
constexpr size_t kShapeHeaderBytes = 48;

size_t PixelBytes(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

// A decimal of digits only (an optional '-' for signed types), whole field.
template <typename T>
std::optional<T> ReadDecimal(std::string_view field) {
  if (field.empty() || field.size() > 11 || field.front() == '+') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<CursorImage> ReadShape(const std::vector<std::string_view>& fields) {
  const std::optional<int> width = ReadDecimal<int>(fields[4]);
  const std::optional<int> height = ReadDecimal<int>(fields[5]);
  const std::optional<int> hotspotX = ReadDecimal<int>(fields[6]);
  const std::optional<int> hotspotY = ReadDecimal<int>(fields[7]);
  if (!width || !height || !hotspotX || !hotspotY) return std::nullopt;
  if (*width < 1 || *width > kMaxCursorSide || *height < 1 || *height > kMaxCursorSide) return std::nullopt;
  if (*hotspotX < 0 || *hotspotX >= *width || *hotspotY < 0 || *hotspotY >= *height) return std::nullopt;
  const std::string_view pixelText = fields[8];
  if (pixelText.size() > kMaxPixelTextBytes) return std::nullopt;
  CursorImage image;
  if (!orvan::wire::Base64Decode(pixelText, &image.bgra)) return std::nullopt;
  const size_t needed = PixelBytes(*width, *height);
  if (image.bgra.size() < needed) return std::nullopt;
  image.bgra.resize(needed);
  image.width = *width;
  image.height = *height;
  image.hotspotX = *hotspotX;
  image.hotspotY = *hotspotY;
  return image;
}

}  // namespace

std::string CursorVisibilityMessage(bool visible, uint32_t shapeId) {
  return std::string(kCursorFamily) + "0|0|" + (visible ? "1" : "0") + "|" + std::to_string(shapeId);
}

std::string CursorShapeMessage(bool visible, uint32_t shapeId, const CursorImage& image) {
  return CursorVisibilityMessage(visible, shapeId) + "|" + std::to_string(image.width) + "|" +
         std::to_string(image.height) + "|" + std::to_string(image.hotspotX) + "|" + std::to_string(image.hotspotY) +
         "|" + orvan::wire::Base64Encode(image.bgra.data(), image.bgra.size());
}

std::string CursorPositionMessage(const CursorPosition& position) {
  return std::string(kCursorPosFamily) + std::to_string(position.x) + "," + std::to_string(position.y) + "," +
         std::to_string(position.width) + "," + std::to_string(position.height);
}

std::optional<CursorMessage> ParseCursorMessage(std::string_view rest) {
  // The pixels are the last field: a text longer than the largest shape is
  // not split at all.
  if (rest.size() > kShapeHeaderBytes + kMaxPixelTextBytes) return std::nullopt;
  const std::vector<std::string_view> fields = Split(rest, '|');
  if (fields.size() < 4) return std::nullopt;
  CursorMessage message;
  message.visible = fields[2] == "1";
  if (fields.size() < kShapeFields) return message;
  const std::optional<uint32_t> id = ReadDecimal<uint32_t>(fields[3]);
  std::optional<CursorImage> image = id ? ReadShape(fields) : std::nullopt;
  if (!image) {
    message.shapeRejected = true;
    return message;
  }
  message.shapeId = id;
  message.image = std::move(image);
  return message;
}

std::optional<CursorPosition> ParseCursorPositionMessage(std::string_view rest) {
  if (rest.size() > 64) return std::nullopt;
  const std::vector<std::string_view> fields = Split(rest, ',');
  if (fields.size() != 4) return std::nullopt;
  CursorPosition position;
  int* values[] = {&position.x, &position.y, &position.width, &position.height};
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<int> value = ReadDecimal<int>(fields[i]);
    if (!value) return std::nullopt;
    *values[i] = *value;
  }
  if (position.width < 1 || position.width > kMaxEncodedSide || position.height < 1 ||
      position.height > kMaxEncodedSide) {
    return std::nullopt;
  }
  if (position.x < 0 || position.x >= position.width || position.y < 0 || position.y >= position.height) {
    return std::nullopt;
  }
  return position;
}

bool IsWellFormedCursor(const CursorImage& image) {
  return image.width >= 1 && image.width <= kMaxCursorSide && image.height >= 1 && image.height <= kMaxCursorSide &&
         image.hotspotX >= 0 && image.hotspotX < image.width && image.hotspotY >= 0 &&
         image.hotspotY < image.height && image.bgra.size() == PixelBytes(image.width, image.height);
}

uint64_t CursorShapeHash(const CursorImage& image) {
  uint64_t hash = kHashSeed;
  for (uint8_t byte : image.bgra) {
    hash ^= byte;
    hash *= kHashPrime;
  }
  const int32_t hotspot = static_cast<int32_t>(image.hotspotX * kHotspotXWeight + image.hotspotY);
  return hash ^ static_cast<uint64_t>(static_cast<int64_t>(hotspot));
}

void UnpremultiplyBgra(std::vector<uint8_t>* bgra) {
  for (size_t i = 0; i + 3 < bgra->size(); i += 4) {
    const unsigned alpha = (*bgra)[i + 3];
    if (alpha == 0 || alpha == 255) continue;
    for (size_t c = 0; c < 3; ++c) {
      (*bgra)[i + c] = static_cast<uint8_t>(std::min(255u, (*bgra)[i + c] * 255u / alpha));
    }
  }
}

CursorImage FitCursorToMessage(const CursorImage& image, size_t maxMessageBytes) {
  auto messageBytes = [](int width, int height) {
    return kShapeHeaderBytes + (PixelBytes(width, height) + 2) / 3 * 4;
  };
  if (messageBytes(image.width, image.height) <= maxMessageBytes) return image;
  int factor = 2;
  while (messageBytes((image.width + factor - 1) / factor, (image.height + factor - 1) / factor) > maxMessageBytes &&
         factor < kMaxCursorSide) {
    ++factor;
  }
  CursorImage out;
  out.width = (image.width + factor - 1) / factor;
  out.height = (image.height + factor - 1) / factor;
  out.hotspotX = std::min(out.width - 1, image.hotspotX / factor);
  out.hotspotY = std::min(out.height - 1, image.hotspotY / factor);
  out.bgra.assign(PixelBytes(out.width, out.height), 0);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Colours weighted by alpha, so that transparent pixels lend no colour.
      uint64_t sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (int sy = y * factor; sy < std::min(image.height, (y + 1) * factor); ++sy) {
        for (int sx = x * factor; sx < std::min(image.width, (x + 1) * factor); ++sx) {
          const uint8_t* p = &image.bgra[(static_cast<size_t>(sy) * image.width + sx) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += static_cast<uint64_t>(p[c]) * p[3];
          sum[3] += p[3];
          ++count;
        }
      }
      uint8_t* q = &out.bgra[(static_cast<size_t>(y) * out.width + x) * 4];
      if (sum[3] > 0) {
        for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(std::min<uint64_t>(255, sum[c] / sum[3]));
      }
      q[3] = static_cast<uint8_t>(sum[3] / static_cast<uint64_t>(count));
    }
  }
  return out;
}

}  // namespace kestov
