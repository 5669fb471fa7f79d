#include "capture_delay.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

TEST(CaptureDelayTest, PlainInstanceReportsOnlyPositiveDelaysFullInstanceAlways) {
  struct Case {
    bool full;
    int delay_ms;
    std::optional<int> reported;
  };
  const Case cases[] = {
      {false, 0, std::nullopt}, {false, -5, std::nullopt}, {false, INT_MIN, std::nullopt},
      {false, 40, 40},          {false, INT_MAX, INT_MAX}, {true, 0, 0},
      {true, -5, -5},           {true, 40, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvan::zembra::DelayToReport(c.full, c.delay_ms), c.reported)
        << "full=" << c.full << " delay=" << c.delay_ms;
  }
}

}  // namespace
