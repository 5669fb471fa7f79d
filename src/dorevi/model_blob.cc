#include "dorevi/model_blob.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

std::mutex& InstalledMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::vector<char>>& Installed() {
  static std::shared_ptr<const std::vector<char>> weights;
  return weights;
}

}  // namespace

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

int InstallResidualNetwork(const void* blob, size_t bytes) {
  if (!blob && bytes != 0) return AEC_ERR_NULL;
  std::shared_ptr<const std::vector<char>> copy;
  if (blob) {
    if (!ResidualNetworkBlobValid(blob, bytes)) return AEC_ERR_ARGUMENT;
    const char* b = static_cast<const char*>(blob);
    copy = std::make_shared<const std::vector<char>>(b, b + bytes);
  }
  std::lock_guard<std::mutex> lock(InstalledMutex());
  Installed() = std::move(copy);
  return AEC_OK;
}

std::shared_ptr<const std::vector<char>> InstalledResidualNetwork() {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  return Installed();
}

}  // namespace orvan::dorevi
