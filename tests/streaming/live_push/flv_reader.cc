#include "streaming/live_push/flv_reader.h"

#include <fstream>
#include <iterator>

#include "streaming/live_push/flv_tag_writer.h"

namespace orvan::test {

std::string FlvTag::audioFourCc() const {
  if (soundFormat() != 9 || body.size() < 5) return {};
  return std::string(body.begin() + 1, body.begin() + 5);
}

bool FlvTag::audioSequenceHeader() const {
  if (soundFormat() == 9) return (body[0] & 0x0F) == 0;
  return body.size() > 1 && body[1] == 0;
}

std::vector<uint8_t> FlvTag::payload() const {
  size_t skip = 0;
  if (isVideo()) skip = 5;
  if (isAudio()) skip = soundFormat() == 9 ? 5 : 2;
  if (body.size() < skip) return {};
  return std::vector<uint8_t>(body.begin() + static_cast<long>(skip), body.end());
}

bool ReadFlvFile(const std::string& path, std::vector<FlvTag>* tags, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 13 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') {
    *error = path + " is not an FLV file (" + std::to_string(data.size()) + " bytes)";
    return false;
  }
  size_t at = (size_t{data[5]} << 24 | size_t{data[6]} << 16 | size_t{data[7]} << 8 | data[8]) + 4;
  tags->clear();
  while (at + 11 <= data.size()) {
    FlvTag tag;
    tag.type = data[at] & 0x1F;
    size_t size = size_t{data[at + 1]} << 16 | size_t{data[at + 2]} << 8 | data[at + 3];
    tag.timestampMs = uint32_t{data[at + 4]} << 16 | uint32_t{data[at + 5]} << 8 | data[at + 6] |
                      uint32_t{data[at + 7]} << 24;
    if (at + 11 + size > data.size()) break;
    tag.body.assign(data.begin() + static_cast<long>(at + 11), data.begin() + static_cast<long>(at + 11 + size));
    tags->push_back(std::move(tag));
    at += 11 + size + 4;
  }
  return true;
}

}  // namespace orvan::test

namespace orvan::test {

bool WriteFlvFile(const std::string& path, const std::vector<FlvTag>& tags) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&out](const std::vector<uint8_t>& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  put(internal::FlvTagWriter::FileHeader(true, true));
  for (const FlvTag& tag : tags) put(internal::FlvTagWriter::Tag(tag.type, tag.timestampMs, tag.body));
  return out.good();
}

}  // namespace orvan::test
