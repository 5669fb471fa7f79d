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

// Row sums of the box average into `rows` (edges repeat their outermost
// pixel).
void RowSums(const uint8_t* src, int stride, int width, int height, int radius, std::vector<uint16_t>& rows) {
  rows.resize(static_cast<size_t>(width) * height);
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
}

// table[pixel * 256 + average]: the output luma of a pixel whose
// neighbourhood averages `average`. The pixel moves towards the average by a
// share that falls off as a bell with their difference (edges stay), then
// its tone is lifted.
void BuildTable(float level, std::vector<uint8_t>& table) {
  table.resize(256 * 256);
  const float tolerance = kToleranceBase + kTolerancePerLevel * level;
  std::array<float, 511> share{};
  for (int d = -255; d <= 255; ++d) {
    share[d + 255] = level * std::exp(-(static_cast<float>(d) * d) / (2.0f * tolerance * tolerance));
  }
  for (int pixel = 0; pixel < 256; ++pixel) {
    for (int average = 0; average < 256; ++average) {
      const float moved = pixel + share[average - pixel + 255] * (average - pixel);
      const float lifted = moved + kBrightening * level * moved * (255.0f - moved) / 255.0f;
      table[pixel * 256 + average] = static_cast<uint8_t>(std::clamp(std::lround(lifted), 0L, 255L));
    }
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

  if (work.table.empty() || work.tableLevel != level) {
    BuildTable(level, work.table);
    work.tableLevel = level;
  }
  const uint8_t* table = work.table.data();
  const int radius = SkinSmoothingRadius(height, level);
  RowSums(in.DataY(), in.StrideY(), width, height, radius, work.rows);
  // Column sums slide down the picture; each row is averaged and written out
  // as it is reached.
  const int side = 2 * radius + 1;
  const uint32_t inverse = (65536u + side * side / 2) / (side * side);  // Q16
  std::vector<uint32_t>& columns = work.columns;
  columns.assign(width, 0);
  const uint16_t* rows = work.rows.data();
  for (int k = -radius; k <= radius; ++k) {
    const uint16_t* row = rows + static_cast<size_t>(std::clamp(k, 0, height - 1)) * width;
    for (int x = 0; x < width; ++x) columns[x] += row[x];
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = in.DataY() + static_cast<size_t>(y) * in.StrideY();
    uint8_t* dst = out.MutableDataY() + static_cast<size_t>(y) * out.StrideY();
    for (int x = 0; x < width; ++x) {
      const uint32_t average = std::min<uint32_t>(255, (columns[x] * inverse + 32768) >> 16);
      dst[x] = table[src[x] * 256u + average];
    }
    const uint16_t* add = rows + static_cast<size_t>(std::min(y + radius + 1, height - 1)) * width;
    const uint16_t* sub = rows + static_cast<size_t>(std::max(y - radius, 0)) * width;
    for (int x = 0; x < width; ++x) columns[x] += add[x] - sub[x];
  }
}

}  // namespace orvan::internal
