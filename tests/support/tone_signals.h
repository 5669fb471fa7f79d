// Tones for audio tests: a WAV file of a sine to play into a sound server,
// and the power of one frequency in captured samples.
#pragma once

#include <string>
#include <vector>

namespace orvan::test {

// A 48 kHz stereo 16-bit WAV file of a sine of `amplitude` (of full scale).
std::string SineWav(double hz, double amplitude, double seconds);

// Power of `hz` in mono 48 kHz samples (Goertzel), normalised by length.
double TonePower(const std::vector<double>& samples, double hz);

// Power of `hz` relative to the whole signal's power, in dB (0 for a pure
// tone, very negative when the tone is absent).
double ToneShareDb(const std::vector<double>& samples, double hz);

}  // namespace orvan::test
