#include "platform/video_render_math.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

struct ScaleCase {
  const char* name;
  int width;
  int height;
  int rotation;
  VideoScaleMode mode;
  int viewWidth;
  int viewHeight;
  float sx;
  float sy;
};

class QuadScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// The quad's corners sit at (+-sx, +-sy) in clip space.
TEST_P(QuadScaleTest, ScalesThePictureIntoTheView) {
  const ScaleCase& c = GetParam();
  const QuadVertices quad = QuadFor(c.width, c.height, c.rotation, false, c.mode, c.viewWidth, c.viewHeight);
  EXPECT_NEAR(quad[12], c.sx, 1e-4);  // top right corner
  EXPECT_NEAR(quad[13], c.sy, 1e-4);
  EXPECT_NEAR(quad[0], -c.sx, 1e-4);  // bottom left corner
  EXPECT_NEAR(quad[1], -c.sy, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuadScaleTest,
    ::testing::Values(ScaleCase{"WideFit", 1920, 1080, 0, VideoScaleMode::Fit, 1000, 1000, 1.0f, 0.5625f},
                      ScaleCase{"WideFill", 1920, 1080, 0, VideoScaleMode::Fill, 1000, 1000, 1.77778f, 1.0f},
                      ScaleCase{"TurnedFit", 1920, 1080, 90, VideoScaleMode::Fit, 1000, 1000, 0.5625f, 1.0f},
                      ScaleCase{"TurnedBackFit", 1920, 1080, 270, VideoScaleMode::Fit, 1000, 1000, 0.5625f, 1.0f},
                      ScaleCase{"TallInWideFit", 720, 1280, 0, VideoScaleMode::Fit, 1280, 720, 0.31641f, 1.0f},
                      ScaleCase{"TallInWideFill", 720, 1280, 0, VideoScaleMode::Fill, 1280, 720, 1.0f, 3.16049f},
                      ScaleCase{"UnknownModeFits", 1920, 1080, 0, static_cast<VideoScaleMode>(7), 1000, 1000, 1.0f,
                                0.5625f},
                      ScaleCase{"EmptyPictureFillsView", 0, 0, 0, VideoScaleMode::Fit, 1000, 1000, 1.0f, 1.0f},
                      ScaleCase{"EmptyViewFillsView", 1920, 1080, 0, VideoScaleMode::Fit, 0, 0, 1.0f, 1.0f}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

TEST(VideoRenderMathTest, RotationsAddUpModulo360) {
  EXPECT_EQ(NormalizedRotation(270 + 180), 90);
  EXPECT_EQ(NormalizedRotation(-90), 270);
  EXPECT_EQ(NormalizedRotation(720), 0);
}

}  // namespace
}  // namespace orvan::internal
