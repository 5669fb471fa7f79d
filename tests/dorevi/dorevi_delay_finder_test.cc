// The delay finders on known delays: the band-pass histogram finders
// (delay_method 0) and the matched-filter headset finder (delay_method 1).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dorevi/delay_estimator.h"
#include "dorevi/histogram_delay_finder.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr int kRate = 16000;
constexpr int kChunk = 160;

aec_uplink_config Config(int method, int peak_scale = 0) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.delay_method = method;
  c.filter_length = 48;
  c.filter_mode = 0;
  c.delay_search_length = 512;
  c.scenario = 0;
  c.peak_scale = peak_scale;
  return c;
}

// Far end: white noise; capture: the far end `delays_ms[i]` late from
// `change_s[i]` on, half as loud.
struct Room {
  std::vector<float> far, capture;
};

Room MakeRoom(double seconds, std::vector<std::pair<double, int>> delays, float level = 3000.0f) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::mt19937 rng(21);
  std::normal_distribution<float> dist(0.0f, level);
  Room r;
  r.far.resize(n);
  r.capture.assign(n, 0.0f);
  for (auto& v : r.far) v = dist(rng);
  for (size_t i = 0; i < n; ++i) {
    int d = 0;
    for (auto [from, ms] : delays) {
      if (static_cast<double>(i) / kRate >= from) d = ms;
    }
    const long j = static_cast<long>(i) - d * kRate / 1000;
    if (j >= 0) r.capture[i] = 0.5f * r.far[static_cast<size_t>(j)];
  }
  return r;
}

void Feed(DelayEstimator& e, const Room& r, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, r.far.size());
  for (size_t at = from; at + kChunk <= to; at += kChunk) e.process(&r.far[at], &r.capture[at], kChunk);
}

TEST(HistogramDelayFinder, BandPassesKeepTheirBandAndStopTheRest) {
  const float centres[] = {900, 2450, 3800};
  for (int band = 0; band < HistogramDelayFinder::kBands; ++band) {
    HistogramDelayFinder f(band, kRate, 512, 0.001f);
    const auto gain_at = [&](double hz) {
      std::complex<double> s = 0;
      for (int i = 0; i < HistogramDelayFinder::kTaps; ++i) {
        s += static_cast<double>(f.taps()[static_cast<size_t>(i)]) * std::polar(1.0, -2 * M_PI * hz * i / kRate);
      }
      return 20 * std::log10(std::abs(s) + 1e-12);
    };
    EXPECT_NEAR(gain_at(centres[band]), 0.0, 1.0) << band;
    EXPECT_LT(gain_at(200), -30.0) << band;
    EXPECT_LT(gain_at(7000), -30.0) << band;
  }
}

TEST(DelayEstimator, HistogramFindersFindKnownDelays) {
  // A 48 ms filter: the far read position is the delay less 12 ms.
  for (int delay : {40, 150, 300}) {
    DelayEstimator e(Config(0), kRate);
    Feed(e, MakeRoom(3.0, {{0.0, delay}}));
    ASSERT_TRUE(e.found()) << delay;
    EXPECT_TRUE(e.confirmed());
    EXPECT_EQ(e.delayMs(), delay - 12) << delay;
    EXPECT_EQ(*e.delay(), delay * kRate / 1000);
    EXPECT_EQ(e.chosenFinder(), 0);
    EXPECT_EQ(e.holdCounter(), 250);
  }
}

TEST(DelayEstimator, SilentFarEndGivesNoDelay) {
  DelayEstimator e(Config(0), kRate);
  Room r = MakeRoom(3.0, {{0.0, 150}});
  std::fill(r.far.begin(), r.far.end(), 0.0f);
  Feed(e, r);
  EXPECT_FALSE(e.found());
  EXPECT_FALSE(e.delay().has_value());
}

TEST(DelayEstimator, TrackingMovesOnlyOutsideTheFiltersWindow) {
  DelayEstimator e(Config(0), kRate);
  const Room r = MakeRoom(12.0, {{0.0, 150}, {4.0, 157}, {8.0, 260}});
  Feed(e, r, 0, 4 * kRate);
  EXPECT_TRUE(e.established()) << "1500 votes in 4 s of far end";
  EXPECT_EQ(e.delayMs(), 138);
  const int changes = e.changes();
  Feed(e, r, 4 * kRate, 8 * kRate);
  EXPECT_EQ(e.delayMs(), 138) << "157 ms still lies in [132, 150] + 12";
  EXPECT_EQ(e.changes(), changes);
  Feed(e, r, 8 * kRate);
  EXPECT_EQ(e.delayMs(), 248);
  EXPECT_EQ(e.changes(), changes + 1);
}

TEST(DelayEstimator, HeadsetFinderFindsKnownDelays) {
  for (int delay : {60, 200}) {
    DelayEstimator e(Config(1, 4), kRate);
    Feed(e, MakeRoom(3.0, {{0.0, delay}}));
    ASSERT_TRUE(e.found()) << delay;
    EXPECT_TRUE(e.confirmed());
    EXPECT_NEAR(*e.delay() * 1000 / kRate, delay, 8) << delay;
  }
}

TEST(DelayEstimator, HeadsetFinderWithoutPeakScaleGivesZeroBeforeOffsets) {
  DelayEstimator e(Config(1, 0), kRate);
  Feed(e, MakeRoom(3.0, {{0.0, 200}}));
  ASSERT_TRUE(e.found());
  EXPECT_EQ(e.delayMs(), 0 + 64 - 12 - 60);
  EXPECT_FALSE(e.confirmed()) << "confirmed only above 0";
}

}  // namespace
}  // namespace orvan::dorevi
