// The SDK's view of the sound server: devices of both directions, the
// default devices, volume and mute, change notifications and PCM streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvan::internal {

// Results of the HAL. Callers map them onto their own codes (not found is
// "Microphone not found" or "Speaker not found" depending on the direction).
enum class AudioHalStatus : int32_t {
  kOk = 0,
  kNotFound = 1,      // no such device, no default, or not present
  kNotSupported = 2,  // the device has no such control
  kFailed = 3,        // the server could not be reached or refused
};

// Interleaved signed 16-bit PCM: every stream carries this sample type.
struct AudioStreamFormat {
  int32_t sampleRate = 48000;
  int32_t channels = 2;

  bool operator==(const AudioStreamFormat&) const = default;
};

// One direction of one device, as the server lists it.
struct AudioHalDevice {
  std::string id;    // the server's name of the sink or source: the identity
  std::string name;  // its description, for people
  bool input = false;
  // False for a device still listed but unusable (its port unplugged, or a
  // device that stopped working).
  bool present = true;
  // Input only: the output device whose played sound this source carries
  // (a monitor). Empty for real inputs.
  std::string monitorOf;
  // Output only: the id of the source that carries what it plays.
  std::string monitorSource;
  AudioStreamFormat nativeFormat;
  uint32_t index = 0;  // the server's numbering; the list is in this order
};

// Owns a change subscription. Destroying it returns once no notification
// runs and none will run afterwards.
class IAudioHalWatch {
 public:
  virtual ~IAudioHalWatch() = default;
};

struct AudioCaptureHandlers {
  // On the stream's thread: `frames` sample frames of `format`, the first
  // captured at `captureTimeNs` on the steady clock (CLOCK_MONOTONIC).
  std::function<void(const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                     int64_t captureTimeNs)>
      onData;
  // On the stream's thread: the device changed its rate or channels under the
  // stream; the following data arrive in `format`.
  std::function<void(const AudioStreamFormat& format)> onFormatChanged;
  // On the stream's thread: the stream ended for good (device removed, server
  // gone). Nothing is delivered afterwards.
  std::function<void(AudioHalStatus reason)> onFailed;
};

struct AudioPlaybackHandlers {
  // On the stream's render thread: fill `frames` sample frames of `format`
  // and return how many were written; the rest is played as silence. The
  // first frame is heard at `playTimeNs` on the steady clock
  // (CLOCK_MONOTONIC); 0 when the server cannot tell.
  std::function<int32_t(int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
                        int64_t playTimeNs)>
      onRender;
  // As for capture.
  std::function<void(AudioHalStatus reason)> onFailed;
};

// A capture or playback stream on one device. Created stopped. Methods are
// called from one owner thread; the handlers run on the stream's thread.
class IAudioStream {
 public:
  // Stops first: no handler runs once the destructor returns.
  virtual ~IAudioStream() = default;
  virtual AudioHalStatus start() = 0;
  // No handler runs once stop returns.
  virtual void stop() = 0;
  // The format the handlers see (the last one announced).
  virtual AudioStreamFormat format() const = 0;
  // The id of the device the stream runs on.
  virtual std::string deviceId() const = 0;
  // Server-side buffering between the device and the handlers, in
  // microseconds; 0 when unknown.
  virtual int64_t latencyUs() const = 0;
};

// The sound server. Every query asks the server afresh; nothing is cached.
// Free-threaded.
class IAudioHal {
 public:
  virtual ~IAudioHal() = default;

  // Every device of both directions, monitors included, in server order.
  // kFailed leaves `out` untouched.
  virtual AudioHalStatus listDevices(std::vector<AudioHalDevice>& out) = 0;
  // The id of the default device of the direction; kNotFound when none.
  // `id` changes only on success.
  virtual AudioHalStatus defaultDevice(bool input, std::string& id) = 0;
  // Volume 0.0 (silent) to 1.0 (nominal; some servers allow more) and mute of
  // a present device; an empty id is the default device. kNotFound when there
  // is no such present device.
  virtual AudioHalStatus volume(bool input, const std::string& id, float& volume) = 0;
  virtual AudioHalStatus muted(bool input, const std::string& id, bool& muted) = 0;
  // Calls `onChange` (on a thread of the HAL, one call at a time) whenever a
  // device appears, disappears or changes, or a default device changes. Null
  // when the server cannot be watched.
  virtual std::unique_ptr<IAudioHalWatch> watch(std::function<void()> onChange) = 0;
  // Opens a capture stream on device `id`, asking for `wanted` (the server may
  // convert; `format()` tells what arrives). An empty id follows the default
  // input, moving with it; a named device is never left: its removal ends the
  // stream with onFailed. Null with the reason in `status` on failure.
  virtual std::unique_ptr<IAudioStream> openCapture(const std::string& id,
                                                    const AudioStreamFormat& wanted,
                                                    AudioCaptureHandlers handlers,
                                                    AudioHalStatus* status) = 0;
  // As openCapture for an output device.
  virtual std::unique_ptr<IAudioStream> openPlayback(const std::string& id,
                                                     const AudioStreamFormat& wanted,
                                                     AudioPlaybackHandlers handlers,
                                                     AudioHalStatus* status) = 0;
};

// The process's HAL: PulseAudio (the server named by PULSE_SERVER, else the
// user's), made on first use. Never null.
std::shared_ptr<IAudioHal> ProcessAudioHal();
// Replaces the process's HAL (tests, a different server) and returns the
// previous one; null goes back to a fresh PulseAudio HAL on next use. Holders
// of the old HAL keep it alive.
std::shared_ptr<IAudioHal> ReplaceProcessAudioHal(std::shared_ptr<IAudioHal> hal);

// A HAL on the PulseAudio server at `server` (libpulse's address syntax,
// e.g. "unix:/tmp/x/native"; empty: PULSE_SERVER or the user's server). It
// connects on first use and again after the server went away.
std::unique_ptr<IAudioHal> CreatePulseAudioHal(const std::string& server = "");

// Ids containing this mark name devices the SDK made for itself; they are
// never offered as devices.
inline constexpr const char* kSdkOwnAudioDeviceMark = "tesmarin.tap-aggregate-";

}  // namespace orvan::internal
