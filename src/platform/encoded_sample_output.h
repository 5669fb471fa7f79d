// Hands an encoder's output to the session's callback: Annex B access units
// become samples (parameter sets move into the format description, a new one
// whenever they change; access unit delimiters are dropped; every other NAL
// unit is length-prefixed), stamped with the caller's presentation time of
// the frame they came from. One per session; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/compression_session.h"

namespace orvan::internal {

class EncodedSampleOutput {
 public:
  EncodedSampleOutput(uint32_t codecType, int32_t codedWidth, int32_t codedHeight,
                      CompressionOutputCallback callback);

  // The caller's time of the frame the encoder knows as `encoderPts`.
  void expect(int64_t encoderPts, MediaTime presentationTime);
  // A frame the encoder refused.
  void forget(int64_t encoderPts) { pendingTimes_.erase(encoderPts); }
  // A frame the session chose not to code (its rate would not allow it).
  void dropped() { callback_(kSessionSuccess, kEncodeInfoFrameDropped, nullptr); }
  void clear() { pendingTimes_.clear(); }

  // Delivers the access unit made of frame `encoderPts` (and drops the times
  // of frames before it, which made nothing). `headers` (may be null) holds
  // parameter sets to use while the stream has brought none. A unit with no
  // picture, or before any parameter sets, goes out as a failure.
  void deliver(const uint8_t* unit, size_t size, const uint8_t* headers, size_t headersSize, int64_t encoderPts,
               bool keyFrame);

 private:
  const uint32_t codecType_;
  const int32_t codedWidth_;
  const int32_t codedHeight_;
  const CompressionOutputCallback callback_;
  std::shared_ptr<const FormatDescription> format_;
  std::map<int64_t, MediaTime> pendingTimes_;
};

}  // namespace orvan::internal
