// What the library keeps apart from its signal processing: the log sink
// every diagnostic line goes through (unset in the SDK, so the library is
// silent there) and a portable packed real FFT that the processing itself
// does not use (it has the families of fft.h).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace orvan::dorevi {

// One process-wide sink; null (the start value) discards every line. Not
// synchronised: set it before any uplink runs.
void aec_port_set_log_sink(void (*sink)(const char* line));
// Formats into 512 bytes (longer text is cut), strips trailing CR and LF and
// hands a non-empty line to the sink. Returns the formatted length, 0 when
// the format or the sink is null, negative on a formatting error.
int aec_port_vlog(const char* format, va_list args);
// Standard error goes to the sink; any other file is written to.
int aec_port_fprintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Real FFT of even size n whose half size factors into 2, 3 and 5 (at most
// 16 factors); null otherwise.
struct aec_port_rfft;
aec_port_rfft* aec_port_rfft_create(int n);
void aec_port_rfft_destroy(aec_port_rfft* setup);
// Forward transform of n samples into n packed values: out[0] DC, out[1]
// Nyquist, then Re and -Im of bins 1..n/2-1; unscaled.
void aec_port_rfft_packed(aec_port_rfft* setup, const float* in, float* out);

}  // namespace orvan::dorevi
