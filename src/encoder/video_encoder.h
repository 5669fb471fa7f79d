// Building blocks of the SDK's libwebrtc video encoders: the growable output
// buffer handed to libwebrtc, and the base class that funnels libwebrtc's two
// InitEncode forms into one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/video_encoder.h"

namespace orvan::internal {

// Pixel layouts an encoder may be initialised for; 0 lets the encoder choose.
enum class PixelFormat : int32_t { kDefault = 0, kI420 = 1, kNV12 = 2, kBGRA = 3 };

// Output buffer of an encoder: a zero-filled heap array of `max_length` bytes
// holding `size` payload bytes at an offset. Owned by its references; used by
// one thread at a time.
class EncodedImageBuffer : public webrtc::EncodedImageBufferInterface {
 public:
  static rtc::scoped_refptr<EncodedImageBuffer> Create(size_t capacity);

  const uint8_t* data() const override { return array_ + offset_; }
  uint8_t* data() override { return array_ + offset_; }
  size_t size() const override { return size_; }
  size_t max_length() const { return max_length_; }

  // The payload size, clamped to what fits after the offset.
  void SetSize(size_t size);
  void SetOffset(size_t offset);
  // Replaces the array with a zeroed one of `capacity` bytes; offset and size 0.
  void Realloc(size_t capacity);
  // Appends after the payload, growing the array to the larger of twice its
  // capacity and what is needed; the payload keeps its offset.
  void Append(const uint8_t* bytes, size_t count);

  void AddRef() const override;
  rtc::RefCountReleaseStatus Release() const override;
  bool HasOneRef() const { return refCount_.load(std::memory_order_acquire) == 1; }

 protected:
  explicit EncodedImageBuffer(size_t capacity);
  ~EncodedImageBuffer() override;

 private:
  mutable std::atomic<int32_t> refCount_{0};
  size_t max_length_ = 0;
  size_t offset_ = 0;
  size_t size_ = 0;
  uint8_t* array_ = nullptr;
};

// Base of the SDK's libwebrtc encoders: both of libwebrtc's InitEncode forms
// end in InitEncode(codec, settings, pixel format) with pixel format kDefault.
// Called on libwebrtc's encoder thread.
class VideoEncoder : public webrtc::VideoEncoder {
 public:
  VideoEncoder(uint32_t deviceId, uint64_t adapterId);

  int32_t InitEncode(const webrtc::VideoCodec* codec, int32_t numberOfCores, size_t maxPayloadSize) override;
  int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override;
  virtual int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings,
                         PixelFormat pixelFormat) = 0;

  uint32_t deviceId() const { return deviceId_; }
  uint64_t adapterId() const { return adapterId_; }

 protected:
  uint32_t deviceId_;
  uint64_t adapterId_;
  // Codec number (low half) and pixel format (high half) of the last
  // successful initialisation, for the derived encoder's use.
  int32_t codecNumber_ = 0;
  int32_t pixelFormat_ = 0;
};

}  // namespace orvan::internal
