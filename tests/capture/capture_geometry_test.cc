#include "platform/capture_geometry.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

TEST(CaptureGeometryTest, RegionIsClampedToTheDisplay) {
  struct Case {
    CaptureRect region;
    CaptureRect expected;
  };
  const Case cases[] = {
      {{100, 100, 800, 600}, {100, 100, 800, 600}},
      {{-50, 0, 200, 200}, {0, 0, 150, 200}},       // left of the display: shortened
      {{1500, 0, 100, 100}, {1500, 0, 12, 100}},    // cut at the right edge
      {{2000, 0, 100, 100}, {0, 0, 1512, 982}},     // entirely outside: whole display
      {{10, 10, 100, 0}, {0, 0, 1512, 982}},        // not in force
      {{-200, 0, 100, 100}, {0, 0, 1512, 982}},     // nothing left after the cut
  };
  for (const Case& c : cases) {
    const CaptureRect got = ClampRegion(1512, 982, c.region);
    EXPECT_EQ(got, c.expected) << c.region.x << "," << c.region.y << " " << c.region.width << "x"
                               << c.region.height << " gave " << got.x << "," << got.y << " " << got.width << "x"
                               << got.height;
  }
}

TEST(CaptureGeometryTest, OutputSizeScalesDownToEvenAndNeverUp) {
  struct Case {
    int sw, sh, lw, lh;
    FrameSize expected;
  };
  const Case cases[] = {
      {3024, 1964, 1920, 1080, {1662, 1080}},
      {1600, 1200, 0, 0, {1600, 1200}},   // no limit
      {640, 360, 1920, 1080, {640, 360}},  // never up
      {101, 61, 0, 0, {100, 60}},          // odd: rounded down
      {1, 50, 0, 0, {0, 0}},               // nothing even left
      {1921, 1081, 960, 540, {958, 540}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputFrameSize(c.sw, c.sh, c.lw, c.lh), c.expected) << c.sw << "x" << c.sh << " in " << c.lw << "x"
                                                                   << c.lh;
  }
}

}  // namespace
}  // namespace orvan::internal
