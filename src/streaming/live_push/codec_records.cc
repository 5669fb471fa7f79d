#include "streaming/live_push/codec_records.h"

#include "platform/aac_codec.h"

#include <cstdint>
#include <iterator>
#include <utility>

namespace orvan::internal {
namespace {

constexpr int kHvccProfileBytes = 13;
constexpr uint8_t kHevcVpsType = 32;
constexpr uint8_t kHevcSpsType = 33;
constexpr uint8_t kHevcPpsType = 34;

std::vector<uint8_t> Stripped(const std::vector<uint8_t>& unit) {
  if (unit.size() == 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return {};
  size_t size = 0;
  const uint8_t* start = StripStartCode(unit.data(), unit.size(), &size);
  return std::vector<uint8_t>(start, start + size);
}

void PutU16(std::vector<uint8_t>* out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

// Start-code length at `i` (3 or 4), 0 when none starts there.
size_t StartCodeAt(const uint8_t* data, size_t size, size_t i) {
  if (i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
  if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
  return 0;
}

}  // namespace

const uint8_t* StripStartCode(const uint8_t* data, size_t size, size_t* outSize) {
  *outSize = size;
  if (data == nullptr || size < 4) return data;
  if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    *outSize = size - 4;
    return data + 4;
  }
  if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
    *outSize = size - 3;
    return data + 3;
  }
  return data;
}

bool ConvertAnnexBToAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  out->clear();
  if (data == nullptr) return false;
  size_t i = 0;
  size_t unitStart = SIZE_MAX;
  auto flush = [&](size_t end) {
    if (unitStart == SIZE_MAX || end <= unitStart) return;
    size_t length = end - unitStart;
    out->push_back(static_cast<uint8_t>(length >> 24));
    out->push_back(static_cast<uint8_t>(length >> 16));
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length));
    out->insert(out->end(), data + unitStart, data + end);
  };
  while (i < size) {
    size_t code = StartCodeAt(data, size, i);
    if (code == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += code;
    unitStart = i;
  }
  flush(size);
  return !out->empty();
}

std::vector<uint8_t> AvccAccessUnit(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  // A start code decides it: no test can tell Annex B from length prefixes
  // whose first unit is 1 or 256 to 511 bytes long, and any Annex-B unit of
  // such a size (or whose units line up so) read as length prefixes goes out
  // broken.
  std::vector<uint8_t> out;
  if (StartCodeAt(data, size, 0) != 0 && ConvertAnnexBToAvcc(data, size, &out)) return out;
  return std::vector<uint8_t>(data, data + size);
}

std::vector<uint8_t> BuildAvcc(const std::vector<uint8_t>& spsIn, const std::vector<uint8_t>& ppsIn) {
  size_t spsSize = 0, ppsSize = 0;
  const uint8_t* sps = StripStartCode(spsIn.data(), spsIn.size(), &spsSize);
  const uint8_t* pps = StripStartCode(ppsIn.data(), ppsIn.size(), &ppsSize);
  std::vector<uint8_t> out;
  out.push_back(1);
  out.push_back(spsSize >= 2 ? sps[1] : 100);
  out.push_back(spsSize >= 3 ? sps[2] : 0);
  out.push_back(spsSize >= 4 ? sps[3] : 31);
  out.push_back(0xFF);
  out.push_back(0xE1);
  PutU16(&out, spsSize);
  if (spsSize > 0) out.insert(out.end(), sps, sps + spsSize);
  out.push_back(1);
  PutU16(&out, ppsSize);
  if (ppsSize > 0) out.insert(out.end(), pps, pps + ppsSize);
  return out;
}

std::vector<uint8_t> BuildHvcc(const std::vector<uint8_t>& vpsIn, const std::vector<uint8_t>& spsIn,
                               const std::vector<uint8_t>& ppsIn) {
  const std::vector<uint8_t> vps = Stripped(vpsIn);
  const std::vector<uint8_t> sps = Stripped(spsIn);
  const std::vector<uint8_t> pps = Stripped(ppsIn);
  if (vps.size() < 3 || sps.size() < 3 || pps.size() < 3) return {};
  // The profile block, read past the NAL header with emulation-prevention
  // bytes removed.
  uint8_t r[kHvccProfileBytes];
  int count = 0;
  int zeros = 0;
  for (size_t i = 2; i < sps.size() && count < kHvccProfileBytes; ++i) {
    uint8_t byte = sps[i];
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    r[count++] = byte;
  }
  if (count < kHvccProfileBytes) return {};
  std::vector<uint8_t> out;
  out.push_back(1);
  out.push_back(r[1]);
  out.insert(out.end(), r + 2, r + 6);
  out.insert(out.end(), r + 6, r + 12);
  out.push_back(r[12]);
  out.push_back(0xF0);
  out.push_back(0x00);
  out.push_back(0xFC);
  out.push_back(0xFD);
  const uint8_t bitDepth = (r[1] & 0x1F) == 2 ? 0xFA : 0xF8;
  out.push_back(bitDepth);
  out.push_back(bitDepth);
  out.push_back(0x00);
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>((((r[0] << 2) + 8) & 0x38) | ((r[0] & 1) << 2) | 3));
  out.push_back(3);
  const std::pair<uint8_t, const std::vector<uint8_t>*> arrays[] = {
      {kHevcVpsType, &vps}, {kHevcSpsType, &sps}, {kHevcPpsType, &pps}};
  for (const auto& [type, unit] : arrays) {
    out.push_back(static_cast<uint8_t>(0x80 | type));
    PutU16(&out, 1);
    PutU16(&out, unit->size());
    out.insert(out.end(), unit->begin(), unit->end());
  }
  return out;
}

std::vector<uint8_t> GenerateAudioSpecificConfig(int sampleRate, int channels) {
  return AacLcAudioSpecificConfig(sampleRate, channels);
}

}  // namespace orvan::internal
