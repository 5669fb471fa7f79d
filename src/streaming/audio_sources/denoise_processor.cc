#include "streaming/audio_sources/denoise_processor.h"

namespace orvan::internal {

DenoiseProcessor::DenoiseProcessor() = default;

DenoiseProcessor::~DenoiseProcessor() {
  enabled_ = false;
  input_.clear();
  output_.clear();
}

bool DenoiseProcessor::initializeFromConfig(int /*sampleRate*/) { return false; }

void DenoiseProcessor::process(int16_t* /*samples*/, int /*frames*/, int /*channels*/,
                               int /*sampleRate*/) {}

void DenoiseProcessor::reset() {}

void DenoiseProcessor::unload() { enabled_ = false; }

}  // namespace orvan::internal
