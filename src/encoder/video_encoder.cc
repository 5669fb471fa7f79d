#include "encoder/video_encoder.h"

#include <algorithm>
#include <cstring>

#include "internal/webrtc_compat.h"

namespace orvan::internal {

rtc::scoped_refptr<EncodedImageBuffer> EncodedImageBuffer::Create(size_t capacity) {
  return rtc::scoped_refptr<EncodedImageBuffer>(new EncodedImageBuffer(capacity));
}

EncodedImageBuffer::EncodedImageBuffer(size_t capacity) : max_length_(capacity), array_(new uint8_t[capacity]()) {}

EncodedImageBuffer::~EncodedImageBuffer() { delete[] array_; }

void EncodedImageBuffer::SetSize(size_t size) {
  // Never beyond the array: a larger size would let readers run off its end.
  size_ = std::min(size, max_length_ - std::min(offset_, max_length_));
}

void EncodedImageBuffer::SetOffset(size_t offset) { offset_ = std::min(offset, max_length_); }

void EncodedImageBuffer::Realloc(size_t capacity) {
  delete[] array_;
  array_ = new uint8_t[capacity]();
  max_length_ = capacity;
  offset_ = 0;
  size_ = 0;
}

void EncodedImageBuffer::Append(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  const size_t needed = offset_ + size_ + count;
  if (needed > max_length_) {
    const size_t capacity = std::max(2 * max_length_, needed);
    auto* grown = new uint8_t[capacity]();
    std::memcpy(grown + offset_, array_ + offset_, size_);
    delete[] array_;
    array_ = grown;
    max_length_ = capacity;
  }
  std::memcpy(array_ + offset_ + size_, bytes, count);
  size_ += count;
}

void EncodedImageBuffer::AddRef() const { refCount_.fetch_add(1, std::memory_order_relaxed); }

rtc::RefCountReleaseStatus EncodedImageBuffer::Release() const {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return rtc::RefCountReleaseStatus::kDroppedLastRef;
  }
  return rtc::RefCountReleaseStatus::kOtherRefsRemained;
}

VideoEncoder::VideoEncoder(uint32_t deviceId, uint64_t adapterId) : deviceId_(deviceId), adapterId_(adapterId) {
  RTC_LOG(LS_VERBOSE) << "VideoEncoder" << ": Created with device_id=" << deviceId << ", adapter_id=" << adapterId;
}

int32_t VideoEncoder::InitEncode(const webrtc::VideoCodec* codec, int32_t numberOfCores, size_t maxPayloadSize) {
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), numberOfCores,
                                                maxPayloadSize);
  return InitEncode(codec, settings, PixelFormat::kDefault);
}

int VideoEncoder::InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) {
  return InitEncode(codec, settings, PixelFormat::kDefault);
}

}  // namespace orvan::internal

