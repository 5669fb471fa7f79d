// The transfer box's detail line.
#include "session/files/transfer_text.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(TransferTextTest, DetailShowsSizesPercentRateAndTimeLeft) {
  const struct {
    uint64_t done;
    uint64_t total;
    double mbps;
    std::string detail;
  } cases[] = {
      {1572864, 3221225472ull, 12.34, "1.5 MB / 3.00 GB  0%  ·  12.3 Mbps  ·  剩余 34 分 47 秒"},
      {512000, 1024000, -1, "500 KB / 1000 KB  50%"},
      {0, 0, -1, "0 KB / 0 KB  0%"},
      {1 << 20, 1 << 20, 80, "1.0 MB / 1.0 MB  100%  ·  80.0 Mbps"},
      {0, 10000000, 8, "0 KB / 9.5 MB  0%  ·  8.0 Mbps  ·  剩余 10 秒"},
      {0, 10000000, 0, "0 KB / 9.5 MB  0%  ·  0.0 Mbps"},
      {0, 36000000000ull, 8, "0 KB / 33.53 GB  0%  ·  8.0 Mbps  ·  剩余 10 小时 00 分"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTransferDetail(c.done, c.total, c.mbps), c.detail) << c.detail;
}

TEST(TransferTextTest, PercentAndRateStayDefinedAtTheEdges) {
  EXPECT_EQ(PercentOf(5, 0), 0);
  EXPECT_EQ(PercentOf(5, 0, 100), 100);
  EXPECT_EQ(PercentOf(UINT64_MAX, UINT64_MAX), 100);
  EXPECT_EQ(MegabitsPerSecond(1000000, 0), 0);
  EXPECT_DOUBLE_EQ(MegabitsPerSecond(1000000, 1), 8);
}

}  // namespace
}  // namespace kestov
