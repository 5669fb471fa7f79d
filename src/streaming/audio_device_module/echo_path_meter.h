// The levels along the microphone's echo path over a window of chunks, for
// the log: how loud the far end played, what the microphone heard, what the
// canceller left and what went out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvan::streaming {

// Not thread-safe: used under the echo processor's lock.
class EchoPathMeter {
 public:
  enum Point { kReference, kMicrophone, kCancelled, kOutput, kPointCount };

  explicit EchoPathMeter(int windowChunks) : windowChunks_(windowChunks) {}

  void add(Point point, const int16_t* samples, size_t count);
  // Ends a chunk. True when it completed a window: the levels then describe
  // that window until the next call.
  bool endChunk();
  // Mean power in dBFS (-120 for silence or nothing measured).
  double levelDbfs(Point point) const;

 private:
  const int windowChunks_;
  int chunks_ = 0;
  std::array<double, kPointCount> sums_{};
  std::array<size_t, kPointCount> counts_{};
  std::array<double, kPointCount> levels_{};
};

}  // namespace orvan::streaming
