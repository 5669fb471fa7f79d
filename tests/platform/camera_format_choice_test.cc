// Which size and rate a capture request gets from a camera's list.
#include "platform/camera_format_choice.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

const std::vector<CameraSize> kPresets = {{640, 480}, {960, 540}, {1280, 720}, {1920, 1080}};

TEST(CameraFormatChoiceTest, SizeClosestToTheRequestWithBelowCostingMore) {
  struct Case {
    int width;
    int height;
    CameraSize expected;
  };
  const Case cases[] = {
      {1280, 720, {1280, 720}},  {1000, 600, {1280, 720}}, {640, 360, {960, 540}},
      {800, 600, {960, 540}},    {0, 0, {1920, 1080}},     {-1, 720, {1920, 1080}},
      {1920, 1080, {1920, 1080}}, {4000, 3000, {1920, 1080}}, {320, 240, {640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(ChooseCaptureSize(kPresets, c.width, c.height), c.expected);
  }
  EXPECT_EQ(ChooseCaptureSize({}, 640, 480), (CameraSize{0, 0}));
  // On a tie the earlier candidate stays.
  EXPECT_EQ(ChooseCaptureSize({{640, 480}, {640, 480}}, 640, 480), (CameraSize{640, 480}));
}

TEST(CameraFormatChoiceTest, RateInsideARangeElseTheNearestMaximumAbove) {
  const std::vector<FrameRateRange> only15to30 = {{15, 30}};
  const std::vector<FrameRateRange> several = {{5, 5}, {10, 15}, {60, 60}, {25, 30}};
  struct Case {
    const std::vector<FrameRateRange>* ranges;
    int fps;
    double expected;
  };
  const Case cases[] = {
      {&only15to30, 30, 30}, {&only15to30, 60, 30}, {&only15to30, 5, 30}, {&only15to30, 0, 30},
      {&several, 12, 12},    {&several, 20, 30},    {&several, 45, 60},   {&several, 90, 60},
      {&several, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_DOUBLE_EQ(ChooseFrameRate(*c.ranges, c.fps), c.expected);
  }
  EXPECT_EQ(ChooseFrameRate({}, 30), 0);
}

}  // namespace
}  // namespace orvan::internal
