#include "streaming/audio_device_module/echo_path_meter.h"

#include <algorithm>
#include <cmath>

namespace orvan::streaming {
namespace {

constexpr double kFloorDbfs = -120.0;
constexpr double kFullScalePower = 32768.0 * 32768.0;

}  // namespace

void EchoPathMeter::add(Point point, const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  sums_[point] += sum;
  counts_[point] += count;
}

bool EchoPathMeter::endChunk() {
  if (++chunks_ < windowChunks_) return false;
  for (size_t p = 0; p < sums_.size(); ++p) {
    const double power = counts_[p] > 0 ? sums_[p] / static_cast<double>(counts_[p]) : 0.0;
    levels_[p] = power > 0 ? std::max(kFloorDbfs, 10.0 * std::log10(power / kFullScalePower)) : kFloorDbfs;
  }
  sums_.fill(0);
  counts_.fill(0);
  chunks_ = 0;
  return true;
}

double EchoPathMeter::levelDbfs(Point point) const { return levels_[point]; }

}  // namespace orvan::streaming
