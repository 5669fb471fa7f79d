// Reads an FLV file (as nginx records a stream) into its tags, with what the
// tests check: codec ids and FourCCs, sequence-header flags, timestamps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::test {

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script
  uint32_t timestampMs = 0;
  std::vector<uint8_t> body;

  bool isVideo() const { return type == 9; }
  bool isAudio() const { return type == 8; }
  // Video: codec id (7 H.264, 12 HEVC); key frame; sequence header.
  int videoCodecId() const { return body.empty() ? -1 : body[0] & 0x0F; }
  bool videoKeyFrame() const { return !body.empty() && (body[0] >> 4) == 1; }
  bool videoSequenceHeader() const { return body.size() > 1 && body[1] == 0; }
  // Audio: sound format (10 AAC, 9 enhanced); enhanced packet type; FourCC.
  int soundFormat() const { return body.empty() ? -1 : body[0] >> 4; }
  std::string audioFourCc() const;
  bool audioSequenceHeader() const;
  // The codec configuration or media payload after the audio/video header.
  std::vector<uint8_t> payload() const;
};

// False with `error` on a file that is not FLV or is cut inside a tag
// header (a tag cut in its body ends the list).
bool ReadFlvFile(const std::string& path, std::vector<FlvTag>* tags, std::string* error);

// Writes `tags` as an FLV file with audio and video flags.
bool WriteFlvFile(const std::string& path, const std::vector<FlvTag>& tags);

}  // namespace orvan::test
