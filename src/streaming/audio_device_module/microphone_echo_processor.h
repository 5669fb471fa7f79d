// Removes the echo of what the machine plays from microphone chunks, against
// the echo reference bus.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "streaming/audio_device_module/dorevi_uplink_stage.h"
#include "streaming/audio_device_module/echo_aware_gain.h"
#include "streaming/audio_device_module/echo_path_meter.h"
#include "streaming/audio_device_module/echo_reference_mixer.h"
#include "streaming/audio_device_module/steady_time_follower.h"
#include "streaming/audio_sources/echo_processor.h"

namespace orvan::streaming {

// One per capture chain that wants echo cancellation. process() runs on the
// capture mix thread every 10 ms; reset() on the thread that (re)starts the
// capture. Lock order: the processor, then its mixer. Any processing error lets
// the microphone through unchanged.
class MicrophoneEchoProcessor : public internal::IEchoProcessor {
 public:
  // The reference is read this far ahead of the microphone: the far end
  // leads its echo, so small timing errors never put the echo before its
  // reference. The pipeline is told it as the stream delay.
  static constexpr int kReferenceLeadMs = 10;
  // The echo path's levels are logged this often (in 10 ms chunks).
  static constexpr int kEchoPathLogChunks = 500;
  // Subscribes to the bus and builds the pipeline: with [audio].aec "dorevi"
  // the uplink library, then high-pass, noise suppression per
  // [audio].dorevi_post_ns and adaptive digital gain; otherwise libwebrtc's
  // AEC3 with the call tuning, high-pass, moderate noise suppression and
  // gain. A processor whose pipeline cannot be built passes audio through.
  MicrophoneEchoProcessor();
  ~MicrophoneEchoProcessor() override;
  MicrophoneEchoProcessor(const MicrophoneEchoProcessor&) = delete;
  MicrophoneEchoProcessor& operator=(const MicrophoneEchoProcessor&) = delete;

  // Cleans one chunk in place. Only 480 frames of 48000 Hz, 1 or 2 channels
  // are processed; anything else is left untouched. The reference is what
  // was heard from `capturedNs` (steady clock; 0: not captured, such as
  // silence standing in for a late microphone) on, read kReferenceLeadMs
  // ahead.
  void process(int16_t* mic, int frames, int channels, int sampleRate,
               int64_t capturedNs) override;
  // Forgets the reference and makes the next chunk re-initialise the pipeline,
  // so a restarted capture never cancels against stale audio.
  void reset() override;
  // Processing failures so far (only the first few are logged).
  int failureCount() const;
  // True when the uplink library cancels the echo (chosen once, at construction).
  bool usesDorevi() const;

 private:
  void processWithAec3(EchoReferenceChunk& reference, int16_t* mic, int channels);
  void processWithDorevi(EchoReferenceChunk& reference, int16_t* mic, int channels);
  void logEchoPath(int64_t capturedAt);
  // When the chunk was captured, on a clock that advances 10 ms per chunk.
  int64_t captureClock(int64_t capturedNs);

  mutable std::mutex mutex_;
  std::shared_ptr<EchoReferenceMixer> mixer_;
  rtc::scoped_refptr<webrtc::AudioProcessing> pipeline_;
  bool needsReset_ = true;
  int failures_ = 0;
  bool haveCaptureClock_ = false;
  int64_t nextCaptureNs_ = 0;
  SteadyTimeFollower captureFollower_;  // capture times are noisy; chunks follow each other
  int captureClockMoves_ = 0;
  EchoPathMeter meter_{kEchoPathLogChunks};
  bool useDorevi_ = false;
  int nlpMode_ = 2;
  std::unique_ptr<DoreviUplinkStage> dorevi_;  // null when the library could not be made
  std::unique_ptr<EchoAwareGain> gain_;  // after either canceller
};

}  // namespace orvan::streaming
