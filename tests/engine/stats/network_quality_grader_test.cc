// The network grader: scores, thresholds, hysteresis and the two floors, on
// the worked figures.
#include "engine/stats/network_quality_grader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvan {
namespace {

// An uplink tick: `lossPercent` of 1,000 packets lost at `rttMs`.
QualitySample Uplink(double lossPercent, double rttMs) {
  QualitySample s;
  s.uplinkSent = 1000;
  s.uplinkLost = static_cast<int64_t>(lossPercent * 10);
  s.rttMs = rttMs;
  s.uplinkValid = true;
  return s;
}

// A downlink tick: `lossPercent` of 1,000 expected packets lost.
QualitySample Downlink(double lossPercent, double rttMs, double jitterMs) {
  QualitySample s;
  s.downlinkExpected = 1000;
  s.downlinkLost = static_cast<int64_t>(lossPercent * 10);
  s.rttMs = rttMs;
  s.jitterMs = jitterMs;
  s.downlinkValid = true;
  return s;
}

QualitySample WithRates(QualitySample s, double targetBps, double sendBps) {
  s.targetBitrateBps = targetBps;
  s.sendBitrateBps = sendBps;
  return s;
}

struct Step {
  QualitySample sample;
  int times;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  int32_t uplink;
  int32_t downlink;
};

TEST(NetworkQualityGraderTest, GradesFollowTheScoresThresholdsAndFloors) {
  QualitySample retransmitted = Downlink(10, 0, 0);
  retransmitted.downlinkRetransmitted = 500;
  QualitySample stalled = Downlink(0, 0, 0);
  stalled.stalled = true;
  QualitySample invalid = Uplink(20, 400);
  invalid.uplinkValid = false;
  QualitySample invalidLate = Uplink(0, 833.4);
  invalidLate.uplinkValid = false;

  const Case cases[] = {
      {"two ticks are not enough", {{Uplink(20, 400), 2}}, 0, 0},
      {"the third tick grades", {{Uplink(20, 400), 3}}, 4, 0},
      {"low loss at low rtt counts as none", {{Uplink(8, 90), 3}}, 1, 0},
      {"low loss at 100 ms counts", {{Uplink(8, 100), 3}}, 2, 0},
      {"rtt 50 and 2 % loss", {{Uplink(2, 50), 3}}, 1, 0},
      {"rtt 200 and 10 % loss", {{Uplink(10, 200), 3}}, 2, 0},
      {"rtt 400 and 20 % loss", {{Uplink(20, 400), 3}}, 4, 0},
      {"downlink 2 % loss at rtt 50", {{Downlink(2, 50, 0), 3}}, 0, 1},
      {"downlink has no low-loss allowance", {{Downlink(8, 90, 0), 3}}, 0, 2},
      {"downlink jitter counts", {{Downlink(0, 0, 130), 3}}, 0, 2},
      // Score 573 (grade 4), then 500: 3 by the grade bands but not inside
      // the recovery band of 3; then 430 is.
      {"a worse grade sticks until the recovery band",
       {{Uplink(0, 955), 3}, {Uplink(0, 833.4), 3}},
       4,
       0},
      {"recovery inside the band", {{Uplink(0, 955), 3}, {Uplink(0, 716.6), 3}}, 3, 0},
      {"target down to 30 % of its peak",
       {{WithRates(Uplink(0, 10), 1e6, 1e6), 3}, {WithRates(Uplink(0, 10), 3e5, 3e5), 1}},
       3,
       0},
      {"no floor when the send rate lags the target",
       {{WithRates(Uplink(0, 10), 1e6, 1e6), 3}, {WithRates(Uplink(0, 10), 3e5, 1e5), 1}},
       1,
       0},
      {"7 stalled ticks of 20", {{Downlink(0, 0, 0), 13}, {stalled, 7}}, 0, 4},
      {"retransmissions beyond the loss count as no loss", {{retransmitted, 3}}, 0, 1},
      {"an invalid tick reports 0", {{Uplink(20, 400), 3}, {invalid, 1}}, 0, 0},
      // As "a worse grade sticks", but the invalid tick dropped the reference.
      {"the tick after an invalid one starts without hysteresis",
       {{Uplink(0, 955), 3}, {Uplink(0, 833.4), 2}, {invalidLate, 1}, {Uplink(0, 833.4), 1}},
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkQualityGrader grader;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.times; ++i) grader.push(step.sample);
    }
    EXPECT_EQ(grader.uplinkGrade(), c.uplink);
    EXPECT_EQ(grader.downlinkGrade(), c.downlink);
  }
}

TEST(NetworkQualityGraderTest, RingsNeedThreeEntriesAndKeepTheLastFive) {
  NetworkQualityGrader::LossWindow loss;
  loss.push(5, 100);
  loss.push(5, 100);
  EXPECT_EQ(loss.ratio(), -1);
  loss.push(5, 100);
  EXPECT_DOUBLE_EQ(loss.ratio(), 5.0);
  for (int i = 0; i < 5; ++i) loss.push(0, 100);
  EXPECT_DOUBLE_EQ(loss.ratio(), 0.0);
  loss.reset();
  EXPECT_EQ(loss.ratio(), -1);

  NetworkQualityGrader::MedianWindow median;
  for (double v : {9.0, 1.0}) median.push(v);
  EXPECT_EQ(median.median(), -1);
  median.push(5.0);
  EXPECT_EQ(median.median(), 5.0);
  // Four values: the element at index 2 of the sorted four.
  median.push(7.0);
  EXPECT_EQ(median.median(), 7.0);
}

}  // namespace
}  // namespace orvan
