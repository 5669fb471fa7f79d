#include "streaming/audio_render/render_device_selection.h"

namespace orvan::internal {

bool RenderDeviceSelection::select(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uid == uid_ && !switching_) return false;
  uid_ = uid;
  return true;
}

std::string RenderDeviceSelection::uid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uid_;
}

bool RenderDeviceSelection::beginSwitch(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  resume_ = resume_ || running;
  switching_ = true;
  return resume_;
}

void RenderDeviceSelection::endSwitch() {
  std::lock_guard<std::mutex> lock(mutex_);
  switching_ = resume_ = false;
}

void RenderDeviceSelection::cancelResume() {
  std::lock_guard<std::mutex> lock(mutex_);
  resume_ = false;
}

void RenderDeviceSelection::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  switching_ = resume_ = false;
}

}  // namespace orvan::internal
