#include "streaming_manager/skin_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libyuv/planar_functions.h"

namespace orvan::internal {
namespace {

// Radius as a share of the picture height, at level 0 and added at level 1.
constexpr float kRadiusBase = 0.004f;
constexpr float kRadiusPerLevel = 0.006f;
constexpr int kMaxRadius = 16;
// How far (in luma steps) a pixel may differ from its neighbourhood and still
// count as skin texture: the spread of the weight's bell, at level 0 and
// added at level 1. Larger differences are edges and stay.
constexpr float kToleranceBase = 6.0f;
constexpr float kTolerancePerLevel = 14.0f;
// Lift of the mid-tones at level 1, as a share of y * (255 - y) / 255.
constexpr float kBrightening = 0.15f;

// Box average of one plane by running sums: rows first into `rows`, then
// columns. Edges repeat their outermost pixel.
void BoxAverage(const uint8_t* src, int stride, int width, int height, int radius, std::vector<uint16_t>& rows,
                std::vector<uint8_t>& out) {
  rows.resize(static_cast<size_t>(width) * height);
  out.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = src + static_cast<size_t>(y) * stride;
    uint16_t* sums = rows.data() + static_cast<size_t>(y) * width;
    int sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += line[std::clamp(k, 0, width - 1)];
    for (int x = 0; x < width; ++x) {
      sums[x] = static_cast<uint16_t>(sum);
      sum += line[std::min(x + radius + 1, width - 1)] - line[std::max(x - radius, 0)];
    }
  }
  const int side = 2 * radius + 1;
  const uint32_t inverse = (65536u + side * side / 2) / (side * side);  // Q16
  std::vector<uint32_t> columns(width, 0);
  for (int k = -radius; k <= radius; ++k) {
    const uint16_t* row = rows.data() + static_cast<size_t>(std::clamp(k, 0, height - 1)) * width;
    for (int x = 0; x < width; ++x) columns[x] += row[x];
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = out.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (columns[x] * inverse + 32768) >> 16));
    const uint16_t* add = rows.data() + static_cast<size_t>(std::min(y + radius + 1, height - 1)) * width;
    const uint16_t* sub = rows.data() + static_cast<size_t>(std::max(y - radius, 0)) * width;
    for (int x = 0; x < width; ++x) columns[x] += add[x] - sub[x];
  }
}

}  // namespace

int SkinSmoothingRadius(int height, float level) {
  level = std::clamp(level, 0.0f, 1.0f);
  const int radius = static_cast<int>(std::lround(height * (kRadiusBase + kRadiusPerLevel * level)));
  return std::clamp(radius, 1, kMaxRadius);
}

rtc::scoped_refptr<webrtc::I420Buffer> SmoothSkin(const webrtc::I420BufferInterface& in, float level) {
  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(in.width(), in.height());
  SkinSmoothingWorkspace work;
  SmoothSkinInto(in, level, work, *out);
  return out;
}

void SmoothSkinInto(const webrtc::I420BufferInterface& in, float level, SkinSmoothingWorkspace& work,
                    webrtc::I420Buffer& out) {
  level = std::clamp(std::isnan(level) ? 0.0f : level, 0.0f, 1.0f);
  const int width = in.width();
  const int height = in.height();
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  libyuv::CopyPlane(in.DataU(), in.StrideU(), out.MutableDataU(), out.StrideU(), chromaWidth, chromaHeight);
  libyuv::CopyPlane(in.DataV(), in.StrideV(), out.MutableDataV(), out.StrideV(), chromaWidth, chromaHeight);
  if (level <= 0.0f) {
    libyuv::CopyPlane(in.DataY(), in.StrideY(), out.MutableDataY(), out.StrideY(), width, height);
    return;
  }

  // weight[d + 255]: how much of the difference d = average - pixel is taken,
  // in 1/256 steps; a bell over d, scaled by the level.
  std::array<int16_t, 511> weight{};
  const float tolerance = kToleranceBase + kTolerancePerLevel * level;
  for (int d = -255; d <= 255; ++d) {
    const float bell = std::exp(-(static_cast<float>(d) * d) / (2.0f * tolerance * tolerance));
    weight[d + 255] = static_cast<int16_t>(std::lround(256.0f * level * bell));
  }
  std::array<uint8_t, 256> lift{};
  for (int y = 0; y < 256; ++y) {
    const float lifted = y + kBrightening * level * y * (255 - y) / 255.0f;
    lift[y] = static_cast<uint8_t>(std::clamp(std::lround(lifted), 0L, 255L));
  }

  BoxAverage(in.DataY(), in.StrideY(), width, height, SkinSmoothingRadius(height, level), work.rows, work.average);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = in.DataY() + static_cast<size_t>(y) * in.StrideY();
    const uint8_t* avg = work.average.data() + static_cast<size_t>(y) * width;
    uint8_t* dst = out.MutableDataY() + static_cast<size_t>(y) * out.StrideY();
    for (int x = 0; x < width; ++x) {
      const int d = avg[x] - src[x];
      // Rounded to nearest for both signs (the sum is shifted as a positive).
      const int moved = src[x] + ((d * weight[d + 255] + 128 + 256 * 256) >> 8) - 256;
      dst[x] = lift[std::clamp(moved, 0, 255)];
    }
  }
}

}  // namespace orvan::internal
