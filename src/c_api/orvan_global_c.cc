// The process-wide functions of orvan_global_c.h.
#include <algorithm>
#include <mutex>
#include <string>

#include "c_api/engine_call.h"
#include "engine/media/audio_device_selection.h"
#include "internal/logger.h"
#include "orvan/orvan_global_c.h"
#include "rtc_base/logging.h"
#include "streaming/audio_sources/audio_source_factory.h"
#include "tarvik/tarvik_manager.h"

using namespace orvan;
using namespace orvan::capi;

namespace {

constexpr int kLevelOff = 0;
constexpr int kLevelVerbose = 4;
constexpr int kLevelDefault = 2;
constexpr int kMicrophoneKind = 4;
constexpr int kSpeakerKind = 0;

std::mutex& VersionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& StoredVersion() {
  static std::string version;
  return version;
}

// The copy-out rule of ids: 1 when the value and its NUL do not fit.
int CopyOut(const std::string& value, char* out, int outLen) {
  if (out == nullptr || outLen <= 0 || value.size() >= static_cast<size_t>(outLen)) return kBadArgument;
  value.copy(out, value.size());
  out[value.size()] = '\0';
  return 0;
}

int MapSelection(int32_t outcome, int unknown, int muted) {
  switch (outcome) {
    case internal::kAudioSelectionApplied: return 0;
    case internal::kAudioSelectionUnknownDevice: return unknown;
    case internal::kAudioSelectionDeviceMuted: return muted;
    default: return kCaughtException;
  }
}

}  // namespace

namespace orvan::capi {

// The host application's version as stored by orvan_set_app_version.
std::string orvan_get_app_version_internal() {
  std::lock_guard<std::mutex> lock(VersionMutex());
  return StoredVersion();
}

}  // namespace orvan::capi

extern "C" {

int orvan_set_log_level(int level) {
  try {
    const unsigned l = static_cast<unsigned>(level);
    const int c = l <= static_cast<unsigned>(kLevelVerbose) ? level : kLevelDefault;
    Logger::getInstance().setSeverity(static_cast<webrtc::LoggingSeverity>(kLevelVerbose - c));
    return 0;
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_get_log_level(void) {
  try {
    const int severity = static_cast<int>(Logger::getInstance().severity());
    if (severity < 0 || severity > kLevelVerbose) return kLevelDefault;
    return kLevelVerbose - severity;
  } catch (...) {
    return kLevelDefault;
  }
}

bool orvan_is_local_log_enabled(void) {
  try {
    return Logger::getInstance().isLocalLogEnabled();
  } catch (...) {
    return false;
  }
}

int orvan_set_app_version(const char* version) {
  try {
    std::lock_guard<std::mutex> lock(VersionMutex());
    StoredVersion() = Text(version);
    return 0;
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_tarvik_initialize(void) {
  RTC_LOG(LS_WARNING) << "orvan_tarvik_initialize is deprecated; "
                      << "App should call Tarvik.dll directly then "
                      << "orvan_set_proxy_address(\"http://<ip>:<port>\")";
  return 0;
}

bool orvan_tarvik_is_initialized(void) {
  try {
    return internal::TarvikManager::getInstance().isInitialized();
  } catch (...) {
    return false;
  }
}

int orvan_get_audio_devices(int is_input, OrvanAudioDeviceInfo* out, int capacity, int* count) {
  if (out == nullptr || count == nullptr || capacity < 1) return kBadArgument;
  try {
    const auto devices =
        is_input ? AudioSourceFactory::enumerateMicrophones() : AudioSourceFactory::enumerateSpeakers();
    const size_t n = std::min(devices.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < n; ++i) {
      out[i] = OrvanAudioDeviceInfo{};
      CopyFixed(devices[i].id, out[i].id);
      CopyFixed(devices[i].name, out[i].name);
      out[i].kind = is_input ? kMicrophoneKind : kSpeakerKind;
      out[i].is_default = devices[i].isDefault;
      out[i].is_input = is_input != 0;
    }
    *count = static_cast<int>(n);
    return 0;
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_set_recording_device(const char* id) {
  try {
    return MapSelection(internal::AudioDeviceSelection::instance().setRecordingDevice(
                            Text(id), false, internal::kAudioSelectionAnyGeneration),
                        202, 207);
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_set_playback_device(const char* id) {
  try {
    return MapSelection(internal::AudioDeviceSelection::instance().setPlaybackDevice(
                            Text(id), false, internal::kAudioSelectionAnyGeneration),
                        205, 206);
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_get_recording_device(char* out, int out_len) {
  try {
    return CopyOut(internal::AudioDeviceSelection::instance().recordingDevice(), out, out_len);
  } catch (...) {
    return kCaughtException;
  }
}

int orvan_get_playback_device(char* out, int out_len) {
  try {
    return CopyOut(internal::AudioDeviceSelection::instance().playbackDevice(), out, out_len);
  } catch (...) {
    return kCaughtException;
  }
}

}  // extern "C"
