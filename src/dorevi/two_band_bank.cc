#include "dorevi/two_band_bank.h"

#include <algorithm>
#include <limits>

namespace orvan::dorevi {
namespace {

// All-pass coefficients (unsigned Q16), sections in series; branch A
// carries the odd samples, branch B the even ones.
constexpr uint32_t kAllPass[2][aec_qmf32::kSections] = {{6448, 36904, 56090, 62838, 64887},
                                                        {21380, 48624, 60430, 64153, 65347}};
constexpr int kBranchA = 0;
constexpr int kBranchB = 1;

int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// One sample through a branch's five sections.
int32_t Branch(aec_qmf32::Section* sections, const uint32_t* coefficients, int32_t x) {
  for (int s = 0; s < aec_qmf32::kSections; ++s) {
    aec_qmf32::Section& section = sections[s];
    const int32_t d = Saturate32(static_cast<int64_t>(x) - section.out);
    const int64_t c = coefficients[s];
    const int64_t y = static_cast<int64_t>(section.in) + (static_cast<int64_t>(d >> 16) * c) +
                      ((static_cast<int64_t>(d & 0xFFFF) * c) >> 16);
    section.in = x;
    section.out = static_cast<int32_t>(y);  // wraps like the 32-bit accumulator it models
    x = section.out;
  }
  return x;
}

}  // namespace

void aec_qmf32_analyze(aec_qmf32* object, const int16_t* in, int16_t* low, int16_t* high, int count) {
  if (!object || count <= 0) return;
  for (int k = 0; k < count; ++k) {
    const int64_t a = Branch(object->analysis[kBranchA], kAllPass[kBranchA], static_cast<int32_t>(in[2 * k + 1]) * 1024);
    const int64_t b = Branch(object->analysis[kBranchB], kAllPass[kBranchB], static_cast<int32_t>(in[2 * k]) * 1024);
    low[k] = Saturate16((a + b + 1024) >> 11);
    high[k] = Saturate16((a - b + 1024) >> 11);
  }
}

void aec_qmf32_synthesize(aec_qmf32* object, const int16_t* low, const int16_t* high, int16_t* out, int count) {
  if (!object || count <= 0) return;
  for (int k = 0; k < count; ++k) {
    const int32_t difference = (static_cast<int32_t>(low[k]) - high[k]) * 1024;
    const int32_t sum = (static_cast<int32_t>(low[k]) + high[k]) * 1024;
    const int64_t a = Branch(object->synthesis[kBranchA], kAllPass[kBranchA], difference);
    const int64_t b = Branch(object->synthesis[kBranchB], kAllPass[kBranchB], sum);
    out[2 * k] = Saturate16((a + 512) >> 10);
    out[2 * k + 1] = Saturate16((b + 512) >> 10);
  }
}

}  // namespace orvan::dorevi
