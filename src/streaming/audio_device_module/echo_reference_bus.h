// The process-wide echo reference: what every playing module plays, and
// when it is heard, fanned out to every echo canceller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/audio_device_module/echo_reference_chunk.h"
#include "streaming/audio_device_module/echo_reference_mixer.h"

namespace orvan::streaming {

// Players push 10 ms chunks of 48000 Hz stereo under a key of their own (their
// address), each with the steady-clock time its first frame is heard; each
// subscriber gets its own mixer. Lock order: the bus, then a mixer.
// Free-threaded.
class EchoReferenceBus {
 public:
  // Created on first use, lives until process exit.
  static EchoReferenceBus& instance();

  // A new, empty mixer that receives every later push. The bus holds it
  // weakly: it lives as long as the subscriber keeps it.
  std::shared_ptr<EchoReferenceMixer> subscribe();
  // On a playout thread: one played chunk of source `key`.
  void pushRender(const void* key, const EchoReferenceChunk& chunk, int64_t playTimeNs);
  // The source stopped playing: forget it in every mixer.
  void releaseSource(const void* key);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EchoReferenceMixer>> mixers_;
};

// Converts played audio (any rate 8000..192000 Hz that is a multiple of 100,
// mono or stereo, interleaved 16-bit) to reference chunks and pushes them
// under `key`. One instance per playout thread: it keeps a resampler, a
// partial block and scratch space (no allocation in steady state).
class EchoReferenceFeeder {
 public:
  explicit EchoReferenceFeeder(const void* key);
  ~EchoReferenceFeeder();
  EchoReferenceFeeder(const EchoReferenceFeeder&) = delete;
  EchoReferenceFeeder& operator=(const EchoReferenceFeeder&) = delete;

  // One whole 10 ms block, its first frame heard at `playTimeNs` (steady
  // clock). True when the block was accepted and pushed; blocks in other
  // shapes are ignored.
  bool pushPlayed(const int16_t* samples, int frames, int channels, int sampleRate,
                  int64_t playTimeNs);
  // What a device was just handed, any number of frames, its first frame
  // heard at `playTimeNs`: cut into 10 ms blocks (a partial block waits for
  // the next call) and pushed. A change of format starts a new block.
  void pushDeviceAudio(const int16_t* samples, size_t frames, size_t channels, int sampleRate,
                       int64_t playTimeNs);
  // Forgets this source on the bus (playback stopped). Any thread.
  void release();

 private:
  struct Resampler;
  const void* key_;
  std::unique_ptr<Resampler> resampler_;
};

}  // namespace orvan::streaming
