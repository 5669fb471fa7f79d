// The process-wide camera functions and the region selector of
// orvan_global_c.h.
#include <algorithm>
#include <string>
#include <vector>

#include "c_api/engine_call.h"
#include "orvan/orvan_global_c.h"
#include "platform/camera_device_selection.h"
#include "platform/region_selector.h"
#include "rtc_base/logging.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

constexpr int kCameraNotFound = 200;

// The caller's callback and pointer, carried through the platform selector.
struct RegionRequest {
  OrvanRegionSelectedCallback callback;
  void* userData;
};

void OnRegionSelected(void* record, bool cancelled, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint32_t screenId) {
  const RegionRequest request = *static_cast<RegionRequest*>(record);
  delete static_cast<RegionRequest*>(record);
  request.callback(request.userData, cancelled, OrvanCaptureRegion{x, y, width, height}, screenId);
}

}  // namespace

extern "C" {

int orvan_get_video_devices(OrvanVideoDeviceInfo* out, int capacity, int* count) {
  try {
    if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
    *count = 0;
    const std::vector<CameraInfo> cameras = internal::EnumerateCameraDevices();
    const size_t n = std::min(cameras.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < n; ++i) {
      out[i] = OrvanVideoDeviceInfo{};
      CopyFixed(cameras[i].deviceId, out[i].id);
      CopyFixed(cameras[i].name, out[i].name);
      out[i].is_default = cameras[i].isDefault;
    }
    *count = static_cast<int>(n);
    return 0;
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_get_video_devices: unknown exception";
    return kCaughtException;
  }
}

int orvan_set_video_device(const char* id) {
  try {
    return internal::CameraDeviceSelection::instance().setDevice(id == nullptr ? std::string() : std::string(id)) == 0
               ? 0
               : kCameraNotFound;
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_set_video_device: unknown exception";
    return kCaughtException;
  }
}

int orvan_get_video_device(char* out, int out_len) {
  try {
    const std::string id = internal::CameraDeviceSelection::instance().device();
    if (out == nullptr || out_len <= 0 || id.size() >= static_cast<size_t>(out_len)) return kBadArgument;
    id.copy(out, id.size());
    out[id.size()] = '\0';
    return 0;
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_get_video_device: unknown exception";
    return kCaughtException;
  }
}

void orvan_show_region_selector(OrvanRegionSelectedCallback callback, void* user_data) {
  if (callback == nullptr) return;
  try {
    orvan_platform_show_region_selector(&OnRegionSelected, new RegionRequest{callback, user_data});
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_show_region_selector: unknown exception";
  }
}

}  // extern "C"
