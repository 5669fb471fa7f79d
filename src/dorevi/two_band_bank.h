// Two-band split of 16-bit audio at a quarter of its rate (32 kHz into two
// 16 kHz bands, 48 kHz into two 24 kHz halves) by two branches of five
// polyphase all-pass sections each, and the merge back. Integer arithmetic
// in Q10 with 16-bit saturation of the bands and of the output.
#pragma once

#include <cstdint>

namespace orvan::dorevi {

struct aec_qmf32 {
  static constexpr int kSections = 5;
  // Per branch (A, B) and section: previous input and previous output, Q10.
  struct Section {
    int32_t in = 0;
    int32_t out = 0;
  };
  Section analysis[2][kSections];
  Section synthesis[2][kSections];
};

// Reads 2 * count samples, writes count samples to each band; count <= 0
// does nothing.
void aec_qmf32_analyze(aec_qmf32* object, const int16_t* in, int16_t* low, int16_t* high, int count);
// Writes 2 * count samples.
void aec_qmf32_synthesize(aec_qmf32* object, const int16_t* low, const int16_t* high, int16_t* out, int count);

}  // namespace orvan::dorevi
