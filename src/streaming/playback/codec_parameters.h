// A shared copy of a stream's codec parameters, freed with the last holder;
// null when FFmpeg cannot allocate or copy them.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvan::internal {

inline std::shared_ptr<AVCodecParameters> CopyCodecParameters(const AVCodecParameters* source) {
  AVCodecParameters* copy = avcodec_parameters_alloc();
  if (copy == nullptr || avcodec_parameters_copy(copy, source) < 0) {
    avcodec_parameters_free(&copy);
    return {};
  }
  return std::shared_ptr<AVCodecParameters>(copy, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
}

}  // namespace orvan::internal
