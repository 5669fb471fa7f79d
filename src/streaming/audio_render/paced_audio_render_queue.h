// The end of every playback road: decoded 16-bit PCM goes in with its
// presentation time, the audio device pulls exactly what it needs. In between
// the queue converts to the device's format, applies the volume, bounds the
// audio held and keeps the audible clock (the media time the listener hears).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "streaming/audio_render/render_resampler.h"

namespace orvan::internal {

// Threads: producers (decoding threads) call queueRaw, which may block up to
// 200 ms; the device's real-time render thread calls fillDevice; control
// calls come from the player's thread. Everything is guarded by one mutex;
// the clock callback is called on the render thread after it was released.
class PacedAudioRenderQueue {
 public:
  // How long one queueRaw waits for room before it drops the oldest audio.
  static constexpr int64_t kBackPressureMs = 200;
  static constexpr double kMinRate = 0.25;
  static constexpr double kMaxRate = 4.0;
  // A timestamp this far from the clock re-anchors it (logged).
  static constexpr double kReanchorSeconds = 1.0;

  PacedAudioRenderQueue() = default;
  PacedAudioRenderQueue(const PacedAudioRenderQueue&) = delete;
  PacedAudioRenderQueue& operator=(const PacedAudioRenderQueue&) = delete;

  // Called by a render device when it opens: a new empty epoch with an
  // unknown clock. `fixedBufferSeconds` is the output latency behind
  // fillDevice, subtracted from the clock.
  void configureOutput(int sampleRate, int channels, double fixedBufferSeconds);
  // `flushesSeen` of queueRaw: the flush count when the call was made.
  static constexpr uint64_t kFlushesAtCall = std::numeric_limits<uint64_t>::max();
  // Producer side: frames x channels interleaved samples stamped `ptsNs`,
  // stretched for `rate` (<= 0: the queue's current rate). Holds a quarter
  // second of input at most: waits for room up to 200 ms while running, then
  // drops the oldest audio. Dropped when the queue was flushed after
  // `flushes()` read `flushesSeen`, or while this call waited for room: a
  // flush ends what came before it, even audio still on its way in.
  void queueRaw(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ptsNs,
                double rate, uint64_t flushesSeen = kFlushesAtCall);
  // How many times the queue was emptied (clear, flushForSeek, a new output).
  uint64_t flushes() const;
  // Consumer side: writes up to `frames` output frames (int16, or float when
  // `asFloat`) and returns how many; the device plays silence for the rest.
  size_t fillDevice(void* buffer, size_t frames, bool asFloat);

  // Clamped to [0.25, 4]; stamps frames queued without a rate of their own.
  void setRate(double rate);
  double rate() const;
  // Playback volume in [0, 1].
  void setGain(float gain);
  // Receives the audible media time in seconds, on the render thread; must
  // not block.
  void setClockCallback(std::function<void(double)> callback);
  void start();
  void stop();
  bool running() const { return running_.load(); }
  // Empties the queue and forgets the clock; the output format stays.
  void clear();
  void flushForSeek();

  // For tests and statistics: samples queued but not yet converted.
  uint64_t rawSamples() const;

 private:
  struct RawFrame {
    std::vector<int16_t> samples;
    int channels = 0;
    int sampleRate = 0;
    double rate = 1.0;
    int64_t pts = 0;
  };
  struct Segment {
    std::vector<int16_t> samples;
    double rate = 1.0;
    int64_t pts = -1;
    uint64_t read = 0;  // samples already consumed
  };

  void resetLocked();
  void refillLocked(size_t wantedSamples);

  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<RawFrame> rawFrames_;
  uint64_t rawSamples_ = 0;
  uint64_t rawLimit_ = 0;
  std::deque<Segment> segments_;
  uint64_t segmentSamples_ = 0;
  int outputRate_ = 0;
  int outputChannels_ = 0;
  double fixedBufferSeconds_ = 0.0;
  double clock_ = std::numeric_limits<double>::quiet_NaN();  // NaN: unknown
  bool anchored_ = false;
  uint64_t flushes_ = 0;
  int lastInputRate_ = 0;
  int lastInputChannels_ = 0;
  float gain_ = 1.0f;
  double rate_ = 1.0;
  RenderResampler resampler_;
  std::vector<int16_t> converted_;  // render thread, under the mutex
  std::atomic<bool> running_{false};

  std::mutex clockMutex_;
  std::function<void(double)> clockCallback_;
};

}  // namespace orvan::internal
