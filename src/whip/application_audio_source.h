// The audio track source of a publisher whose sound the application hands
// over as PCM (AUDIO_SOURCE_CUSTOM): the samples go straight to the track's
// sinks (the send stream's encoder) in 10 ms blocks, past the audio device
// module and its processing.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "api/audio_options.h"
#include "api/media_stream_interface.h"

namespace orvan::internal {

// Threads: AddSink and RemoveSink on libwebrtc's worker thread; deliver on
// the application's producer thread (one at a time is not required: blocks
// reach the sinks under one lock, as libwebrtc's send stream needs them
// serialised).
class ApplicationAudioSource : public webrtc::AudioSourceInterface {
 public:
  ApplicationAudioSource();

  // Interleaved 16-bit PCM; cut into 10 ms blocks, the remainder kept for the
  // next call. A change of rate or channel count drops the remainder. Rates
  // that do not divide into 10 ms blocks, and more samples per block than a
  // libwebrtc frame holds, are refused (false).
  bool deliver(const int16_t* samples, int frames, int channels, int sampleRate);
  // Blocks handed to the sinks so far.
  int64_t deliveredBlocks() const;

  // webrtc::AudioSourceInterface
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;
  const cricket::AudioOptions options() const override { return options_; }

 private:
  const cricket::AudioOptions options_;
  mutable std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;  // mutex_
  std::vector<int16_t> pending_;                         // mutex_
  int rate_ = 0;                                         // mutex_
  int channels_ = 0;                                     // mutex_
  int64_t blocks_ = 0;                                   // mutex_
};

// Audio options that switch echo cancellation, noise suppression, automatic
// gain control and the high-pass filter off: published audio is the source's
// as it is.
cricket::AudioOptions UnprocessedAudioOptions();

}  // namespace orvan::internal
