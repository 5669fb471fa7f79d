#include "streaming/live_push/payload_scrambler.h"

namespace orvan::internal {
namespace {

constexpr size_t kClearUnitBytes = 32;
constexpr size_t kContinuousStart = 36;
constexpr int kMaxScore = 16;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t ReadLength(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

size_t ParseXorKeyHex(const std::string& text, uint8_t* out, size_t capacity) {
  if (out == nullptr || text.size() < 2 || text.size() > 2 * kXorKeyCapacity || text.size() % 2 != 0) return 0;
  const size_t count = text.size() / 2;
  if (count > capacity) return 0;
  for (size_t i = 0; i < count; ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

void XorVideoNaluAware(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength) {
  if (payload == nullptr || key == nullptr || keyLength < 1 || size < 4) return;
  size_t at = 0;
  while (size - at >= 4) {
    const uint64_t length = ReadLength(payload + at);
    if (length == 0 || length > size - at - 4) return;
    uint8_t* unit = payload + at + 4;
    for (size_t i = kClearUnitBytes; i < length; ++i) unit[i] ^= key[(i - kClearUnitBytes) % keyLength];
    at += 4 + static_cast<size_t>(length);
  }
}

void XorVideoContinuous(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength) {
  if (payload == nullptr || key == nullptr || keyLength < 1 || size <= kContinuousStart) return;
  for (size_t i = kContinuousStart; i < size; ++i) payload[i] ^= key[(i - kContinuousStart) % keyLength];
}

void XorAudioFull(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength) {
  if (payload == nullptr || key == nullptr || keyLength < 1) return;
  for (size_t i = 0; i < size; ++i) payload[i] ^= key[i % keyLength];
}

int H264AvccScore(const uint8_t* payload, size_t size) {
  if (payload == nullptr) return -1;
  int count = 0;
  size_t at = 0;
  while (size - at >= 4) {
    const uint64_t length = ReadLength(payload + at);
    if (length < 1 || length > size - at - 4) return -1;
    const int type = payload[at + 4] & 0x1F;
    if (type < 1 || type > 23) return -1;
    if (++count == kMaxScore) return kMaxScore;
    at += 4 + static_cast<size_t>(length);
  }
  return count == 0 ? -1 : count;
}

void DecryptVideoPacket(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength, bool isH264) {
  if (payload == nullptr || key == nullptr || keyLength < 1) return;
  if (!isH264) {
    XorVideoNaluAware(payload, size, key, keyLength);
    return;
  }
  XorVideoContinuous(payload, size, key, keyLength);
  const int continuous = H264AvccScore(payload, size);
  XorVideoContinuous(payload, size, key, keyLength);
  if (size < 4) return;
  XorVideoNaluAware(payload, size, key, keyLength);
  const int unit = H264AvccScore(payload, size);
  if (continuous > unit) {
    XorVideoNaluAware(payload, size, key, keyLength);
    XorVideoContinuous(payload, size, key, keyLength);
  }
}

}  // namespace orvan::internal
