// Judging a screenshot of the eight colour bars a shared screen shows in the
// tests (B, G, R, A pixels as PatternDesktopCapturer::PatternBgra makes them).
// A renderer may interpolate chroma between samples, which softens the
// columns next to an edge between two saturated bars: the PSNR is taken away
// from the edges, and the colours are judged bar by bar.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/xvfb_display.h"

namespace orvan::test {

inline constexpr int kColourBars = 8;

// PSNR of `shot` against `bgra` of the same size, leaving out the columns
// within two pixels of a bar edge; 0 for a shot of another size.
inline double ColourBarsPsnr(const Screenshot& shot, const std::vector<uint8_t>& bgra, int width, int height) {
  if (shot.width() != width || shot.height() != height) return 0;
  constexpr int kEdgeBand = 2;
  const auto bar = [&](int x) { return std::clamp(x, 0, width - 1) * kColourBars / width; };
  double squared = 0;
  int64_t count = 0;
  for (int x = 0; x < width; ++x) {
    if (bar(x - kEdgeBand) != bar(x + kEdgeBand)) continue;
    for (int y = 0; y < height; ++y, ++count) {
      const Rgb p = shot.at(x, y);
      const uint8_t* q = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      squared += (p.b - q[0]) * (p.b - q[0]) + (p.g - q[1]) * (p.g - q[1]) + (p.r - q[2]) * (p.r - q[2]);
    }
  }
  const double mse = count == 0 ? 0 : squared / (3.0 * static_cast<double>(count));
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The largest channel error of a bar's mean colour (its middle half) against
// `bgra`; `report` lists each bar's mean and wanted colour as R/G/B.
inline int WorstColourBarError(const Screenshot& shot, const std::vector<uint8_t>& bgra, int width, int height,
                               std::string* report) {
  report->clear();
  if (shot.width() != width || shot.height() != height) return 255;
  int worst = 0;
  for (int bar = 0; bar < kColourBars; ++bar) {
    const int barWidth = width / kColourBars;
    const int left = bar * width / kColourBars + barWidth / 4;
    const int right = left + barWidth / 2;
    double sum[3] = {0, 0, 0};
    int count = 0;
    for (int y = height / 4; y < height * 3 / 4; ++y) {
      for (int x = left; x < right; ++x, ++count) {
        const Rgb p = shot.at(x, y);
        sum[0] += p.r;
        sum[1] += p.g;
        sum[2] += p.b;
      }
    }
    const uint8_t* q = &bgra[(static_cast<size_t>(height / 2) * width + (left + right) / 2) * 4];
    const int want[3] = {q[2], q[1], q[0]};
    std::string got;
    for (int c = 0; c < 3; ++c) {
      const int mean = count == 0 ? 0 : static_cast<int>(std::lround(sum[c] / count));
      worst = std::max(worst, std::abs(mean - want[c]));
      got += (c == 0 ? "" : "/") + std::to_string(mean);
    }
    *report += got + " want " + std::to_string(want[0]) + "/" + std::to_string(want[1]) + "/" +
               std::to_string(want[2]) + "; ";
  }
  return worst;
}

}  // namespace orvan::test
