// Finds the echo path delay, by one of two methods (delay_method):
// 0: three band-pass histogram finders (histogram_delay_finder.h), tried
//    in order until one finds a delay, then that one alone searches and,
//    once its votes are clear, tracks the delay;
// 1: the matched-filter "headset" finder (headset_delay_finder.h), whose
//    delay is scaled by peak_scale.
// An accepted candidate becomes the far read position (delayMs(): the
// delay less the filter's pre-delay) only when it leaves the window the
// linear filter already covers around the current one.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "dorevi/headset_delay_finder.h"
#include "dorevi/histogram_delay_finder.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {

class DelayEstimator {
 public:
  static constexpr int kBlockMs = 4;

  // The configuration's delay_method (0 or 1), delay_search_length,
  // scenario, filter_length, filter_mode and peak_scale; rate_hz a
  // multiple of 1000 (16000 for the headset finder).
  DelayEstimator(const aec_uplink_config& config, int rate_hz);
  // The default configuration's histogram finders over max_delay_ms.
  DelayEstimator(int rate_hz, int max_delay_ms);

  // Equal lengths of far end (as written) and the capture of the same
  // period; the headset finder takes them in 64-sample blocks.
  void process(const float* far, const float* capture, int n);
  // Finder 0's view of the linear filter (error-to-capture ratio below 0.4).
  void setFilterGood(bool good);

  // The echo delay in samples of rate_hz (the accepted delay plus the
  // filter's pre-delay), if any.
  std::optional<int> delay() const;
  // Number of times the delay moved (each move resets the linear filter).
  int changes() const { return changes_; }
  // The far read position in ms (may be negative), and its state.
  int delayMs() const { return delay_ms_; }
  int delayBlocks() const { return delay_ms_ / kBlockMs; }
  bool found() const { return found_; }
  bool confirmed() const { return confirmed_; }
  bool established() const { return established_; }
  int holdCounter() const { return hold_; }
  int chosenFinder() const { return chosen_; }
  int preDelayMs() const { return pre_delay_ms_; }

 private:
  void runHistogram(const float* far, const float* capture, int n);
  void runFinder(int index, const float* far, const float* capture, int n);
  void runHeadset(const float* far, const float* capture, int n);
  // A candidate in ms; returns true when the delay moved.
  bool acceptPeak(long long candidate_ms, bool headset);

  int rate_, method_, scenario_, filter_mode_, peak_scale_;
  int window_ms_ = 48, pre_delay_ms_ = 12;
  std::array<std::unique_ptr<HistogramDelayFinder>, HistogramDelayFinder::kBands> finders_;
  std::unique_ptr<HeadsetDelayFinder> headset_;
  std::array<float, HeadsetDelayFinder::kBlock> far_block_{}, capture_block_{};
  int block_fill_ = 0;
  int chosen_ = 0;
  int delay_ms_ = 0;
  bool found_ = false, confirmed_ = false, established_ = false;
  int hold_ = 0;
  int changes_ = 0;
  long blocks_ = 0;
};

}  // namespace orvan::dorevi
