// Tones for audio tests: a WAV file of a sine to play into a sound server,
// and the power of one frequency in captured samples.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Interleaved 16-bit sine of `channels` identical channels at `rate`,
// starting at sample `offset` of the same wave (so that chunks join).
std::vector<int16_t> Sine(double hz, double amplitude, int rate, int frames, int channels,
                          int64_t offset = 0);

// One channel of interleaved samples, as doubles.
std::vector<double> Channel(const std::vector<int16_t>& interleaved, int channels,
                            int channel = 0);

// Peak amplitude (in sample units) of the component at `hz` of 48 kHz samples;
// exact for a whole number of periods.
double ToneAmplitude(const std::vector<double>& samples, double hz);

double Rms(const std::vector<double>& samples);
double Db(double ratio);  // 20 log10

// The frequency of a clean tone from its rising zero crossings (interpolated
// between samples); 0 without two crossings.
double ZeroCrossingFrequency(const std::vector<double>& samples, int rate);
// The median of ZeroCrossingFrequency over consecutive windows of
// `windowFrames`: a few windows broken by a dropout (a loaded machine) do not
// move it.
double MedianZeroCrossingFrequency(const std::vector<double>& samples, int rate,
                                   size_t windowFrames);

}  // namespace orvan::test
