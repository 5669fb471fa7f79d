// The echo canceller's conversions to 16 kHz (its delay finders and capture
// reference work there): decimation by 2 or 3 through a fixed 61-tap
// linear-phase low-pass, and 24 kHz through the library's converter in
// 10 ms frames. Codes of the library (0, 12000..12003).
#pragma once

#include <cstdint>

namespace orvan::dorevi {

struct aec_resampler;

// Equal rates copy; 32000, 48000 and 24000 to 16000 decimate by 2, by 3 or
// convert; any other pair is 12003, a rate not positive 12000.
int aec_resampler_create(int in_rate, int out_rate, aec_resampler** out);
void aec_resampler_destroy(aec_resampler* r);
// n <= 480 input samples; *out_count gets what was written (0 unless the
// call succeeds). The converter path hands out 2n/3 samples per call once
// it has that many.
int aec_resampler_process(aec_resampler* r, const float* in, int n, float* out, int capacity, int* out_count);
// The converter path alone: stages input and converts at most one 10 ms
// frame per call into 160 samples (*out_count 160 or 0).
int aec_resampler_process_frame(aec_resampler* r, const float* in, int n, float* out, int* out_count);

}  // namespace orvan::dorevi
