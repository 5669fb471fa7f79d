// Real speech for echo tests: espeak-ng speaks a fixed text, ffmpeg brings it
// to the wanted rate. Mono 16-bit.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::test {

enum class Talker { kFarEnd, kNearEnd };

// A few sentences of the talker at rate_hz; empty when espeak-ng or ffmpeg
// is missing or fails.
std::vector<int16_t> SpokenSentences(Talker talker, int rate_hz);

}  // namespace orvan::test
