// What a player gets from nginx for a push the manager made: the decoded
// sound, the audio header as ffprobe reads it, and a listener that keeps the
// states and errors the manager reported, in order.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvan/streaming_manager.h"

namespace orvan::test {

// `seconds` of the stream at `url` decoded to mono 48 kHz samples (the
// first `skipSeconds` dropped); empty with ffmpeg's messages in `log` when
// nothing could be read.
std::vector<double> PullAudio(const std::string& url, double seconds, double skipSeconds, std::string* log);

// The audio stream's codec name, sample rate and channels as ffprobe reads
// them from the stream's header ("" and 0 when there is none).
struct AudioHeader {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  std::string raw;
};
AudioHeader ProbeAudioHeader(const std::string& url);

class StateTrail : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>&) override;
  void onError(const StreamingError& error) override;
  bool saw(StreamingState state) const;
  std::vector<StreamingState> states() const;
  std::vector<StreamingError> errors() const;
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<StreamingState, std::string>> states_;
  std::vector<StreamingError> errors_;
};

}  // namespace orvan::test
