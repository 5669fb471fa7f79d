#include "streaming/xor_frame_crypto.h"

#include <cstring>

#include "api/make_ref_counted.h"

namespace webrtc {
namespace {

// Unit bytes before this offset (the header included) are never scrambled.
constexpr size_t kClearUnitPrefix = 32;

// Bytes below this value are start-code and emulation-prevention material.
constexpr uint8_t kFirstScrambledValue = 4;

// An RFC 3640 AU-header section with one 16-bit header: its length.
constexpr size_t kAuHeaderSectionBytes = 4;
constexpr uint8_t kAuHeadersLengthBits = 0x10;

constexpr int kEncryptFailed = 1;

struct StartCode {
  size_t position;
  size_t length;
};

constexpr size_t kNoStartCode = static_cast<size_t>(-1);

// The first start code at or after `from`; position kNoStartCode when none.
StartCode FindStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (data[i + 2] == 1) return {i, 3};
    if (data[i + 2] == 0 && i + 3 < size && data[i + 3] == 1) return {i, 4};
  }
  return {kNoStartCode, 0};
}

bool StartsWithStartCode(const uint8_t* data, size_t size) {
  const StartCode first = FindStartCode(data, size, 0);
  return first.position == 0;
}

// Calls visit(headerIndex, endIndex) for every NAL unit of an Annex-B frame.
template <typename Visit>
void ForEachNalUnit(const uint8_t* data, size_t size, Visit visit) {
  if (size < 3) return;
  StartCode code = FindStartCode(data, size, 0);
  while (code.position != kNoStartCode) {
    const size_t header = code.position + code.length;
    const StartCode next = FindStartCode(data, size, header);
    const size_t end = next.position == kNoStartCode ? size : next.position;
    visit(header, end);
    code = next;
  }
}

bool IsExemptUnit(uint8_t header, bool isH265) {
  if (isH265) {
    switch ((header >> 1) & 0x3F) {
      case 32:  // VPS
      case 33:  // SPS
      case 34:  // PPS
      case 35:  // access unit delimiter
      case 39:  // prefix SEI
      case 40:  // suffix SEI
        return true;
      default:
        return false;
    }
  }
  switch (header & 0x1F) {
    case 6:  // SEI
    case 7:  // SPS
    case 8:  // PPS
    case 9:  // access unit delimiter
      return true;
    default:
      return false;
  }
}

// XOR that maps bytes of value 4..255 onto 4..255 and leaves 0..3 alone; it
// is its own inverse.
inline uint8_t ScrambleByte(uint8_t value, uint8_t keyByte) {
  const uint8_t mixed = value ^ keyByte;
  return (value >= kFirstScrambledValue && mixed >= kFirstScrambledValue) ? mixed : value;
}

void ScrambleKeepingLowBytes(uint8_t* data, size_t size, const uint8_t* key, size_t keyLen) {
  for (size_t i = 0; i < size; ++i) data[i] = ScrambleByte(data[i], key[i % keyLen]);
}

// Audio: plain XOR, past a leading single AU header when there is one.
void XorAudio(const uint8_t* src, uint8_t* dst, size_t size, const uint8_t* key, size_t keyLen) {
  size_t start = 0;
  if (size >= kAuHeaderSectionBytes + 1 && src[0] == 0 && src[1] == kAuHeadersLengthBits &&
      (src[3] & 0x07) == 0 &&
      (((static_cast<size_t>(src[2]) << 8) | src[3]) >> 3) == size - kAuHeaderSectionBytes) {
    start = kAuHeaderSectionBytes;
  }
  for (size_t i = 0; i < start; ++i) dst[i] = src[i];
  for (size_t i = start; i < size; ++i) dst[i] = src[i] ^ key[(i - start) % keyLen];
}

// The shared body of Encrypt and Decrypt; false when the frame cannot be
// handled (an Annex-B video frame before any parameter set was seen).
bool TransformFrame(cricket::MediaType mediaType, const uint8_t* key, size_t keyLen,
                    std::atomic<int32_t>& lastCodec, const uint8_t* src, uint8_t* dst,
                    size_t size) {
  if (keyLen == 0 || size == 0) {
    if (size > 0 && src != dst) std::memmove(dst, src, size);
    return true;
  }
  if (mediaType != cricket::MEDIA_TYPE_VIDEO) {
    XorAudio(src, dst, size, key, keyLen);
    return true;
  }
  // VP8, VP9 and AV1 frames never open with a start code; they are scrambled
  // whole. The test reads the same on both sides because bytes 0..3 keep
  // their value.
  if (!StartsWithStartCode(src, size)) {
    if (src != dst) std::memmove(dst, src, size);
    ScrambleKeepingLowBytes(dst, size, key, keyLen);
    return true;
  }
  int32_t codec = DetectCodecFromFrame(src, size);
  if (codec != kXorCodecUnknown) {
    lastCodec.store(codec, std::memory_order_relaxed);
  } else {
    codec = lastCodec.load(std::memory_order_relaxed);
  }
  if (codec == kXorCodecUnknown) return false;
  XorAnnexB(src, dst, size, key, keyLen, codec == kXorCodecH265);
  return true;
}

size_t CopyKey(const uint8_t* key, size_t length, uint8_t* out) {
  const size_t count = length < kXorMaxKeyBytes ? length : kXorMaxKeyBytes;
  if (key != nullptr && count > 0) std::memcpy(out, key, count);
  return key != nullptr ? count : 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t ParseXorHexKey(const char* text, uint8_t* out, size_t capacity) {
  if (text == nullptr || out == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length < 2 || length % 2 != 0) return 0;
  const size_t count = length / 2 < capacity ? length / 2 : capacity;
  for (size_t i = 0; i < count; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return count;
}

int32_t DetectCodecFromFrame(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 3) return kXorCodecUnknown;
  bool h264 = false;
  ForEachNalUnit(data, size, [&](size_t header, size_t end) {
    if (header < end && (data[header] & 0x9F) == 0x07) h264 = true;
  });
  if (h264) return kXorCodecH264;
  bool h265 = false;
  ForEachNalUnit(data, size, [&](size_t header, size_t end) {
    if (header < end && (data[header] & 0xFE) == 0x42) h265 = true;
  });
  return h265 ? kXorCodecH265 : kXorCodecUnknown;
}

void XorAnnexB(const uint8_t* src, uint8_t* dst, size_t size, const uint8_t* key, size_t keyLen,
               bool isH265) {
  if (src != dst && size > 0) std::memmove(dst, src, size);
  if (key == nullptr || keyLen == 0) return;
  // The walk reads `dst` while it scrambles it: scrambling keeps every byte
  // below 4 in place, so the boundaries ahead read as in the source.
  ForEachNalUnit(dst, size, [&](size_t header, size_t end) {
    if (header >= end || IsExemptUnit(dst[header], isH265)) return;
    if (end - header <= kClearUnitPrefix) return;
    ScrambleKeepingLowBytes(dst + header + kClearUnitPrefix, end - header - kClearUnitPrefix, key,
                            keyLen);
  });
}

// ---- XorFrameEncryptor ----

XorFrameEncryptor::XorFrameEncryptor(const uint8_t* key, size_t length)
    : keyLength_(CopyKey(key, length, key_)) {}

int XorFrameEncryptor::Encrypt(cricket::MediaType mediaType, uint32_t /*ssrc*/,
                               rtc::ArrayView<const uint8_t> /*additionalData*/,
                               rtc::ArrayView<const uint8_t> frame,
                               rtc::ArrayView<uint8_t> encryptedFrame, size_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (encryptedFrame.size() < frame.size()) return kEncryptFailed;
  if (!TransformFrame(mediaType, key_, keyLength_, lastCodec_, frame.data(),
                      encryptedFrame.data(), frame.size())) {
    return kEncryptFailed;
  }
  if (bytesWritten != nullptr) *bytesWritten = frame.size();
  return 0;
}

size_t XorFrameEncryptor::GetMaxCiphertextByteSize(cricket::MediaType /*mediaType*/,
                                                   size_t frameSize) {
  return frameSize;
}

// ---- XorFrameDecryptor ----

XorFrameDecryptor::XorFrameDecryptor(const uint8_t* key, size_t length)
    : keyLength_(CopyKey(key, length, key_)) {}

FrameDecryptorInterface::Result XorFrameDecryptor::Decrypt(
    cricket::MediaType mediaType, const std::vector<uint32_t>& /*csrcs*/,
    rtc::ArrayView<const uint8_t> /*additionalData*/,
    rtc::ArrayView<const uint8_t> encryptedFrame, rtc::ArrayView<uint8_t> frame) {
  if (frame.size() < encryptedFrame.size()) return Result(Status::kFailedToDecrypt, 0);
  if (!TransformFrame(mediaType, key_, keyLength_, lastCodec_, encryptedFrame.data(),
                      frame.data(), encryptedFrame.size())) {
    return Result(Status::kRecoverable, 0);
  }
  return Result(Status::kOk, encryptedFrame.size());
}

size_t XorFrameDecryptor::GetMaxPlaintextByteSize(cricket::MediaType /*mediaType*/,
                                                  size_t frameSize) {
  return frameSize;
}

rtc::scoped_refptr<FrameEncryptorInterface> CreateXorFrameEncryptor(const char* hexKey) {
  uint8_t key[kXorMaxKeyBytes];
  const size_t length = ParseXorHexKey(hexKey, key, kXorMaxKeyBytes);
  if (length == 0) return nullptr;
  return rtc::make_ref_counted<XorFrameEncryptor>(key, length);
}

rtc::scoped_refptr<FrameDecryptorInterface> CreateXorFrameDecryptor(const char* hexKey) {
  uint8_t key[kXorMaxKeyBytes];
  const size_t length = ParseXorHexKey(hexKey, key, kXorMaxKeyBytes);
  if (length == 0) return nullptr;
  return rtc::make_ref_counted<XorFrameDecryptor>(key, length);
}

}  // namespace webrtc
