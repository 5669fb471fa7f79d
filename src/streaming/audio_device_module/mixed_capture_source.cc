// The capture source the recording module builds in this build.
#include "streaming/audio_device_module/mixed_capture_source.h"
#include "streaming/audio_device_module/single_capture_source.h"

namespace orvan::internal {

std::unique_ptr<IMixedCaptureSource> CreateMixedCaptureSource() {
  return std::make_unique<SingleCaptureSource>();
}

}  // namespace orvan::internal
