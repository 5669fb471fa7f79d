// The audio-device family of the C API over the process's device control.
#include "orvan/orvan_audio_devices.h"

#include <cmath>
#include <cstring>
#include <string>

#include "engine/media/audio_device_selection.h"
#include "orvan/orvan_types.h"
#include "streaming/audio_devices/audio_device_control.h"
#include "streaming/audio_devices/audio_endpoints.h"

using orvan::internal::AudioDeviceControl;
using orvan::internal::AudioDeviceSelection;
using orvan::internal::AudioDeviceTestStatus;
using orvan::internal::OwnedAudioDeviceEvent;

namespace {

// Runs `body` unless the platform has no device control; exceptions become 900.
template <typename Body>
int32_t Guarded(Body&& body) {
  try {
    if (!orvan::internal::DesktopAudioControlSupported()) return orvan::ERR_NOT_SUPPORTED;
    return body();
  } catch (...) {
    return orvan::ERR_INTERNAL_ERROR;
  }
}

std::string OptionalString(const char* text) { return text != nullptr ? text : ""; }

bool ValidRole(int32_t role) {
  return role == ORVAN_AUDIO_DEVICE_ROLE_DEFAULT || role == ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS;
}

}  // namespace

extern "C" int32_t orvan_set_audio_device_event_callback(OrvanAudioDeviceEventCallback callback,
                                                         void* userData) {
  return Guarded([&] {
    AudioDeviceControl::EventCallback wrapped;
    if (callback != nullptr) {
      wrapped = [callback, userData](const OwnedAudioDeviceEvent& owned) {
        OrvanAudioDeviceEvent event{owned.type,    owned.deviceId.c_str(), owned.name.c_str(),
                                    owned.isInput, owned.state,           owned.role};
        callback(userData, &event);
      };
    }
    return AudioDeviceControl::instance().setEventCallback(std::move(wrapped));
  });
}

extern "C" int32_t orvan_set_default_audio_device(bool isInput, int32_t role) {
  if (!ValidRole(role)) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    AudioDeviceControl& control = AudioDeviceControl::instance();
    return control.call([&control, isInput, role]() -> int32_t {
      std::string id;
      if (role == ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS) {
        const int32_t rc =
            orvan::internal::ReadDefaultAudioEndpoint(control.hal(), isInput, true, id);
        if (rc != orvan::ERR_OK) return rc;
      }
      AudioDeviceSelection& selection = AudioDeviceSelection::instance();
      const bool follows = role == ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS;
      const int32_t result =
          isInput ? selection.setRecordingDevice(id, follows, orvan::internal::kAudioSelectionAnyGeneration)
                  : selection.setPlaybackDevice(id, follows, orvan::internal::kAudioSelectionAnyGeneration);
      switch (result) {
        case orvan::internal::kAudioSelectionApplied:
          return orvan::ERR_OK;
        case orvan::internal::kAudioSelectionUnknownDevice:
          return isInput ? orvan::ERR_MICROPHONE_NOT_FOUND : orvan::ERR_SPEAKER_NOT_FOUND;
        case orvan::internal::kAudioSelectionDeviceMuted:
          return isInput ? orvan::ERR_MICROPHONE_MUTED : orvan::ERR_SPEAKER_MUTED;
        default:
          return orvan::ERR_INTERNAL_ERROR;
      }
    });
  });
}

extern "C" int32_t orvan_get_audio_device_role(bool isInput, int32_t* role) {
  if (role == nullptr) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    std::string id;
    if (AudioDeviceSelection::instance().followsCommunications(isInput, &id)) {
      *role = ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS;
    } else {
      *role = id.empty() ? ORVAN_AUDIO_DEVICE_ROLE_DEFAULT : ORVAN_AUDIO_DEVICE_ROLE_NONE;
    }
    return orvan::ERR_OK;
  });
}

extern "C" int32_t orvan_get_default_audio_device(bool isInput, int32_t role, char* buffer,
                                                  int32_t bufferSize) {
  if (!ValidRole(role) || buffer == nullptr || bufferSize <= 0) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    std::string id;
    const int32_t rc = orvan::internal::ReadDefaultAudioEndpoint(
        *orvan::internal::ProcessAudioHal(), isInput,
        role == ORVAN_AUDIO_DEVICE_ROLE_COMMUNICATIONS, id);
    if (rc != orvan::ERR_OK) return rc;
    if (id.size() >= static_cast<size_t>(bufferSize)) return int32_t{orvan::ERR_INVALID_ARGUMENT};
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return int32_t{orvan::ERR_OK};
  });
}

extern "C" int32_t orvan_get_audio_device_volume(bool isInput, const char* deviceId, float* volume) {
  if (volume == nullptr) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    return orvan::internal::ReadAudioEndpointVolume(*orvan::internal::ProcessAudioHal(), isInput,
                                                    OptionalString(deviceId), *volume);
  });
}

extern "C" int32_t orvan_get_audio_device_muted(bool isInput, const char* deviceId, bool* muted) {
  if (muted == nullptr) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    return orvan::internal::ReadAudioEndpointMute(*orvan::internal::ProcessAudioHal(), isInput,
                                                  OptionalString(deviceId), *muted);
  });
}

extern "C" int32_t orvan_start_recording_device_test(const char* deviceId) {
  return Guarded(
      [&] { return AudioDeviceControl::instance().startTest(true, OptionalString(deviceId), 0.0f); });
}

extern "C" int32_t orvan_stop_recording_device_test(void) {
  return Guarded([] { return AudioDeviceControl::instance().stopTest(true); });
}

extern "C" int32_t orvan_start_playback_device_test(const char* deviceId, float gain) {
  if (!std::isfinite(gain) || gain <= 0.0f || gain > 1.0f) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    return AudioDeviceControl::instance().startTest(false, OptionalString(deviceId), gain);
  });
}

extern "C" int32_t orvan_stop_playback_device_test(void) {
  return Guarded([] { return AudioDeviceControl::instance().stopTest(false); });
}

extern "C" int32_t orvan_get_audio_device_test_status(bool isInput,
                                                      OrvanAudioDeviceTestStatus* status) {
  if (status == nullptr) return orvan::ERR_INVALID_ARGUMENT;
  return Guarded([&] {
    AudioDeviceTestStatus copy;
    const int32_t rc = AudioDeviceControl::instance().testStatus(isInput, &copy);
    if (rc == orvan::ERR_OK) {
      status->running = copy.running;
      status->peak = copy.peak;
      status->rms = copy.rms;
      status->frames = copy.frames;
      status->error = copy.error;
    }
    return rc;
  });
}
