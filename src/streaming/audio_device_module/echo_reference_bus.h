// The process-wide echo reference: what every playing module plays, fanned
// out to every echo canceller.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "streaming/audio_device_module/echo_reference_chunk.h"
#include "streaming/audio_device_module/echo_reference_mixer.h"

namespace orvan::streaming {

// Players push 10 ms chunks of 48000 Hz stereo under a key of their own (their
// address); each subscriber gets its own mixer. Lock order: the bus, then a
// mixer. Free-threaded.
class EchoReferenceBus {
 public:
  // Created on first use, lives until process exit.
  static EchoReferenceBus& instance();

  // A new, empty mixer that receives every later push. The bus holds it
  // weakly: it lives as long as the subscriber keeps it.
  std::shared_ptr<EchoReferenceMixer> subscribe();
  // On a playout thread: one played chunk of source `key`.
  void pushRender(const void* key, const EchoReferenceChunk& chunk);
  // The source stopped playing: forget it in every mixer.
  void releaseSource(const void* key);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EchoReferenceMixer>> mixers_;
};

// Converts one played 10 ms block (any rate 8000..192000 Hz that is a multiple
// of 100, mono or stereo, interleaved 16-bit) to a reference chunk and pushes
// it under `key`. Blocks in other shapes are ignored. One instance per
// playout thread: it keeps a resampler and scratch space (no allocation in
// steady state). Render-side players (the render player, a playout module)
// feed the echo reference through it.
class EchoReferenceFeeder {
 public:
  explicit EchoReferenceFeeder(const void* key);
  ~EchoReferenceFeeder();
  EchoReferenceFeeder(const EchoReferenceFeeder&) = delete;
  EchoReferenceFeeder& operator=(const EchoReferenceFeeder&) = delete;

  // True when the block was accepted and pushed.
  bool pushPlayed(const int16_t* samples, int frames, int channels, int sampleRate);
  // Forgets this source on the bus (playback stopped).
  void release();

 private:
  struct Resampler;
  const void* key_;
  std::unique_ptr<Resampler> resampler_;
};

}  // namespace orvan::streaming
