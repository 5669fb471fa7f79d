// The matched-filter delay search ("headset" finder): far end and capture
// are decimated by 4 to 4 kHz; five NLMS filters of 512 taps, staggered by
// 384 samples, cover lags up to about 0.6 s of a render ring; the lag of
// the most accurate reliable filter enters a histogram of the last 250
// calls, whose clear maximum is the candidate. One call per 64 samples at
// 16 kHz.
#pragma once

#include <array>
#include <vector>

namespace orvan::dorevi {

// Four cascaded biquads (three low-pass, one high-pass at about 1 kHz),
// then every fourth sample.
class Decimator4 {
 public:
  void process(const float* in, int n, float* out);

 private:
  std::array<std::array<float, 4>, 4> state_{};  // x1, x2, y1, y2 per biquad
};

class HeadsetDelayFinder {
 public:
  static constexpr int kBlock = 64;
  static constexpr int kSubBlock = kBlock / 4;
  static constexpr int kFilters = 5;
  static constexpr int kTaps = 512;
  static constexpr int kShift = 384;
  static constexpr int kRing = 2448;
  static constexpr int kBlocks = 167;
  static constexpr int kLagHistory = 250;
  static constexpr int kLagBins = 2048;

  HeadsetDelayFinder();
  // 64 far and 64 capture samples at 16 kHz (16-bit units).
  void process(const float* far, const float* capture);
  // The aggregated lag in 4 kHz samples, when a candidate is available.
  bool candidate(int* lag) const {
    *lag = candidate_;
    return available_;
  }
  // The lag as a delay in 4 ms blocks.
  static int LagToBlocks(int lag) { return lag > 8 ? (4 * lag - 32) / 64 : 0; }

 private:
  void resetReads();
  void matchFilters(const float* y);
  void aggregate(bool have_lag, int lag);

  Decimator4 far_decimator_, capture_decimator_;
  std::vector<float> ring_;
  int write_ = 0, read_ = 0, block_write_ = 0, block_read_ = 0;
  int min_level_ = 0, calls_ = 0;
  std::vector<std::vector<float>> filters_;
  std::array<float, kTaps + kSubBlock - 1> window_{};
  std::array<int, kLagHistory> lags_{};
  int lag_at_ = 0;
  std::vector<int> histogram_;
  int last_candidate_ = -1, candidate_ = 0, run_ = 0;
  bool available_ = false, significant_ = false, has_candidate_ = false;
};

}  // namespace orvan::dorevi
