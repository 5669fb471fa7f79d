#include "support/echo/speech.h"

#include <cstdio>
#include <string>

namespace orvan::test {
namespace {

// Fixed texts and voices: nothing from outside reaches the command line.
constexpr char kFarText[] =
    "The quick brown fox jumps over the lazy dog. Please call me back when you can. "
    "We will meet at the station at half past nine tomorrow morning.";
constexpr char kNearText[] =
    "I can hear you clearly now. Let us go over the numbers once more before lunch. "
    "Seven, three, eight, one, and the total is nineteen.";

}  // namespace

std::vector<int16_t> Spoken(const std::string& voice, int words_per_minute, const std::string& text, int rate_hz) {
  const std::string command = "espeak-ng -v " + voice + " -s " + std::to_string(words_per_minute) + " --stdout '" +
                              text + "' 2>/dev/null | ffmpeg -v error -f wav -i - -ac 1 -ar " +
                              std::to_string(rate_hz) + " -f s16le - 2>/dev/null";
  std::vector<int16_t> samples;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return samples;
  int16_t buffer[4096];
  size_t got;
  while ((got = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + got);
  if (pclose(pipe) != 0) samples.clear();
  return samples;
}

std::vector<int16_t> SpokenSentences(Talker talker, int rate_hz) {
  const bool far = talker == Talker::kFarEnd;
  return Spoken(far ? "en-us" : "en+f3", far ? 165 : 150, far ? kFarText : kNearText, rate_hz);
}

}  // namespace orvan::test
