#include "platform/bgra_to_i420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace orvan::internal {
namespace {

// BT.709 video range in floating point: what the conversion approximates.
struct Yuv {
  double y, u, v;
};
Yuv ExactBt709(double r, double g, double b) {
  constexpr double kr = 0.2126;
  constexpr double kb = 0.0722;
  const double luma = kr * r + (1 - kr - kb) * g + kb * b;
  return {16 + luma * 219.0 / 255.0, 128 + (b - luma) / (2 * (1 - kb)) * 224.0 / 255.0,
          128 + (r - luma) / (2 * (1 - kr)) * 224.0 / 255.0};
}

struct Planes {
  int width, height;
  std::vector<uint8_t> y, u, v;
  int chromaWidth() const { return (width + 1) / 2; }
};

// `bgra` rows are `stride` bytes apart.
Planes Convert(const std::vector<uint8_t>& bgra, int stride, int width, int height) {
  Planes out{width, height, {}, {}, {}};
  const int cw = out.chromaWidth();
  const int ch = (height + 1) / 2;
  out.y.assign(static_cast<size_t>(width) * height, 0);
  out.u.assign(static_cast<size_t>(cw) * ch, 0);
  out.v.assign(static_cast<size_t>(cw) * ch, 0);
  BgraToI420Bt709(bgra.data(), stride, out.y.data(), width, out.u.data(), cw, out.v.data(), cw, width, height);
  return out;
}

// Largest difference of every sample from the exact value; chroma from the
// mean of its 2x2 block (an odd edge repeats its last row or column).
double MaxError(const std::vector<uint8_t>& bgra, int stride, const Planes& got) {
  const auto pixel = [&](int x, int y) { return &bgra[static_cast<size_t>(y) * stride + 4 * x]; };
  double worst = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      const uint8_t* p = pixel(x, y);
      const double want = ExactBt709(p[2], p[1], p[0]).y;
      worst = std::max(worst, std::abs(got.y[static_cast<size_t>(y) * got.width + x] - want));
    }
  }
  for (int cy = 0; cy < (got.height + 1) / 2; ++cy) {
    for (int cx = 0; cx < got.chromaWidth(); ++cx) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = pixel(std::min(2 * cx + dx, got.width - 1), std::min(2 * cy + dy, got.height - 1));
          b += p[0] / 4.0;
          g += p[1] / 4.0;
          r += p[2] / 4.0;
        }
      }
      const Yuv want = ExactBt709(r, g, b);
      const size_t at = static_cast<size_t>(cy) * got.chromaWidth() + cx;
      worst = std::max({worst, std::abs(got.u[at] - want.u), std::abs(got.v[at] - want.v)});
    }
  }
  return worst;
}

TEST(BgraToI420Test, SolidColoursComeOutWithinOneOfTheExactValues) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;  // the exact values, rounded
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 173, 42, 26},      {0, 0, 255, 32, 240, 118},      {128, 128, 128, 126, 128, 128},
      {255, 255, 0, 219, 16, 138},   {0, 255, 255, 188, 154, 16},    {255, 0, 255, 78, 214, 230},
      {12, 200, 77, 146, 93, 50},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bgra;
    for (int i = 0; i < 4 * 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 255});
    const Planes got = Convert(bgra, 16, 4, 4);
    for (uint8_t sample : got.y) EXPECT_NEAR(sample, c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (uint8_t sample : got.u) EXPECT_NEAR(sample, c.u, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (uint8_t sample : got.v) EXPECT_NEAR(sample, c.v, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Noise catches samples mixed up between neighbours and lanes; odd sizes,
// padded rows and widths that leave a tail after whole vectors cover the
// edges.
TEST(BgraToI420Test, NoiseOfAnySizeStaysWithinOneOfTheExactValues) {
  struct Case {
    int width, height, padding;
  };
  const Case cases[] = {{1, 1, 0}, {2, 2, 0}, {3, 5, 4}, {17, 9, 12}, {64, 2, 0}, {1921, 7, 36}, {250, 131, 8}};
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    const int stride = 4 * c.width + c.padding;
    std::vector<uint8_t> bgra(static_cast<size_t>(stride) * c.height);
    for (uint8_t& byte : bgra) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(seed >> 24);
    }
    const Planes got = Convert(bgra, stride, c.width, c.height);
    EXPECT_LE(MaxError(bgra, stride, got), 1.0) << c.width << "x" << c.height;
  }
}

TEST(BgraToI420Test, AlphaIsIgnored) {
  std::vector<uint8_t> opaque;
  std::vector<uint8_t> clear;
  for (int i = 0; i < 6 * 2; ++i) {
    opaque.insert(opaque.end(), {uint8_t(10 * i), uint8_t(200 - 7 * i), uint8_t(3 * i), 255});
    clear.insert(clear.end(), {uint8_t(10 * i), uint8_t(200 - 7 * i), uint8_t(3 * i), uint8_t(i)});
  }
  const Planes a = Convert(opaque, 24, 6, 2);
  const Planes b = Convert(clear, 24, 6, 2);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
}

// A capture reuses the planes of frames everyone has let go of, never those
// of a frame still held (by the encoder, say), and still delivers when every
// kept picture is held. Full size and scaled alike.
TEST(BgraToI420Test, PooledFramesReuseFreedPlanesAndNeverOverwriteHeldOnes) {
  struct Case {
    int width, height, outWidth, outHeight;
  };
  const Case cases[] = {{64, 32, 64, 32}, {64, 32, 32, 16}};
  for (const Case& c : cases) {
    I420PicturePool pool;
    const auto solid = [&](uint8_t grey) {
      return std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height * 4, grey);
    };
    const auto convert = [&](uint8_t grey) {
      const std::vector<uint8_t> bgra = solid(grey);
      return BgraToScaledI420Frame(bgra.data(), c.width * 4, c.width, c.height, c.outWidth, c.outHeight, grey, &pool);
    };
    const auto lumaOf = [](uint8_t grey) { return static_cast<int>(std::lround(ExactBt709(grey, grey, grey).y)); };
    const auto allLuma = [&](const IVideoFrame& frame, int want) {
      for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
          if (std::abs(frame.dataY()[static_cast<size_t>(y) * frame.strideY() + x] - want) > 1) return false;
        }
      }
      return true;
    };
    std::vector<std::shared_ptr<IVideoFrame>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(convert(static_cast<uint8_t>(20 * i)));
      ASSERT_TRUE(held.back()) << c.outWidth << ", frame " << i;
      EXPECT_EQ(held.back()->width(), c.outWidth);
      EXPECT_EQ(held.back()->height(), c.outHeight);
    }
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(allLuma(*held[static_cast<size_t>(i)], lumaOf(static_cast<uint8_t>(20 * i))))
          << c.outWidth << ", held frame " << i << " was written over";
    }
    // A held frame's planes are never handed out again; a freed one's are.
    const uint8_t* freed = held[2]->dataY();
    held[2].reset();
    const std::shared_ptr<IVideoFrame> next = convert(250);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dataY(), freed) << c.outWidth;
    EXPECT_TRUE(allLuma(*next, lumaOf(250)));
    for (int i = 0; i < 8; ++i) {
      if (i == 2) continue;
      EXPECT_TRUE(allLuma(*held[static_cast<size_t>(i)], lumaOf(static_cast<uint8_t>(20 * i))));
    }
  }
}

}  // namespace
}  // namespace orvan::internal
