// The per-frame QP rate controller against a simulated encoder whose frame
// cost follows the content's complexity and the chosen QP (with a slope and
// noise the controller's model does not know).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/qp_rate_controller.h"

namespace orvan::internal {
namespace {

constexpr int64_t kPixels = 1920 * 1080;
constexpr double kFps = 30;
constexpr int32_t kRate = 4000000;
constexpr double kBudget = kRate / kFps;

// What a picture costs: bits at QP 30 as a delta frame and as a key frame,
// plus a fixed overhead (headers, skipped blocks) that no QP removes; and
// the share of it that changed since the previous picture.
struct Content {
  double deltaBitsAtQp30;
  double keyBitsAtQp30;
  double changedShare;
  double overheadBits = 300;
};

constexpr Content kMoving{kBudget, 4 * kBudget, 1.0};
constexpr Content kStill{0, 12 * kBudget, 0.0};
constexpr Content kWindowMoving{0.3 * kBudget, 12 * kBudget, 0.12};
// A full repaint (scroll, new window) coded as a delta frame.
constexpr Content kRepaint{12 * kBudget, 12 * kBudget, 1.0};

class SimulatedEncoder {
 public:
  // `slope`: QP steps per halving of the cost (the controller assumes 6).
  SimulatedEncoder(double slope, double noise) : slope_(slope), noise_(noise) {}

  int64_t encode(const Content& content, int qp, bool key) {
    const double atQp30 = key ? content.keyBitsAtQp30 : content.deltaBitsAtQp30;
    std::uniform_real_distribution<double> jitter(1.0 - noise_, 1.0 + noise_);
    return static_cast<int64_t>(content.overheadBits + atQp30 * std::exp2((30 - qp) / slope_) * jitter(random_));
  }

 private:
  double slope_;
  double noise_;
  std::mt19937 random_{7};
};

struct EncodedRun {
  std::vector<int64_t> bits;
  std::vector<int> qps;
  // The fullest the bucket got, as a share of its size (bitRate/2 bits
  // draining at bitRate: above 1, some stretch of the stream ran over the
  // target by more than half a second's worth).
  double worstFill = 0;
};

// Frames 1/kFps apart; content(i) picks frame i's picture; frame 0 is a key frame.
EncodedRun Simulate(QpRateController& controller, SimulatedEncoder& encoder, int frames,
             const std::function<Content(int)>& content, const std::function<void(int)>& before = {}) {
  EncodedRun run;
  for (int i = 0; i < frames; ++i) {
    if (before) before(i);
    const bool key = i == 0;
    const Content picture = content(i);
    const int qp = controller.nextQp(i == 0 ? 0 : 1 / kFps, key, picture.changedShare);
    const int64_t bits = encoder.encode(picture, qp, key);
    controller.frameEncoded(bits);
    run.bits.push_back(bits);
    run.qps.push_back(qp);
    run.worstFill = std::max(run.worstFill, controller.bucketBits() / controller.bucketSize());
  }
  return run;
}

double RateOf(const EncodedRun& run, int from, int to) {
  double sum = 0;
  for (int i = from; i < to; ++i) sum += static_cast<double>(run.bits[i]);
  return sum * kFps / (to - from);
}

TEST(QpRateControllerTest, SteadyContentSettlesNearTheTargetWithinTheBucket) {
  struct Case {
    const char* name;
    Content content;
    double slope;
    double noise;
  };
  const Case cases[] = {
      {"moving, model exact", kMoving, 6, 0},
      {"moving, steeper and noisy", kMoving, 4.5, 0.25},
      {"moving, flatter and noisy", kMoving, 8, 0.25},
      {"busy moving", Content{8 * kBudget, 20 * kBudget, 1.0}, 6, 0.1},
      {"window moving on a desktop", kWindowMoving, 5, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpRateController controller(kPixels);
    controller.setTarget(kRate, kFps);
    SimulatedEncoder encoder(c.slope, c.noise);
    const EncodedRun run = Simulate(controller, encoder, 300, [&](int) { return c.content; });
    const double rate = RateOf(run, 60, 300);
    EXPECT_GT(rate, 0.85 * kRate);
    EXPECT_LT(rate, 1.02 * kRate);
    EXPECT_LE(run.worstFill, 1.0);
  }
}

TEST(QpRateControllerTest, BurstsNeverOverflowTheBucket) {
  struct Case {
    const char* name;
    std::function<Content(int)> content;
  };
  const Case cases[] = {
      {"still desktop, then a window moves", [](int i) { return i < 90 ? kStill : kWindowMoving; }},
      {"still desktop, then a full repaint", [](int i) { return i < 90 || i > 92 ? kStill : kRepaint; }},
      {"repaints every half second", [](int i) { return i % 15 == 14 ? kRepaint : kStill; }},
      {"window moving, then a full repaint", [](int i) { return i == 150 ? kRepaint : kWindowMoving; }},
      {"still, moving, still", [](int i) { return i >= 60 && i < 120 ? kMoving : kStill; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpRateController controller(kPixels);
    controller.setTarget(kRate, kFps);
    SimulatedEncoder encoder(5, 0.2);
    const EncodedRun run = Simulate(controller, encoder, 240, c.content);
    EXPECT_LE(run.worstFill, 1.0);
  }
}

TEST(QpRateControllerTest, LoweredTargetShowsWithinAFewFrames) {
  constexpr int kDrop = 120;
  constexpr int32_t kLowRate = kRate / 4;
  QpRateController controller(kPixels);
  controller.setTarget(kRate, kFps);
  SimulatedEncoder encoder(6, 0.1);
  const EncodedRun run = Simulate(
      controller, encoder, 240, [](int) { return kMoving; },
      [&](int i) {
        if (i == kDrop) controller.setTarget(kLowRate, kFps);
      });
  const double lowBudget = kLowRate / kFps;
  for (int i = kDrop + 3; i < kDrop + 15; ++i) EXPECT_LT(run.bits[i], 1.5 * lowBudget) << "frame " << i;
  const double rate = RateOf(run, kDrop + 30, 240);
  EXPECT_GT(rate, 0.85 * kLowRate);
  EXPECT_LT(rate, 1.02 * kLowRate);
}

TEST(QpRateControllerTest, StillContentSpendsLittle) {
  QpRateController controller(kPixels);
  controller.setTarget(kRate, kFps);
  SimulatedEncoder encoder(6, 0.1);
  const EncodedRun run = Simulate(controller, encoder, 150, [](int) { return kStill; });
  EXPECT_LT(RateOf(run, 30, 150), 0.05 * kRate);
  // The picture is refined rather than left at the key frame's quality.
  EXPECT_LT(run.qps.back(), run.qps.front());
}

// Frames asked whether to drop before coding, as the encoder session does;
// a dropped frame costs nothing.
EncodedRun SimulateWithDrops(QpRateController& controller, SimulatedEncoder& encoder, int frames,
                             const Content& content, int* dropped) {
  EncodedRun run;
  double elapsed = 0;
  for (int i = 0; i < frames; ++i) {
    const bool key = i == 0;
    if (!key && controller.dropDelta(elapsed)) {
      ++*dropped;
      run.bits.push_back(0);
    } else {
      const int qp = controller.nextQp(elapsed, key, content.changedShare);
      const int64_t bits = encoder.encode(content, qp, key);
      controller.frameEncoded(bits);
      run.bits.push_back(bits);
    }
    elapsed = 1 / kFps;
  }
  return run;
}

// Below what its coarsest frames cost (a noisy picture whose blocks all
// change still costs their headers), the stream keeps its target by
// sending fewer frames, and the picture still moves; a target the QP range
// reaches drops nothing.
TEST(QpRateControllerTest, TargetsBelowTheCoarsestFramesAreKeptByDroppingFrames) {
  // About 39 kbit a frame even at the coarsest QP.
  constexpr Content kNoisy{20000, 200000, 1.0, 37600};
  struct Case {
    const char* name;
    Content content;
    int32_t rate;
    bool drops;
  };
  const Case cases[] = {
      {"noisy picture, 700 kbit/s (floor about 1.2 Mbit/s)", kNoisy, 700000, true},
      {"noisy picture, 4 kbit/s (a frame every 10 s)", kNoisy, 4000, true},
      {"moving picture within reach", kMoving, kRate, false},
  };
  constexpr int kFrames = 1800;  // 60 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QpRateController controller(kPixels);
    controller.setTarget(c.rate, kFps);
    SimulatedEncoder encoder(6, 0.1);
    int dropped = 0;
    const EncodedRun run = SimulateWithDrops(controller, encoder, kFrames, c.content, &dropped);
    const double rate = RateOf(run, 60, kFrames);
    if (!c.drops) {
      EXPECT_EQ(dropped, 0);
      continue;
    }
    EXPECT_GT(dropped, 0);
    const int coded = static_cast<int>(std::count_if(run.bits.begin() + 60, run.bits.end(),
                                                     [](int64_t bits) { return bits > 0; }));
    EXPECT_GE(coded, 3) << "the picture froze";
    // Over the 58 s measured: the rate, plus a full bucket (half a second)
    // and one frame that went out into an empty bucket and overshot it.
    EXPECT_LT(rate, c.rate + (c.rate / 2.0 + 40000) / 58) << "sent " << rate << " bit/s";
    if (c.rate > 100000) EXPECT_GT(rate, 0.8 * c.rate);
  }
}

TEST(QpRateControllerTest, KeyFrameOnRequestFitsTheFreeSpace) {
  QpRateController controller(kPixels);
  controller.setTarget(kRate, kFps);
  SimulatedEncoder encoder(6, 0.1);
  for (int i = 0; i < 200; ++i) {
    const bool key = i % 50 == 0;
    const int qp = controller.nextQp(i == 0 ? 0 : 1 / kFps, key);
    controller.frameEncoded(encoder.encode(kMoving, qp, key));
    EXPECT_LE(controller.bucketBits(), controller.bucketSize()) << "frame " << i;
  }
}

}  // namespace
}  // namespace orvan::internal
