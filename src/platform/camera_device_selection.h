// The camera every capturer of the process follows unless told otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video_capturer.h"

namespace orvan::internal {

// Told when the process-wide camera choice changes. Called on the thread
// that changed it, with the sink's slot lock held: a sink must not change the
// selection or unregister itself from inside the call.
class ICameraDeviceSink {
 public:
  virtual ~ICameraDeviceSink() = default;
  virtual void onCameraDeviceSelected(const std::string& id) = 0;
};

// Free-threaded. Camera ids are those the camera capturer lists; the empty
// id is the system's default camera.
class CameraDeviceSelection {
 public:
  using CameraLister = std::function<std::vector<CameraInfo>()>;

  static CameraDeviceSelection& instance();
  // `lister` replaces EnumerateCameraDevices (tests).
  explicit CameraDeviceSelection(CameraLister lister = {});

  // 0 applied (every sink is told, even for the same id), 1 not a current camera.
  int32_t setDevice(const std::string& id);
  std::string device() const;
  // The new slot id, 0 for a null sink. The sink is not told the current camera.
  uint64_t registerSink(ICameraDeviceSink* sink);
  // Once it returns, the sink is neither being called nor called again.
  void unregisterSink(uint64_t slotId);
  // Moves the selection to the first listed camera other than `lostId`;
  // true when it moved.
  bool handleDeviceLost(const std::string& lostId);

 private:
  struct Slot {
    std::mutex mutex;
    ICameraDeviceSink* sink = nullptr;
  };

  CameraLister lister_;
  mutable std::mutex mutex_;
  std::string device_;
  uint64_t nextSlotId_ = 1;
  std::map<uint64_t, std::shared_ptr<Slot>> slots_;
};

// The cameras as a short-lived platform capturer lists them; empty without one.
std::vector<CameraInfo> EnumerateCameraDevices();

}  // namespace orvan::internal
