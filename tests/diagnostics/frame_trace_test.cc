// The frame trace's records and CSV rows, and the timestamp probe's time code.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {
namespace ft = diagnostics::frame_trace;

// Rows after the two header lines, as fields.
std::vector<std::vector<std::string>> Rows() {
  std::vector<std::vector<std::string>> rows;
  const std::string path = ft::CurrentPath();
  if (path.empty()) return rows;
  std::istringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("# clock: monotonic us", 0), 0u) << line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("seq,frame_id,rtp_ts,", 0), 0u) << line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

class FrameTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ft::SetOutputDirectoryForTesting(dir_.path());
    ft::SetEnabledForTesting(true);
  }
  void TearDown() override { ft::SetEnabledForTesting(false); }
  TempDir dir_;
};

TEST_F(FrameTraceTest, FrameIsTracedFromDecodeToPresentWithMonotonicTimes) {
  int frameA = 0;
  const int64_t decoded = ft::NowUs();
  ft::OnDecoded(&frameA, 7, 90000, 640, 480, decoded - 3000, decoded - 1000, decoded, -1);
  const uint64_t seq = ft::OnSubmitted(&frameA, ft::NowUs());
  ASSERT_NE(seq, 0u);
  int64_t stage[6];
  for (int64_t& t : stage) t = ft::NowUs();
  ft::OnStages(seq, stage[0], stage[1], stage[2], stage[3]);
  ft::OnFinished(seq, stage[4], stage[5], "presented");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  ASSERT_EQ(row.size(), 16u);
  EXPECT_EQ(row[1], "7");
  EXPECT_EQ(row[2], "90000");
  EXPECT_EQ(row[10], "presented");
  // first packet <= last packet <= decoded <= stages <= glass; the submit
  // time is the one the renderer reports at the end.
  const int order[] = {5, 6, 7, 12, 13, 14, 15, 9};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LE(std::stoll(row[order[i - 1]]), std::stoll(row[order[i]])) << "column " << order[i];
  }
  EXPECT_LE(std::stoll(row[7]), std::stoll(row[8]));
  EXPECT_LE(std::stoll(row[8]), std::stoll(row[9]));
}

TEST_F(FrameTraceTest, LostDroppedAndUnseenFramesGetTheirOutcome) {
  int frames[66] = {};
  ft::OnDecoded(&frames[0], 1, 1, 2, 2, -1, -1, 1, -1);
  ft::OnDecoded(&frames[0], 2, 2, 2, 2, -1, -1, 2, -1);  // same object again: the first is lost
  ft::OnDropped(&frames[0], "not_rendered");
  ft::OnDecoded(&frames[1], 3, 3, 2, 2, -1, -1, 3, -1);
  ft::OnPresented(ft::OnSubmitted(&frames[1], 4), 0);
  EXPECT_EQ(ft::OnSubmitted(&frames[1], 5), 0u);  // no longer pending
  for (int i = 2; i < 66; ++i) ft::OnDecoded(&frames[i], i, 0, 2, 2, -1, -1, i, -1);
  ft::OnDecoded(&frames[0], 99, 0, 2, 2, -1, -1, 99, -1);  // the 65th pending evicts the oldest
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1] + rows[0][10], "1lost");
  EXPECT_EQ(rows[1][1] + rows[1][10], "2not_rendered");
  EXPECT_EQ(rows[2][1] + rows[2][10], "3not_shown");
  EXPECT_EQ(rows[3][1] + rows[3][10], "2lost");
}

TEST_F(FrameTraceTest, SwitchedOffNothingIsRecorded) {
  ft::SetEnabledForTesting(false);
  int frame = 0;
  ft::OnDecoded(&frame, 1, 1, 2, 2, -1, -1, 1, -1);
  EXPECT_EQ(ft::OnSubmitted(&frame, 2), 0u);
  EXPECT_TRUE(ft::CurrentPath().empty());
}

// A row of 4-byte pixels holding the time code at column x.
std::vector<uint8_t> PaintedRow(uint32_t code, uint8_t check, int x) {
  std::vector<uint8_t> row(4 * (x + 8 * 42 + 8), 0);
  auto paint = [&](int cell, bool bright) {
    for (int p = 0; p < 8; ++p) {
      for (int c = 0; c < 3; ++c) row[4 * (x + 8 * cell + p) + c] = bright ? 255 : 0;
    }
  };
  paint(0, true);
  paint(1, false);
  for (int bit = 0; bit < 32; ++bit) paint(2 + bit, (code >> (31 - bit)) & 1);
  for (int bit = 0; bit < 8; ++bit) paint(34 + bit, (check >> (7 - bit)) & 1);
  return row;
}

TEST(TimestampProbe, DecodesThePaintedCodeAndRefusesABadCheck) {
  const uint32_t code = 0x12345678;
  const uint8_t check = (0x12 + 0x34 + 0x56 + 0x78) & 0xFF;
  uint32_t out = 0;
  EXPECT_TRUE(diagnostics::ts_probe::Decode(PaintedRow(code, check, 5).data(), 5, &out));
  EXPECT_EQ(out, code);
  out = 1;
  EXPECT_FALSE(diagnostics::ts_probe::Decode(PaintedRow(code, check + 1, 5).data(), 5, &out));
  EXPECT_EQ(out, 1u);
  // Inert: no record is ever opened, so frames are not followed.
  diagnostics::ts_probe::OnAcquired(100, 200);
  EXPECT_EQ(diagnostics::ts_probe::OnDelivered(100), 0);
  EXPECT_FALSE(diagnostics::ts_probe::Enabled());
}

TEST(FrameTraceDump, EncodedFramesGoToOneBitstreamFileWithAnIndexRowEach) {
  TempDir dir;
  ft::SetOutputDirectoryForTesting(dir.path());
  ft::SetDumpEnabledForTesting(true);
  using namespace std::string_literals;
  const std::string key = "\0\0\0\1" "key"s;
  const std::string delta = "\0\0\1" "delta"s;
  ft::DumpEncoded(false, reinterpret_cast<const uint8_t*>(key.data()), key.size(), 9000, true, 640, 480, 10, 20, 30);
  ft::DumpEncoded(false, nullptr, 5, 9001, false, 640, 480, -1, -1, 31);  // nothing to write
  ft::DumpEncoded(false, reinterpret_cast<const uint8_t*>(delta.data()), 0, 9002, false, 640, 480, -1, -1, 32);
  // The first frame named the file: a later H.265 frame goes in the same one.
  ft::DumpEncoded(true, reinterpret_cast<const uint8_t*>(delta.data()), delta.size(), 12000, false, 640, 480, 40,
                  50, 60);
  const std::string bits = ft::CurrentDumpPath();
  ft::SetDumpEnabledForTesting(false);
  ft::SetOutputDirectoryForTesting("");
  ASSERT_FALSE(bits.empty());
  EXPECT_EQ(bits.substr(bits.size() - 5), ".h264");
  EXPECT_EQ(ReadFile(bits), key + delta);

  std::istringstream index(ReadFile(bits.substr(0, bits.size() - 5) + ".csv"));
  std::string line;
  std::getline(index, line);
  EXPECT_EQ(line.rfind("# clock: monotonic us", 0), 0u) << line;
  std::vector<std::string> lines;
  while (std::getline(index, line)) lines.push_back(line);
  const std::vector<std::string> expected = {
      "idx,offset,size,key,rtp_ts,width,height,first_pkt_us,last_pkt_us,decode_us",
      "0,0,7,1,9000,640,480,10,20,30",
      "1,7,8,0,12000,640,480,40,50,60",
  };
  EXPECT_EQ(lines, expected);
}

TEST(FrameTraceDump, SwitchedOffNothingIsWritten) {
  TempDir dir;
  ft::SetOutputDirectoryForTesting(dir.path());
  ft::SetDumpEnabledForTesting(false);
  const uint8_t bytes[] = {0, 0, 1, 9};
  ft::DumpEncoded(false, bytes, sizeof(bytes), 1, true, 2, 2, -1, -1, 0);
  EXPECT_TRUE(ft::CurrentDumpPath().empty());
  ft::SetOutputDirectoryForTesting("");
}

}  // namespace
}  // namespace orvan::test
