#include "streaming/audio_sources/sample_gain.h"

namespace orvan::internal {

void ScaleSamples(const int16_t* in, int16_t* out, size_t count, float gain) {
  for (size_t i = 0; i < count; ++i) {
    float scaled = static_cast<float>(in[i]) * gain;
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32768.0f) scaled = -32768.0f;
    out[i] = static_cast<int16_t>(scaled);  // the conversion truncates toward zero
  }
}

}  // namespace orvan::internal
