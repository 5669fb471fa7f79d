// The library's sample-rate converter: one 10 ms block of mono audio in,
// one 10 ms block out, filter state kept across blocks. A polyphase
// windowed-sinc converter for any pair of rates that are multiples of 100
// (the platform's converter where there is one; this build has none).
#pragma once

#include <cstdint>

namespace orvan::dorevi {

struct aec_native_resampler;

// Null for rates that are not positive multiples of 100 or out of memory.
aec_native_resampler* aec_native_resampler_create(int in_rate, int out_rate);
aec_native_resampler* aec_native_resampler_create_i16(int in_rate, int out_rate);
// in_rate/100 samples in, out_rate/100 out: 0, or -1 for a null argument or
// an object made for the other sample type.
int aec_native_resampler_process(aec_native_resampler* resampler, const float* in, float* out);
// Returns the output block length in frames, or -1.
int aec_native_resampler_process_i16(aec_native_resampler* resampler, const int16_t* in, int16_t* out);
void aec_native_resampler_destroy(aec_native_resampler* resampler);
// Frames per block of each side.
int aec_native_resampler_input_frames(const aec_native_resampler* resampler);
int aec_native_resampler_output_frames(const aec_native_resampler* resampler);

}  // namespace orvan::dorevi
