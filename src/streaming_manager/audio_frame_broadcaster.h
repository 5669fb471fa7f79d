// Hands each captured PCM chunk to every registered sink (the RTMP audio
// encoder "rtmp-audio-encoder", the audio preview "preview-player") in
// registration order. Sinks are held weakly: one its owner destroyed drops
// out by itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/audio_frame.h"

namespace orvan::internal {

// Sinks are orvan::IAudioFrameSink (orvan/audio_frame.h), which the audio
// encoders (orvan/audio_encoder.h) implement; a sink that is not ready gets no
// frames and stays registered.

// Free-threaded. Sinks are called after the broadcaster's lock is released
// (on a strong reference taken under it), so a sink may add or remove sinks
// from inside onAudioFrame; a sink removed during a delivery may still get
// that one frame.
class AudioFrameBroadcaster {
 public:
  // Null: nothing. A sink already registered keeps its one entry. Null
  // `name`: "sink".
  void addSink(const std::shared_ptr<IAudioFrameSink>& sink, const char* name);
  // Removes every entry of `sink` and every entry whose sink is gone.
  void removeSink(const IAudioFrameSink* sink);
  void broadcast(const AudioFrame& frame);
  // Entries, those whose sink is gone included.
  size_t sinkCount() const;

 private:
  struct Entry {
    std::weak_ptr<IAudioFrameSink> sink;
    std::string name;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orvan::internal
