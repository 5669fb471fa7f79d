// H.264/HEVC bitstream pieces the decoders need: Annex-B splitting, NAL unit
// and parameter-set types, and ISO/IEC 14496-15 decoder configuration records
// (avcC, hvcC) in both directions. Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvan::internal {

using NalBytes = std::vector<uint8_t>;

// Calls `unit` with each NAL unit of an Annex-B buffer, in stream order. Start
// codes are 00 00 01 and 00 00 00 01; bytes before the first start code are
// ignored, zero bytes before a 3-byte start code stay with the earlier unit,
// empty units are skipped.
void forEachAnnexBNal(const uint8_t* data, size_t size,
                      const std::function<void(const uint8_t* nal, size_t size)>& unit);

enum class ParameterSetKind { kNone, kVps, kSps, kPps };

// Which parameter set a NAL unit is (kNone for any other unit or an empty one).
ParameterSetKind ClassifyParameterSet(bool hevc, const uint8_t* nal, size_t size);

// Parameter sets of a configuration record, in record order, and the length
// of the NAL size prefix its samples use.
struct ConfigurationRecord {
  int nalLengthSize = 4;
  std::vector<NalBytes> parameterSets;
};

enum class RecordParse { kOk, kTooShort, kNoParameterSets };

// avcC: SPS and PPS lists; entries that would run past the end stop their
// list, and what was read up to then is kept. kNoParameterSets unless at least
// one SPS and one PPS were read.
RecordParse ParseAvcC(const uint8_t* data, size_t size, ConfigurationRecord& out);
// hvcC (at least 23 bytes): units of the VPS (32), SPS (33) and PPS (34)
// arrays, others walked over; the walk stops at a unit running past the end.
RecordParse ParseHvcC(const uint8_t* data, size_t size, ConfigurationRecord& out);

// Records for FFmpeg's decoders, built from parameter sets (an SPS needs at
// least its four header bytes for avcC). Empty when a needed set is missing.
NalBytes BuildAvcC(const std::vector<NalBytes>& sets, int nalLengthSize);
NalBytes BuildHvcC(const std::vector<NalBytes>& sets, int nalLengthSize);

}  // namespace orvan::internal
