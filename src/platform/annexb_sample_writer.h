// Turns an encoder's Annex B access units into the samples sessions hand out:
// parameter sets move into the format description (a new one whenever they
// change), access unit delimiters are dropped, every other NAL unit is
// length-prefixed. One per session; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/compression_session.h"

namespace orvan::internal {

class AnnexBSampleWriter {
 public:
  AnnexBSampleWriter(uint32_t codecType, int32_t codedWidth, int32_t codedHeight);

  // Fills sample.format and sample.data from one access unit; the other
  // fields are the caller's. `headers` (may be null) holds parameter sets to
  // use while the stream has brought none. False when the unit holds no NAL
  // unit to deliver or no parameter sets are known yet.
  bool write(const uint8_t* unit, size_t size, const uint8_t* headers, size_t headersSize, EncodedSample& sample);

 private:
  const uint32_t codecType_;
  const int32_t codedWidth_;
  const int32_t codedHeight_;
  std::shared_ptr<const FormatDescription> format_;
};

}  // namespace orvan::internal
