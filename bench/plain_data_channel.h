// The same measurements on bare libwebrtc data channels, as a baseline for
// orvan-data-channel-bench: two peer connections in this process, one
// negotiated ordered reliable channel, no engine in between, libwebrtc's own
// sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::bench {

struct PlainFigures {
  std::vector<double> latenciesMs;  // one-way, sorted
  // The same from each message's due time: Send blocks until the network
  // thread took the message, so a slow one makes the next sends late, and
  // that wait is only seen here.
  std::vector<double> fromDueMs;
  int lost = 0;
  double mibPerSecond = 0;
  std::string error;  // empty on success
};

// Where the two peer connections live.
enum class PlainStacks {
  kShared,    // one factory: both ends on one network thread
  kSeparate,  // a factory (and threads) each, as two processes would be
};

// `events` text messages one every `intervalUs`, then `bytes` in 64 KiB
// binary messages, sending only while at most 4 MiB is buffered.
PlainFigures MeasurePlainDataChannel(PlainStacks stacks, int events, int intervalUs,
                                     uint64_t bytes);

}  // namespace orvan::bench
