// One band of the histogram delay search: far end and capture pass the
// same band-pass filter; once per millisecond the capture output of 60 ms
// ago is correlated (leaky average) with the far output at every lag of
// the search, the correlation normalised by the far envelope, and the best
// lag votes when it stands out against the capture envelope. A searching
// histogram collects every vote; a tracking histogram keeps the last 1000.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvan::dorevi {

class HistogramDelayFinder {
 public:
  static constexpr int kTaps = 128;
  static constexpr int kCaptureLagSteps = 60;  // the capture side's own delay line
  static constexpr int kMaxLags = 1024;
  static constexpr int kTrackSteps = 1000;
  static constexpr int kBands = 3;

  // band 0..2 (about 700-1100, 2040-2860 and 2940-4660 Hz); rate_hz a
  // multiple of 1000; lags: the search length in steps of 1 ms (1..1024).
  HistogramDelayFinder(int band, int rate_hz, int lags, float threshold);

  // One call's samples (16-bit units); a step runs every rate/1000 samples.
  void process(const float* far, const float* capture, int n);
  // Finder 0 records whether the linear filter removes most of the echo
  // (error-to-capture energy ratio below 0.4) at every step.
  void setFilterGood(bool good) { filter_good_ = good; }

  bool searching() const { return searching_; }
  void stopSearching() { searching_ = false; }
  // First maximum of the searching histogram and its count.
  int searchPeak(int* count) const;
  // Tracking: the candidate when the last 1000 steps agree on one lag
  // (false when they do not, or too few steps were active).
  bool trackingCandidate(int quality_count, int* lag) const;
  int qualityCount() const { return quality_sum_; }
  int activeSteps() const { return activity_sum_; }

  // The filter's taps (for the test of its passband).
  const std::array<float, kTaps>& taps() const { return taps_; }

 private:
  void step();

  int step_samples_, lags_;
  float threshold_;
  std::array<float, kTaps> taps_{};
  std::array<float, kTaps> far_ring_{}, capture_ring_{};
  int ring_at_ = 0, phase_ = 0;
  std::vector<float> far_out_, norm_;  // rings of kMaxLags, newest at out_at_
  int out_at_ = 0, valid_ = 0;
  std::array<float, kCaptureLagSteps> capture_line_{};
  int line_at_ = 0;
  float far_env_ = 0, capture_env_ = 0;
  std::vector<float> correlation_;
  bool searching_ = true;
  bool call_active_ = false;
  int hold_ = 0;
  std::vector<int> search_hist_, track_hist_;
  std::array<int16_t, kTrackSteps> track_ring_{};
  std::array<uint8_t, kTrackSteps> activity_ring_{}, quality_ring_{};
  int track_at_ = 0, activity_sum_ = 0, quality_sum_ = 0;
  bool filter_good_ = false;
  bool first_finder_;
};

}  // namespace orvan::dorevi
