// Watches a push's audio from its statistics: a warning (log only) after six
// seconds of captured silence, and one error when no audio has gone out for
// three seconds (a recovery re-arms it).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "orvan/streaming_types.h"

namespace orvan::internal {

// Free-threaded.
class AudioUplinkWatch {
 public:
  // `active`: a push runs with audio; otherwise the watch rests on these
  // figures. The error to report when the uplink has just stalled.
  std::optional<StreamingError> check(const StreamingStats& stats, bool active);

 private:
  std::mutex mutex_;
  uint64_t lastBytesSent_ = 0;
  int64_t lastProgressMs_ = 0;
  int64_t lastSignalMs_ = 0;
  int64_t lastSilenceWarnMs_ = 0;
  bool stalled_ = false;
};

}  // namespace orvan::internal
