#include "streaming/audio_devices/audio_device_selection.h"

#include <vector>

#include "internal/webrtc_compat.h"
#include "rtc_base/logging.h"
#include "streaming/audio_devices/audio_device_switching.h"

namespace orvan::internal {
namespace {

constexpr const char* kLogTag = "AudioDeviceSelection";

}  // namespace

struct AudioDeviceSelection::Slot {
  struct Applied {
    uint64_t lastGeneration = 0;
    std::string id;
    bool applied = false;
  };
  std::mutex mutex;
  IAudioDeviceSink* sink = nullptr;  // cleared on unregistration
  Applied playback;
  Applied recording;

  Applied& of(bool input) { return input ? recording : playback; }

  // With `mutex` held: applies `id` unless already applied; the sink's result
  // (-1 for an exception), 0 when nothing had to be done.
  int32_t apply(bool input, const std::string& id) {
    Applied& a = of(input);
    if (a.applied && a.id == id) return 0;
    a.applied = false;
    int32_t rc;
    try {
      rc = input ? sink->applyRecordingDevice(id) : sink->applyPlaybackDevice(id);
    } catch (...) {
      rc = -1;
    }
    if (rc == 0) {
      a.id = id;
      a.applied = true;
    }
    return rc;
  }
};

AudioDeviceSelection& AudioDeviceSelection::instance() {
  static AudioDeviceSelection* const selection = new AudioDeviceSelection();
  return *selection;
}

AudioDeviceSelection::AudioDeviceSelection(std::shared_ptr<IAudioHal> hal) : hal_(std::move(hal)) {}

std::shared_ptr<IAudioHal> AudioDeviceSelection::hal() const {
  return hal_ ? hal_ : ProcessAudioHal();
}

std::string AudioDeviceSelection::playbackDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playback_.id;
}

std::string AudioDeviceSelection::recordingDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_.id;
}

int32_t AudioDeviceSelection::setPlaybackDevice(const std::string& deviceId,
                                                bool followsCommunications,
                                                uint64_t expectedGeneration) {
  return set(false, deviceId, followsCommunications, expectedGeneration);
}

int32_t AudioDeviceSelection::setRecordingDevice(const std::string& deviceId,
                                                 bool followsCommunications,
                                                 uint64_t expectedGeneration) {
  return set(true, deviceId, followsCommunications, expectedGeneration);
}

int32_t AudioDeviceSelection::set(bool input, const std::string& deviceId,
                                  bool followsCommunications, uint64_t expectedGeneration) {
  const char* word = input ? "recording" : "playback";
  // The server is asked before any lock is taken.
  auto devices = hal();
  if (!IsKnownAudioDevice(*devices, deviceId, input)) {
    RTC_LOG(LS_ERROR) << kLogTag << ": unknown " << word << " device \"" << deviceId
                      << "\" — 什么都没改";
    return kAudioSelectionUnknownDevice;
  }
  const bool muted = IsAudioDeviceMuted(*devices, deviceId, input);
  const bool unconditional = expectedGeneration == kAudioSelectionAnyGeneration;

  uint64_t generation;
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Direction& direction = input ? recording_ : playback_;
    if (!unconditional &&
        (expectedGeneration != direction.generation || !direction.followsCommunications)) {
      return kAudioSelectionApplied;  // a stale refresh: nothing to do
    }
    direction.followsCommunications = followsCommunications;
    direction.id = deviceId;
    generation = ++direction.generation;
    for (const auto& [id, slot] : slots_) slots.push_back(slot);
  }
  if (unconditional) {
    RTC_LOG(LS_INFO) << kLogTag << ": " << word << " -> "
                     << (deviceId.empty() ? "<system default>" : deviceId) << " (" << slots.size()
                     << " 条链路)";
  }
  bool failed = false;
  for (const auto& slot : slots) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->sink == nullptr || generation < slot->of(input).lastGeneration) continue;
    slot->of(input).lastGeneration = generation;
    const int32_t rc = slot->apply(input, deviceId);
    if (rc != 0) {
      RTC_LOG(LS_WARNING) << kLogTag << ": 一条链路没换成 (rc=" << rc << ")";
      failed = true;
    }
  }
  if (failed) return kAudioSelectionSinkFailed;
  if (!muted) return kAudioSelectionApplied;
  if (unconditional) {
    RTC_LOG(LS_WARNING) << kLogTag
                        << (input ? ": 这个采集设备在系统里是**静音**的 —— 设备已生效,但对方听不到你"
                                  : ": 这个放音设备在系统里是**静音**的 —— 设备已生效,但你听不到声音");
  }
  return kAudioSelectionDeviceMuted;
}

bool AudioDeviceSelection::followsCommunications(bool input, std::string* idOut) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Direction& direction = input ? recording_ : playback_;
  if (idOut != nullptr) *idOut = direction.id;
  return direction.followsCommunications;
}

void AudioDeviceSelection::refreshCommunicationsDevice(bool input,
                                                       const std::string& communicationsId) {
  if (communicationsId.empty()) return;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Direction& direction = input ? recording_ : playback_;
    if (!direction.followsCommunications) return;
    generation = direction.generation;
  }
  set(input, communicationsId, true, generation);
}

uint64_t AudioDeviceSelection::registerSink(IAudioDeviceSink* sink) {
  if (sink == nullptr) return 0;
  auto slot = std::make_shared<Slot>();
  slot->sink = sink;
  uint64_t id;
  Direction playback, recording;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    slots_[id] = slot;
    playback = playback_;
    recording = recording_;
  }
  // An empty selection is not announced: a consumer starts on the default.
  try {
    for (const bool input : {false, true}) {
      const Direction& direction = input ? recording : playback;
      if (direction.id.empty()) continue;
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (direction.generation < slot->of(input).lastGeneration) continue;
      slot->of(input).lastGeneration = direction.generation;
      Slot::Applied& a = slot->of(input);
      if (a.applied && a.id == direction.id) continue;
      a.applied = false;
      const int32_t rc = input ? sink->applyRecordingDevice(direction.id)
                               : sink->applyPlaybackDevice(direction.id);
      if (rc == 0) {
        a.id = direction.id;
        a.applied = true;
      }
    }
  } catch (...) {
    unregisterSink(id);
    throw;
  }
  return id;
}

void AudioDeviceSelection::unregisterSink(uint64_t id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = slots_.find(id);
    if (found == slots_.end()) return;
    slot = std::move(found->second);
    slots_.erase(found);
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->sink = nullptr;
}

}  // namespace orvan::internal
