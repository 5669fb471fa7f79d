#include "platform/audio_hal.h"

#include <mutex>

namespace orvan::internal {
namespace {

std::mutex& HalLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

std::shared_ptr<IAudioHal>& HalSlot() {
  static auto* const slot = new std::shared_ptr<IAudioHal>();
  return *slot;
}

}  // namespace

std::shared_ptr<IAudioHal> ProcessAudioHal() {
  std::lock_guard<std::mutex> guard(HalLock());
  if (!HalSlot()) HalSlot() = CreatePulseAudioHal();
  return HalSlot();
}

std::shared_ptr<IAudioHal> ReplaceProcessAudioHal(std::shared_ptr<IAudioHal> hal) {
  std::lock_guard<std::mutex> guard(HalLock());
  std::shared_ptr<IAudioHal> previous = std::move(HalSlot());
  HalSlot() = std::move(hal);
  return previous;
}

}  // namespace orvan::internal
