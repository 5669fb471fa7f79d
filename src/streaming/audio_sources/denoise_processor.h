// A denoise stage that does nothing yet: no model is loaded, so
// initializeFromConfig() fails and callers drop the processor.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::internal {

class DenoiseProcessor {
 public:
  DenoiseProcessor();
  ~DenoiseProcessor();

  // Always false: nothing is loaded.
  bool initializeFromConfig(int sampleRate);
  // Leaves the samples unchanged.
  void process(int16_t* samples, int frames, int channels, int sampleRate);
  void reset();
  void unload();

  bool enabled() const { return enabled_; }
  int sampleRate() const { return sampleRate_; }

 private:
  int sampleRate_ = 48000;
  bool enabled_ = false;
  std::vector<float> input_;
  std::vector<float> output_;
};

}  // namespace orvan::internal
