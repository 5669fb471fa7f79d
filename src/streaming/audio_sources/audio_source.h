// The one shape of every producer of captured PCM in the SDK, and the records
// that cross it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "orvan/audio_frame.h"
#include "orvan/engine_types.h"
#include "streaming/audio_devices/audio_source_device_info.h"

namespace orvan {

enum class AudioSourceState : int32_t {
  UNINITIALIZED = 0,  // constructed or released; no capturer exists
  INITIALIZED = 1,    // a capturer is open but not delivering
  RUNNING = 2,        // frames are delivered
  PAUSED = 3,         // stopped by pause(); resume() restarts it
};

// Reason of a capture failure, passed to error callbacks and kept as a
// capturer's last failure. 1 and 2 exist but nothing produces them.
enum class AudioSourceError : int32_t {
  NONE = 0,
  DEVICE_NOT_FOUND = 3,      // neither the asked device nor the default input
  DEVICE_BUSY = 4,           // the device cannot be opened or started now
  FORMAT_NOT_SUPPORTED = 5,  // the capture format cannot be set up
  PERMISSION_DENIED = 6,     // capture is not allowed
  CAPTURE_FAILED = 7,        // any other failure to set up capture
};

// The error code an application is told for a failed microphone capture:
// 202 "Microphone not found" for a missing or busy device, 203 "Microphone
// access denied", 900 for any other failure.
inline int32_t MicrophoneFailureCode(AudioSourceError error) {
  switch (error) {
    case AudioSourceError::DEVICE_NOT_FOUND:
    case AudioSourceError::DEVICE_BUSY: return 202;
    case AudioSourceError::PERMISSION_DENIED: return 203;
    default: return 900;
  }
}

// A value record, copied on every hand-over.
struct AudioSourceConfig {
  AudioSourceType type = AUDIO_SOURCE_MICROPHONE;
  std::string deviceId;  // microphone id; empty = the default input
  // Reported by a source until a capturer exists; capture does not follow them.
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  int32_t bitsPerSample = 16;  // every producer delivers 16-bit samples
  bool echoCancellation = false;
  std::string echoReferenceDevice;
};

// Owners call the lifecycle operations of one source from one thread at a
// time. Volume and mute may change from any thread while frames flow.
// Callbacks are replaced under the source's lock and called outside it (with
// a copy), so a callback may replace callbacks.
class IAudioSource {
 public:
  using FrameCallback = std::function<void(const AudioFrame&)>;
  using ErrorCallback = std::function<void(AudioSourceError, const std::string&)>;
  using StateCallback = std::function<void(AudioSourceState)>;

  virtual ~IAudioSource() = default;

  // 0, or -1 when capture cannot be opened; an initialized source logs a
  // warning and returns 0 without change.
  virtual int initialize(AudioSourceConfig config) = 0;
  // Stops when needed, closes the capturer, back to UNINITIALIZED.
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // 0 when capture runs afterwards; -1 when not initialized or the capturer
  // does not start.
  virtual int start() = 0;
  virtual int stop() = 0;    // always 0; acts only while RUNNING
  virtual int pause() = 0;   // always 0; acts only while RUNNING
  virtual int resume() = 0;  // -1 when the capturer does not restart
  virtual bool isRunning() const = 0;
  virtual AudioSourceType getType() const = 0;  // the class, not the config
  virtual AudioSourceState getState() const = 0;
  virtual AudioSourceConfig getConfig() const = 0;
  // Re-opens with `config`, running again afterwards when it ran before;
  // returns the result of the new initialize.
  virtual int updateConfig(AudioSourceConfig config) = 0;
  virtual int getSampleRate() const = 0;
  virtual int getChannels() const = 0;
  virtual void setVolume(float volume) = 0;  // clamped to [0, 1]
  virtual float getVolume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool isMuted() const = 0;
  // Called once per chunk on the thread that produced the audio.
  virtual void setFrameCallback(FrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  // Called with the new state on each real change, on the changing thread.
  virtual void setStateCallback(StateCallback callback) = 0;
};

// "MICROPHONE", "LOOPBACK", "MIXED", "SCREEN_CAPTURE", "FILE", "CUSTOM"; "UNKNOWN"
// for any other value. For log lines.
inline const char* AudioSourceTypeName(AudioSourceType type) {
  switch (static_cast<int32_t>(type)) {
    case AUDIO_SOURCE_MICROPHONE: return "MICROPHONE";
    case AUDIO_SOURCE_LOOPBACK: return "LOOPBACK";
    case AUDIO_SOURCE_MIXED: return "MIXED";
    case AUDIO_SOURCE_SCREEN_CAPTURE: return "SCREEN_CAPTURE";
    case AUDIO_SOURCE_FILE: return "FILE";
    case AUDIO_SOURCE_CUSTOM: return "CUSTOM";
    default: return "UNKNOWN";
  }
}

// The device lists use the one shared record.
using internal::AudioSourceDeviceInfo;

}  // namespace orvan
