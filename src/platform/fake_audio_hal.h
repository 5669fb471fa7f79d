// An in-memory sound server, scripted by tests: for what a real server does
// not do on demand (a rate change under a running stream, a device that stays
// listed but delivers nothing, a server that fails every request).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_hal.h"

namespace orvan::internal {

// Streams get the device's own format (no conversion). Capture data flow only
// when a test pushes them and playback only when a test pulls; handlers then
// run on the pushing or pulling thread, and change notifications run on the
// thread that made the change. Free-threaded.
class FakeAudioHal : public IAudioHal {
 public:
  FakeAudioHal();
  ~FakeAudioHal() override;

  // ---- Scripting. Each change that a watch would see notifies the watches.
  // Appends the device (its index is assigned); replaces one with the same
  // direction and id in place.
  void addDevice(AudioHalDevice device);
  // Streams on the device end with onFailed(kNotFound). False when unknown.
  bool removeDevice(bool input, const std::string& id);
  bool renameDevice(bool input, const std::string& id, const std::string& name);
  // A device not present stays listed; its streams receive nothing.
  bool setPresent(bool input, const std::string& id, bool present);
  // A stalled device looks healthy but its streams receive nothing.
  bool setStalled(bool input, const std::string& id, bool stalled);
  // Empty: no default device.
  void setDefault(bool input, const std::string& id);
  bool setVolume(bool input, const std::string& id, float volume);
  bool setMuted(bool input, const std::string& id, bool muted);
  // Without controls, volume and mute answer kNotSupported.
  bool setHasControls(bool input, const std::string& id, bool hasControls);
  // Every request answers kFailed while set.
  void setFailing(bool failing);
  // Changes the device's format; running streams announce it (onFormatChanged
  // on this thread) and deliver in it from then on.
  bool changeFormat(bool input, const std::string& id, const AudioStreamFormat& format);

  // ---- Driving streams. Return how many streams took part.
  // Hands `frames` frames (interleaved, in each stream's format) to every
  // started capture stream on `id` (an empty id: those following the default).
  int32_t pushCapture(const std::string& id, const int16_t* pcm, int32_t frames,
                      int64_t captureTimeNs);
  // Asks every started playback stream on `id` for `frames` frames; the
  // samples of the last one that answered are left in `out`.
  int32_t pullPlayback(const std::string& id, int32_t frames, std::vector<int16_t>& out);
  // Open streams of a direction, started or not.
  int32_t openStreamCount(bool input) const;

  // ---- IAudioHal
  AudioHalStatus listDevices(std::vector<AudioHalDevice>& out) override;
  AudioHalStatus defaultDevice(bool input, std::string& id) override;
  AudioHalStatus volume(bool input, const std::string& id, float& volume) override;
  AudioHalStatus muted(bool input, const std::string& id, bool& muted) override;
  std::unique_ptr<IAudioHalWatch> watch(std::function<void()> onChange) override;
  std::unique_ptr<IAudioStream> openCapture(const std::string& id, const AudioStreamFormat& wanted,
                                            AudioCaptureHandlers handlers,
                                            AudioHalStatus* status) override;
  std::unique_ptr<IAudioStream> openPlayback(const std::string& id,
                                             const AudioStreamFormat& wanted,
                                             AudioPlaybackHandlers handlers,
                                             AudioHalStatus* status) override;

  struct State;  // shared with the streams and watches it made

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvan::internal
