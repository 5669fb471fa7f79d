// Annex-B splitting and configuration records: what the decoder reads from
// the stream and from the container before any picture is decoded.
#include "platform/decompression_session_nal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvan::internal {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Split(const Bytes& data) {
  std::vector<Bytes> units;
  forEachAnnexBNal(data.data(), data.size(),
                   [&](const uint8_t* nal, size_t size) { units.emplace_back(nal, nal + size); });
  return units;
}

struct SplitCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> units;
};

TEST(AnnexBSplitTest, FindsUnitsBetweenStartCodes) {
  const std::vector<SplitCase> cases = {
      {"three-byte codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 9}, {{0x67, 1}, {0x65, 9}}},
      {"bytes before the first code ignored", {7, 7, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
      {"no start code", {0x65, 1, 2, 3, 4}, {}},
      {"zeros before a three-byte code stay with the unit",
       {0, 0, 1, 0x41, 5, 0, 0, 0, 0, 1, 0x41},
       {{0x41, 5, 0}, {0x41}}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"four-byte form needs its fourth byte", {0x41, 0, 0, 0}, {}},
      {"start code at the very end", {0, 0, 1, 0x09, 0, 0, 1}, {{0x09}}},
      {"empty", {}, {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(Split(c.input), c.units) << c.name;
  }
}

TEST(ParameterSetTest, ClassifiesByCodec) {
  const uint8_t h264Sps = 0x67, h264Pps = 0x68, h264Idr = 0x65;
  const uint8_t hevcVps = 32 << 1, hevcSps = 33 << 1, hevcPps = 34 << 1, hevcIdr = 19 << 1;
  EXPECT_EQ(ClassifyParameterSet(false, &h264Sps, 1), ParameterSetKind::kSps);
  EXPECT_EQ(ClassifyParameterSet(false, &h264Pps, 1), ParameterSetKind::kPps);
  EXPECT_EQ(ClassifyParameterSet(false, &h264Idr, 1), ParameterSetKind::kNone);
  EXPECT_EQ(ClassifyParameterSet(true, &hevcVps, 1), ParameterSetKind::kVps);
  EXPECT_EQ(ClassifyParameterSet(true, &hevcSps, 1), ParameterSetKind::kSps);
  EXPECT_EQ(ClassifyParameterSet(true, &hevcPps, 1), ParameterSetKind::kPps);
  EXPECT_EQ(ClassifyParameterSet(true, &hevcIdr, 1), ParameterSetKind::kNone);
  // An H.264 SPS byte read as HEVC is a different type.
  EXPECT_EQ(ClassifyParameterSet(true, &h264Sps, 1), ParameterSetKind::kNone);
  EXPECT_EQ(ClassifyParameterSet(false, nullptr, 0), ParameterSetKind::kNone);
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

struct AvcCCase {
  const char* name;
  Bytes record;
  RecordParse result;
  int nalLengthSize;
  size_t sets;
};

TEST(AvcCTest, ReadsListsAndRefusesRecordsWithoutSets) {
  Bytes good = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 6};
  good.insert(good.end(), kSps.begin(), kSps.end());
  good.insert(good.end(), {1, 0, 4});
  good.insert(good.end(), kPps.begin(), kPps.end());
  Bytes twoByteLengths = good;
  twoByteLengths[4] = 0xFD;
  Bytes truncatedPps = good;
  truncatedPps.pop_back();
  Bytes noPpsList = Bytes(good.begin(), good.begin() + 8 + kSps.size());
  Bytes truncatedSps = Bytes(good.begin(), good.begin() + 10);
  const std::vector<AvcCCase> cases = {
      {"SPS and PPS", good, RecordParse::kOk, 4, 2},
      {"length size from byte 4", twoByteLengths, RecordParse::kOk, 2, 2},
      {"seven bytes, SPS count 0", {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE0, 0}, RecordParse::kNoParameterSets, 4, 0},
      {"PPS entry runs past the end", truncatedPps, RecordParse::kNoParameterSets, 4, 1},
      {"no PPS count byte", noPpsList, RecordParse::kNoParameterSets, 4, 1},
      {"SPS entry runs past the end", truncatedSps, RecordParse::kNoParameterSets, 4, 0},
  };
  for (const AvcCCase& c : cases) {
    ConfigurationRecord record;
    EXPECT_EQ(ParseAvcC(c.record.data(), c.record.size(), record), c.result) << c.name;
    EXPECT_EQ(record.nalLengthSize, c.nalLengthSize) << c.name;
    EXPECT_EQ(record.parameterSets.size(), c.sets) << c.name;
  }
}

TEST(AvcCTest, BuiltRecordReadsBack) {
  const Bytes record = BuildAvcC({kSps, kPps}, 4);
  ConfigurationRecord parsed;
  ASSERT_EQ(ParseAvcC(record.data(), record.size(), parsed), RecordParse::kOk);
  EXPECT_EQ(parsed.nalLengthSize, 4);
  EXPECT_EQ(parsed.parameterSets, (std::vector<Bytes>{kSps, kPps}));
  EXPECT_EQ(record[1], kSps[1]);  // profile copied from the SPS
  EXPECT_TRUE(BuildAvcC({kSps}, 4).empty());
  EXPECT_TRUE(BuildAvcC({{0x67, 0x42}, kPps}, 4).empty());
}

Bytes HvcCHeader(uint8_t arrays) {
  Bytes header(23, 0);
  header[0] = 1;
  header[21] = 0x0F;  // length size 4
  header[22] = arrays;
  return header;
}

void AppendArray(Bytes& record, uint8_t type, const std::vector<Bytes>& units) {
  record.push_back(0x80 | type);
  record.push_back(static_cast<uint8_t>(units.size() >> 8));
  record.push_back(static_cast<uint8_t>(units.size()));
  for (const Bytes& unit : units) {
    record.push_back(static_cast<uint8_t>(unit.size() >> 8));
    record.push_back(static_cast<uint8_t>(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
}

const Bytes kVps = {32 << 1, 1, 0x0C, 0x01};
const Bytes kHevcSps = {33 << 1, 1, 0x01, 0x01, 0x60};
const Bytes kHevcPps = {34 << 1, 1, 0xC1};
const Bytes kSei = {39 << 1, 1, 0x05};

TEST(HvcCTest, KeepsParameterSetArraysOnly) {
  Bytes record = HvcCHeader(4);
  AppendArray(record, 32, {kVps});
  AppendArray(record, 39, {kSei, kSei});
  AppendArray(record, 33, {kHevcSps});
  AppendArray(record, 34, {kHevcPps});
  ConfigurationRecord parsed;
  ASSERT_EQ(ParseHvcC(record.data(), record.size(), parsed), RecordParse::kOk);
  EXPECT_EQ(parsed.nalLengthSize, 4);
  EXPECT_EQ(parsed.parameterSets, (std::vector<Bytes>{kVps, kHevcSps, kHevcPps}));
}

TEST(HvcCTest, RefusesShortAndEmptyRecordsAndStopsAtTheEnd) {
  ConfigurationRecord parsed;
  const Bytes tooShort(22, 1);
  EXPECT_EQ(ParseHvcC(tooShort.data(), tooShort.size(), parsed), RecordParse::kTooShort);
  const Bytes noArrays = HvcCHeader(0);
  EXPECT_EQ(ParseHvcC(noArrays.data(), noArrays.size(), parsed), RecordParse::kNoParameterSets);
  Bytes onlySei = HvcCHeader(1);
  AppendArray(onlySei, 39, {kSei});
  EXPECT_EQ(ParseHvcC(onlySei.data(), onlySei.size(), parsed), RecordParse::kNoParameterSets);
  // Array count larger than the arrays present, last unit cut: what was read stays.
  Bytes cut = HvcCHeader(9);
  AppendArray(cut, 32, {kVps});
  AppendArray(cut, 33, {kHevcSps});
  cut.pop_back();
  EXPECT_EQ(ParseHvcC(cut.data(), cut.size(), parsed), RecordParse::kOk);
  EXPECT_EQ(parsed.parameterSets, (std::vector<Bytes>{kVps}));
}

TEST(HvcCTest, BuiltRecordReadsBackInKindOrder) {
  const Bytes record = BuildHvcC({kHevcPps, kHevcSps, kVps}, 4);
  ConfigurationRecord parsed;
  ASSERT_EQ(ParseHvcC(record.data(), record.size(), parsed), RecordParse::kOk);
  EXPECT_EQ(parsed.parameterSets, (std::vector<Bytes>{kVps, kHevcSps, kHevcPps}));
  EXPECT_TRUE(BuildHvcC({kHevcSps, kHevcPps}, 4).empty());
}

}  // namespace
}  // namespace orvan::internal
