#include "platform/decompression_session_nal.h"

#include <cstring>

namespace orvan::internal {
namespace {

constexpr uint8_t kH264TypeSps = 7;
constexpr uint8_t kH264TypePps = 8;
constexpr uint8_t kHevcTypeVps = 32;
constexpr uint8_t kHevcTypeSps = 33;
constexpr uint8_t kHevcTypePps = 34;

constexpr size_t kAvcCMinimumForSps = 8;
constexpr size_t kAvcCFirstSps = 6;
constexpr size_t kHvcCHeaderSize = 23;
constexpr size_t kHvcCMinimumForArrays = 26;
// Bytes of an hvcC array header: type, then a 16-bit unit count.
constexpr size_t kHvcCArrayHeader = 3;
// General profile_tier_level bytes copied from the SPS into the hvcC header.
constexpr size_t kHevcGeneralPtlBytes = 12;

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void AppendBe16(NalBytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// One length-prefixed entry at `offset`; false when it would run past `size`.
bool ReadEntry(const uint8_t* data, size_t size, size_t& offset, NalBytes* out) {
  if (size - offset < 2) return false;
  const size_t length = ReadBe16(data + offset);
  if (size - offset - 2 < length) return false;
  if (out) out->assign(data + offset + 2, data + offset + 2 + length);
  offset += 2 + length;
  return true;
}

// The payload of a NAL unit without its emulation-prevention bytes.
NalBytes Unescape(const uint8_t* data, size_t size) {
  NalBytes out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace

void forEachAnnexBNal(const uint8_t* data, size_t size,
                      const std::function<void(const uint8_t* nal, size_t size)>& unit) {
  if (data == nullptr || size < 3) return;
  bool inUnit = false;
  size_t unitStart = 0;
  // Bytes before `floor` belong to an earlier start code.
  size_t floor = 0;
  size_t search = 2;
  while (search < size) {
    const void* found = std::memchr(data + search, 1, size - search);
    if (found == nullptr) break;
    const size_t one = static_cast<const uint8_t*>(found) - data;
    search = one + 1;
    if (one < floor + 2 || data[one - 1] != 0 || data[one - 2] != 0) continue;
    size_t codeStart = one - 2;
    if (codeStart > floor && data[codeStart - 1] == 0) --codeStart;  // 00 00 00 01
    if (inUnit && codeStart > unitStart) unit(data + unitStart, codeStart - unitStart);
    inUnit = true;
    unitStart = one + 1;
    floor = unitStart;
    search = unitStart + 2;
  }
  if (inUnit && unitStart < size) unit(data + unitStart, size - unitStart);
}

ParameterSetKind ClassifyParameterSet(bool hevc, const uint8_t* nal, size_t size) {
  if (nal == nullptr || size == 0) return ParameterSetKind::kNone;
  if (hevc) {
    switch ((nal[0] >> 1) & 0x3F) {
      case kHevcTypeVps: return ParameterSetKind::kVps;
      case kHevcTypeSps: return ParameterSetKind::kSps;
      case kHevcTypePps: return ParameterSetKind::kPps;
      default: return ParameterSetKind::kNone;
    }
  }
  switch (nal[0] & 0x1F) {
    case kH264TypeSps: return ParameterSetKind::kSps;
    case kH264TypePps: return ParameterSetKind::kPps;
    default: return ParameterSetKind::kNone;
  }
}

RecordParse ParseAvcC(const uint8_t* data, size_t size, ConfigurationRecord& out) {
  out = ConfigurationRecord();
  if (data == nullptr || size < 7) return RecordParse::kTooShort;
  out.nalLengthSize = (data[4] & 3) + 1;
  const int spsCount = data[5] & 0x1F;
  size_t offset = kAvcCFirstSps;
  size_t spsRead = 0;
  if (spsCount > 0 && size >= kAvcCMinimumForSps) {
    for (int i = 0; i < spsCount; ++i) {
      NalBytes sps;
      if (!ReadEntry(data, size, offset, &sps)) break;
      out.parameterSets.push_back(std::move(sps));
      ++spsRead;
    }
  }
  size_t ppsRead = 0;
  if (offset < size && data[offset] != 0 && size - offset - 1 >= 2) {
    const int ppsCount = data[offset];
    ++offset;
    for (int i = 0; i < ppsCount; ++i) {
      NalBytes pps;
      if (!ReadEntry(data, size, offset, &pps)) break;
      out.parameterSets.push_back(std::move(pps));
      ++ppsRead;
    }
  }
  return spsRead > 0 && ppsRead > 0 ? RecordParse::kOk : RecordParse::kNoParameterSets;
}

RecordParse ParseHvcC(const uint8_t* data, size_t size, ConfigurationRecord& out) {
  out = ConfigurationRecord();
  if (data == nullptr || size < kHvcCHeaderSize) return RecordParse::kTooShort;
  out.nalLengthSize = (data[21] & 3) + 1;
  const int arrayCount = data[22];
  if (arrayCount > 0 && size >= kHvcCMinimumForArrays) {
    size_t offset = kHvcCHeaderSize;
    bool runOut = false;
    for (int a = 0; a < arrayCount && !runOut; ++a) {
      if (size - offset < kHvcCArrayHeader) break;
      const int type = data[offset] & 0x3F;
      const int units = ReadBe16(data + offset + 1);
      offset += kHvcCArrayHeader;
      const bool keep = type == kHevcTypeVps || type == kHevcTypeSps || type == kHevcTypePps;
      for (int u = 0; u < units; ++u) {
        NalBytes nal;
        if (!ReadEntry(data, size, offset, keep ? &nal : nullptr)) {
          runOut = true;
          break;
        }
        if (keep) out.parameterSets.push_back(std::move(nal));
      }
    }
  }
  return out.parameterSets.empty() ? RecordParse::kNoParameterSets : RecordParse::kOk;
}

NalBytes BuildAvcC(const std::vector<NalBytes>& sets, int nalLengthSize) {
  std::vector<const NalBytes*> sps;
  std::vector<const NalBytes*> pps;
  for (const NalBytes& set : sets) {
    const ParameterSetKind kind = ClassifyParameterSet(false, set.data(), set.size());
    if (kind == ParameterSetKind::kSps) sps.push_back(&set);
    if (kind == ParameterSetKind::kPps) pps.push_back(&set);
  }
  constexpr size_t kMaxSps = 31;
  constexpr size_t kMaxPps = 255;
  constexpr size_t kMaxEntry = 0xFFFF;
  if (sps.empty() || pps.empty() || sps.size() > kMaxSps || pps.size() > kMaxPps) return {};
  if (sps.front()->size() < 4) return {};
  for (const NalBytes& set : sets) {
    if (set.size() > kMaxEntry) return {};
  }
  NalBytes out = {1, (*sps.front())[1], (*sps.front())[2], (*sps.front())[3],
                  static_cast<uint8_t>(0xFC | ((nalLengthSize - 1) & 3)),
                  static_cast<uint8_t>(0xE0 | sps.size())};
  for (const NalBytes* set : sps) {
    AppendBe16(out, set->size());
    out.insert(out.end(), set->begin(), set->end());
  }
  out.push_back(static_cast<uint8_t>(pps.size()));
  for (const NalBytes* set : pps) {
    AppendBe16(out, set->size());
    out.insert(out.end(), set->begin(), set->end());
  }
  return out;
}

NalBytes BuildHvcC(const std::vector<NalBytes>& sets, int nalLengthSize) {
  std::vector<const NalBytes*> byKind[3];
  for (const NalBytes& set : sets) {
    if (set.size() > 0xFFFF) return {};
    switch (ClassifyParameterSet(true, set.data(), set.size())) {
      case ParameterSetKind::kVps: byKind[0].push_back(&set); break;
      case ParameterSetKind::kSps: byKind[1].push_back(&set); break;
      case ParameterSetKind::kPps: byKind[2].push_back(&set); break;
      case ParameterSetKind::kNone: break;
    }
  }
  for (const auto& kind : byKind) {
    if (kind.empty() || kind.size() > 0xFFFF) return {};
  }
  NalBytes out(kHvcCHeaderSize, 0);
  out[0] = 1;
  // General profile, tier and level from the first SPS, after its two-byte
  // header and the byte of VPS id and sub-layer count; decoders re-read them.
  const NalBytes& sps = *byKind[1].front();
  if (sps.size() > 2) {
    const NalBytes rbsp = Unescape(sps.data() + 2, sps.size() - 2);
    if (rbsp.size() >= 1 + kHevcGeneralPtlBytes) std::memcpy(&out[1], &rbsp[1], kHevcGeneralPtlBytes);
  }
  out[13] = 0xF0;  // reserved bits, min_spatial_segmentation 0
  out[15] = 0xFC;  // parallelism unknown
  out[16] = 0xFD;  // 4:2:0
  out[17] = 0xF8;
  out[18] = 0xF8;
  out[21] = static_cast<uint8_t>((nalLengthSize - 1) & 3);
  out[22] = 3;
  const uint8_t types[3] = {kHevcTypeVps, kHevcTypeSps, kHevcTypePps};
  for (int k = 0; k < 3; ++k) {
    out.push_back(static_cast<uint8_t>(0x80 | types[k]));
    AppendBe16(out, byKind[k].size());
    for (const NalBytes* set : byKind[k]) {
      AppendBe16(out, set->size());
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  return out;
}

}  // namespace orvan::internal
