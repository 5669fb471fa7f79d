// The audio HAL on a PulseAudio server (pulseaudio or pipewire-pulse).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_hal.h"
#include "platform/audio_hal_watchers.h"
#include "platform/linux/pulse_connection.h"

namespace orvan::internal {

// Queries run on one connection of the HAL; each stream has a connection and
// loop thread of its own, so a stream's handlers may query the HAL.
// Free-threaded; queries must not be made from the HAL's own loop thread.
class PulseAudioHal : public IAudioHal {
 public:
  explicit PulseAudioHal(std::string server);
  ~PulseAudioHal() override;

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

 private:
  // With the loop locked and connected: one device by direction and id (empty:
  // the default).
  AudioHalStatus readDevice(bool input, const std::string& id, AudioHalDevice* device,
                            float* volume, bool* muted);

  const std::string server_;
  std::shared_ptr<AudioHalWatchers> watchers_;
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace orvan::internal
