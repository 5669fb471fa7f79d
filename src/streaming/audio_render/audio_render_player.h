// The audio output of the SDK's players and previews: a paced render queue
// pulled by one render device, behind a small surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "streaming/audio_render/audio_render_device.h"
#include "streaming/audio_render/paced_audio_render_queue.h"

namespace orvan::internal {

// Threads: control calls from the player's control thread; queueAudio from
// its decoding thread (it may block up to 200 ms for room). The device's
// render thread calls into the queue only; the clock callback runs there.
class AudioRenderPlayer {
 public:
  // Takes the device; it may be empty (initialize then fails).
  explicit AudioRenderPlayer(std::unique_ptr<IAudioRenderDevice> device);
  ~AudioRenderPlayer();
  AudioRenderPlayer(const AudioRenderPlayer&) = delete;
  AudioRenderPlayer& operator=(const AudioRenderPlayer&) = delete;

  // 0, or the device's failure code (-1 without a device); the device is
  // closed again on failure. Again after release is allowed.
  int initialize();
  // 0 when playing afterwards; a device that does not start gives its code
  // and leaves the queue stopped so that producers are not held back.
  int startPlayback();
  void pausePlayback();  // queued audio is kept
  void stopPlayback();   // queued audio is discarded
  void release();
  // Queued only while initialised and playing or paused; dropped otherwise,
  // and when the queue was flushed since `flushes()` gave `flushesSeen`.
  void queueAudio(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ptsNs,
                  double rate, uint64_t flushesSeen = PacedAudioRenderQueue::kFlushesAtCall);
  uint64_t flushes() const { return queue_.flushes(); }
  void setAudioClockCallback(std::function<void(double)> callback);
  void setPlaybackRate(double rate);
  void setVolume(float volume);  // clamped to [0, 1]
  float volume() const;
  int setPlaybackDevice(const std::string& deviceUid);
  std::string playbackDevice() const;
  void clearQueue();
  void flushForSeek();

  bool isInitialized() const { return initialized_; }
  bool isPlaying() const { return playing_; }
  bool isPaused() const { return paused_; }

 private:
  PacedAudioRenderQueue queue_;
  std::unique_ptr<IAudioRenderDevice> device_;
  mutable std::mutex deviceIdMutex_;
  std::string deviceId_;
  // Written by the control thread, read by the decoding thread too.
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> paused_{false};
  float volume_ = 1.0f;
};

}  // namespace orvan::internal
