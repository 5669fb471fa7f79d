// Converts interleaved 16-bit PCM between any two rates and channel counts
// (libswresample, default channel layouts), keeping its context between calls.
#pragma once

#include <cstdint>
#include <vector>

struct SwrContext;

namespace orvan::internal {

// Not thread-safe: its owner serialises the calls.
class RenderResampler {
 public:
  RenderResampler() = default;
  ~RenderResampler();
  RenderResampler(const RenderResampler&) = delete;
  RenderResampler& operator=(const RenderResampler&) = delete;

  // Converts `frames` input frames into `out` (replaced). The context is
  // rebuilt only when one of the four format values changes. False on a
  // failure (logged with `tag`); `out` is then empty.
  bool convert(const char* tag, const int16_t* in, int frames, int inRate, int inChannels,
               int outRate, int outChannels, std::vector<int16_t>& out);
  // Frees the context (a new output format, or buffered state to forget).
  void reset();

 private:
  SwrContext* context_ = nullptr;
  int inRate_ = 0;
  int inChannels_ = 0;
  int outRate_ = 0;
  int outChannels_ = 0;
};

}  // namespace orvan::internal
