#include "platform/camera_device_selection.h"

#include <utility>

#include "internal/webrtc_compat.h"
#include "platform/platform_factories.h"

namespace orvan::internal {
namespace {

constexpr const char* kLogTag = "CameraDeviceSelection";

}  // namespace

std::vector<CameraInfo> EnumerateCameraDevices() { return listPlatformCameras(); }

CameraDeviceSelection& CameraDeviceSelection::instance() {
  static auto* selection = new CameraDeviceSelection();
  return *selection;
}

CameraDeviceSelection::CameraDeviceSelection(CameraLister lister) : lister_(std::move(lister)) {
  if (!lister_) lister_ = EnumerateCameraDevices;
}

int32_t CameraDeviceSelection::setDevice(const std::string& id) {
  if (!id.empty()) {
    bool known = false;
    for (const CameraInfo& camera : lister_()) known = known || camera.deviceId == id;
    if (!known) {
      RTC_LOG(LS_ERROR) << kLogTag << ": unknown camera \"" << id << "\" — 什么都没改";
      return 1;
    }
  }
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = id;
    for (const auto& [slotId, slot] : slots_) slots.push_back(slot);
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": camera -> " << (id.empty() ? "<system default>" : id) << " (" << slots.size()
                      << " 个采集器在用)";
  for (const auto& slot : slots) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->sink == nullptr) continue;
    try {
      slot->sink->onCameraDeviceSelected(id);
    } catch (...) {
      // One failing sink must not keep the others from hearing of the change.
    }
  }
  return 0;
}

std::string CameraDeviceSelection::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

uint64_t CameraDeviceSelection::registerSink(ICameraDeviceSink* sink) {
  if (sink == nullptr) return 0;
  auto slot = std::make_shared<Slot>();
  slot->sink = sink;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextSlotId_++;
  slots_.emplace(id, std::move(slot));
  return id;
}

void CameraDeviceSelection::unregisterSink(uint64_t slotId) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(slotId);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->sink = nullptr;
}

bool CameraDeviceSelection::handleDeviceLost(const std::string& lostId) {
  for (const CameraInfo& camera : lister_()) {
    if (camera.deviceId == lostId) continue;
    RTC_LOG(LS_WARNING) << kLogTag << ": camera \"" << lostId << "\" lost -> " << camera.deviceId;
    return setDevice(camera.deviceId) == 0;
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": camera \"" << lostId << "\" lost, no other camera to switch to";
  return false;
}

}  // namespace orvan::internal
