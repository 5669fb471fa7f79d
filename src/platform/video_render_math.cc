#include "platform/video_render_math.h"

namespace orvan::internal {
namespace {

// Kr-based coefficients: R = Y + crToR * Cr, G = Y - cbToG * Cb - crToG * Cr,
// B = Y + cbToB * Cb.
struct Coefficients {
  float crToR;
  float cbToG;
  float crToG;
  float cbToB;
};
constexpr Coefficients kBt601{1.402f, 0.344136f, 0.714136f, 1.772f};
constexpr Coefficients kBt2020{1.4746f, 0.16455f, 0.57135f, 1.8814f};
constexpr Coefficients kBt709{1.5748f, 0.1873f, 0.4681f, 1.8556f};

constexpr float kVideoRangeLumaScale = 255.0f / 219.0f;
constexpr float kVideoRangeChromaScale = 255.0f / 224.0f;
constexpr float kVideoRangeLumaOffset = 16.0f / 255.0f;
constexpr float kChromaOffset = 128.0f / 255.0f;

}  // namespace

YuvToRgb YuvToRgbFor(YCbCrMatrix matrix, bool fullRange) {
  const Coefficients c = matrix == YCbCrMatrix::kITU_R_601_4  ? kBt601
                         : matrix == YCbCrMatrix::kITU_R_2020 ? kBt2020
                                                              : kBt709;
  const float luma = fullRange ? 1.0f : kVideoRangeLumaScale;
  const float chroma = fullRange ? 1.0f : kVideoRangeChromaScale;
  YuvToRgb out;
  out.columns[0] = {luma, luma, luma};
  out.columns[1] = {0.0f, -c.cbToG * chroma, c.cbToB * chroma};
  out.columns[2] = {c.crToR * chroma, -c.crToG * chroma, 0.0f};
  out.offset = {fullRange ? 0.0f : kVideoRangeLumaOffset, kChromaOffset, kChromaOffset};
  return out;
}

int NormalizedRotation(int degrees) {
  const int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

QuadVertices QuadFor(int width, int height, int rotation, bool mirror, VideoScaleMode mode, int viewWidth,
                     int viewHeight) {
  const int turn = NormalizedRotation(rotation);
  float sx = 1.0f;
  float sy = 1.0f;
  if (width > 0 && height > 0 && viewWidth > 0 && viewHeight > 0) {
    const bool sideways = turn == 90 || turn == 270;
    const float srcAspect = sideways ? static_cast<float>(height) / static_cast<float>(width)
                                     : static_cast<float>(width) / static_cast<float>(height);
    const float dstAspect = static_cast<float>(viewWidth) / static_cast<float>(viewHeight);
    // Fit shrinks the picture's relatively longer side; fill stretches the shorter one.
    const bool scaleWidth = (dstAspect < srcAspect) == (mode == VideoScaleMode::Fill);
    if (scaleWidth) {
      sx = srcAspect / dstAspect;
    } else {
      sy = dstAspect / srcAspect;
    }
  }
  const float m = mirror ? 1.0f : 0.0f;
  const float n = 1.0f - m;
  // (u, v) of the four corners per clockwise turn.
  using Corners = std::array<std::array<float, 2>, 4>;
  Corners uv;
  switch (turn) {
    case 90:
      uv = Corners{{{1, n}, {1, m}, {0, n}, {0, m}}};
      break;
    case 180:
      uv = Corners{{{n, 0}, {m, 0}, {n, 1}, {m, 1}}};
      break;
    case 270:
      uv = Corners{{{0, m}, {0, n}, {1, m}, {1, n}}};
      break;
    default:
      uv = Corners{{{m, 1}, {n, 1}, {m, 0}, {n, 0}}};
      break;
  }
  const float xy[4][2] = {{-sx, -sy}, {sx, -sy}, {-sx, sy}, {sx, sy}};
  QuadVertices out{};
  for (int i = 0; i < 4; ++i) {
    out[i * 4 + 0] = xy[i][0];
    out[i * 4 + 1] = xy[i][1];
    out[i * 4 + 2] = uv[i][0];
    out[i * 4 + 3] = uv[i][1];
  }
  return out;
}

}  // namespace orvan::internal
