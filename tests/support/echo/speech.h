// Real speech for echo tests: espeak-ng speaks a fixed text, ffmpeg brings it
// to the wanted rate. Mono 16-bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::test {

enum class Talker { kFarEnd, kNearEnd };

// A few sentences of the talker at rate_hz; empty when espeak-ng or ffmpeg
// is missing or fails.
std::vector<int16_t> SpokenSentences(Talker talker, int rate_hz);

// `text` in espeak-ng's `voice` at `words_per_minute`, at rate_hz; empty as
// above. Voice and text go into a shell command: only fixed ones, never
// outside input.
std::vector<int16_t> Spoken(const std::string& voice, int words_per_minute, const std::string& text, int rate_hz);

}  // namespace orvan::test
