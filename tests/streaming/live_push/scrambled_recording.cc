#include "streaming/live_push/scrambled_recording.h"

#include <sstream>

#include "streaming/live_push/payload_scrambler.h"
#include "support/run_command.h"

namespace orvan::test {
namespace {

constexpr int kShownErrorLines = 6;

}  // namespace

std::string DecodeErrors(const std::string& path) {
  std::string out;
  RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -f null - 2>&1", out);
  // The null muxer's own complaints (wall-clock video stamps closer than a
  // frame interval) say nothing about decoding.
  std::string decoding;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[null @") == std::string::npos && line.find("Last message repeated") == std::string::npos) {
      decoding += line + "\n";
    }
  }
  return decoding;
}

std::string ScrambledRecordingFault(const std::string& path, std::vector<FlvTag> tags, const std::string& hexKey,
                                    const TempDir& dir) {
  if (DecodeErrors(path).empty()) return "the recording decodes cleanly: it went out clear";
  uint8_t key[internal::kXorKeyCapacity];
  const size_t keyLength = internal::ParseXorKeyHex(hexKey, key, sizeof key);
  if (keyLength == 0) return "the key does not parse";
  for (FlvTag& tag : tags) {
    if (tag.isVideo() && !tag.videoSequenceHeader() && tag.body.size() > 5) {
      internal::DecryptVideoPacket(tag.body.data() + 5, tag.body.size() - 5, key, keyLength, true);
    } else if (tag.isAudio() && !tag.audioSequenceHeader() && tag.body.size() > 2) {
      internal::XorAudioFull(tag.body.data() + 2, tag.body.size() - 2, key, keyLength);
    }
  }
  const std::string restored = dir.file("restored.flv");
  if (!WriteFlvFile(restored, tags)) return "the restored copy could not be written";
  const std::string errors = DecodeErrors(restored);
  if (errors.empty()) return "";
  // The first lines tell enough (a garbled stream gives hundreds).
  size_t end = 0;
  for (int line = 0; line < kShownErrorLines && end != std::string::npos; ++line) end = errors.find('\n', end + 1);
  return "restored under the key it does not decode cleanly:\n" + errors.substr(0, end);
}

}  // namespace orvan::test
