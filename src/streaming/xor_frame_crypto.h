// Keyed XOR scrambling of encoded frames for libwebrtc's per-frame
// encryption hook. The scheme keeps a stream parseable: start codes, NAL
// headers, the first 32 bytes of each NAL unit and the H.264/H.265
// parameter-set, SEI and delimiter units stay in clear, and the output is
// always as long as the input. Scrambling and restoring are the same map.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/crypto/frame_decryptor_interface.h"
#include "api/crypto/frame_encryptor_interface.h"
#include "api/scoped_refptr.h"

namespace webrtc {

inline constexpr size_t kXorMaxKeyBytes = 32;

// What DetectCodecFromFrame reports.
inline constexpr int32_t kXorCodecUnknown = 0;
inline constexpr int32_t kXorCodecH264 = 1;
inline constexpr int32_t kXorCodecH265 = 2;

// Parses hexadecimal key text, two digits per byte, into `out`. Returns the
// number of bytes written, min(length / 2, capacity), or 0 when the text is
// null, shorter than 2, of odd length or holds a pair that is not two hex
// digits. Text past 2 x capacity digits is ignored.
size_t ParseXorHexKey(const char* text, uint8_t* out, size_t capacity);

// kXorCodecH264 when an Annex-B frame holds an H.264 SPS, else kXorCodecH265
// when it holds an H.265 SPS, else kXorCodecUnknown.
int32_t DetectCodecFromFrame(const uint8_t* data, size_t size);

// The video rule: copies `src` to `dst` (they may be the same) and scrambles
// every NAL unit that is not exempt from unit byte 32 on, key index 0 at
// byte 32 of each unit. Bytes valued 0 to 3, and bytes whose scrambled value
// would be, stay as they are, so no start code or emulation-prevention
// pattern appears or disappears and the unit boundaries read the same before
// and after.
void XorAnnexB(const uint8_t* src, uint8_t* dst, size_t size, const uint8_t* key, size_t keyLen,
               bool isH265);

// Scrambles every frame of one RTP sender. Free-threaded: libwebrtc calls it
// on its encoder and packetizer threads; one object per sender.
class XorFrameEncryptor : public FrameEncryptorInterface {
 public:
  XorFrameEncryptor(const uint8_t* key, size_t length);

  int Encrypt(cricket::MediaType mediaType, uint32_t ssrc,
              rtc::ArrayView<const uint8_t> additionalData, rtc::ArrayView<const uint8_t> frame,
              rtc::ArrayView<uint8_t> encryptedFrame, size_t* bytesWritten) override;
  size_t GetMaxCiphertextByteSize(cricket::MediaType mediaType, size_t frameSize) override;

 private:
  uint8_t key_[kXorMaxKeyBytes] = {};
  size_t keyLength_ = 0;
  std::atomic<int32_t> lastCodec_{kXorCodecUnknown};
};

// Restores every frame of one RTP receiver. Free-threaded: libwebrtc calls it
// on its receive threads; one object per receiver.
class XorFrameDecryptor : public FrameDecryptorInterface {
 public:
  XorFrameDecryptor(const uint8_t* key, size_t length);

  Result Decrypt(cricket::MediaType mediaType, const std::vector<uint32_t>& csrcs,
                 rtc::ArrayView<const uint8_t> additionalData,
                 rtc::ArrayView<const uint8_t> encryptedFrame,
                 rtc::ArrayView<uint8_t> frame) override;
  size_t GetMaxPlaintextByteSize(cricket::MediaType mediaType, size_t frameSize) override;

 private:
  uint8_t key_[kXorMaxKeyBytes] = {};
  size_t keyLength_ = 0;
  std::atomic<int32_t> lastCodec_{kXorCodecUnknown};
};

// A new scrambler holding the key of `hexKey` (at most its first 64 digits),
// or null when ParseXorHexKey refuses the text.
rtc::scoped_refptr<FrameEncryptorInterface> CreateXorFrameEncryptor(const char* hexKey);
rtc::scoped_refptr<FrameDecryptorInterface> CreateXorFrameDecryptor(const char* hexKey);

}  // namespace webrtc
