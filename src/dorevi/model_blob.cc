#include "dorevi/model_blob.h"

#include <cstring>
#include <string_view>

namespace orvan::dorevi {

bool ResidualNetworkBlobValid(const void* blob, size_t bytes) {
  if (!blob || bytes != kResidualNetworkBytes) return false;
  const std::string_view text(static_cast<const char*>(blob), bytes);
  return text.find(kResidualNetworkMarker) != std::string_view::npos;
}

bool NoiseModelBlobValid(const void* blob, size_t bytes) {
  if (!blob || bytes != kNoiseModelBytes) return false;
  const size_t length = sizeof(kNoiseModelMarker) - 1;
  return std::memcmp(static_cast<const char*>(blob) + kNoiseModelMarkerOffset, kNoiseModelMarker, length) == 0;
}

const void* BuiltInResidualNetwork(size_t* bytes) {
  if (bytes) *bytes = 0;
  return nullptr;
}

}  // namespace orvan::dorevi
