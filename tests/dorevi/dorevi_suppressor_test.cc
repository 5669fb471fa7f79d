// The residual echo suppressor on its own (the level curve, the near-end
// state, echo removal, the comfort-noise floor and the start-up countdown),
// and the linear filter's partial constraint.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dorevi/mdf_filter.h"
#include "dorevi/residual_echo_suppressor.h"

namespace orvan::dorevi {
namespace {

constexpr int kWindow = 128, kHop = 64, kRate = 16000;
// The front end that takes the far end as time samples (at 16 kHz delayed
// by the peak partition less one), one hop per block.
constexpr SuppressorFrontEnd kTimeFar = SuppressorFrontEnd::kStft;

std::vector<float> Noise(size_t n, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// The echo of a far end the delay search has aligned: two short taps.
std::vector<float> Echo(const std::vector<float>& far) {
  std::vector<float> y(far.size(), 0.0f);
  for (size_t i = 8; i < far.size(); ++i) y[i] = 0.5f * far[i - 2] + 0.2f * far[i - 8];
  return y;
}

struct Run {
  std::vector<float> out;
  double Energy(size_t from) const {
    double e = 0;
    for (size_t i = from; i < out.size(); ++i) e += static_cast<double>(out[i]) * out[i];
    return e;
  }
};

Run Process(ResidualEchoSuppressor& s, const std::vector<float>& capture, const std::vector<float>& error,
            const std::vector<float>& far, bool startup = false) {
  Run r;
  r.out.assign(capture.size(), 0.0f);
  for (size_t at = 0; at + kHop <= capture.size(); at += kHop) {
    SuppressorFrame f{&capture[at], &error[at], &far[at], 0.0f, false, startup};
    s.process(f, &r.out[at]);
  }
  return r;
}

double EnergyOf(const std::vector<float>& x, size_t from) {
  double e = 0;
  for (size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

TEST(ResidualEchoSuppressor, LevelCurveWorksOnAHundredthGrid) {
  const float c = 1.5f;
  EXPECT_NEAR(ResidualEchoSuppressor::GridPower(0.005f, c), std::pow(0.01f, c), 1e-5f);
  EXPECT_EQ(ResidualEchoSuppressor::GridPower(0.004f, c), 0.0f);
  EXPECT_EQ(ResidualEchoSuppressor::GridPower(1.2f, c), 1.0f);
  EXPECT_NEAR(ResidualEchoSuppressor::GridPower(0.5f, 2.0f), 0.25f, 0.01f);
}

TEST(ResidualEchoSuppressor, WindowAndRefusedShapes) {
  EXPECT_NEAR(ResidualEchoSuppressor::Window(64, 256), std::sqrt(0.5f) * std::sin(M_PI / 4), 1e-6);
  EXPECT_EQ(ResidualEchoSuppressor::Window(256, 256), 0.0f);
  EXPECT_FALSE(ResidualEchoSuppressor(96, 32, 2).ok());
  EXPECT_FALSE(ResidualEchoSuppressor(128, 0, 2).ok());
  EXPECT_TRUE(ResidualEchoSuppressor(1024, 64, 2).ok());
}

TEST(ResidualEchoSuppressor, NearEndTalkerPassesAndEchoGoes) {
  const size_t n = 3 * kRate;
  const auto far = Noise(n, 3000, 1);
  const auto near = Noise(n, 2000, 2);
  for (int level : {1, 2, 3, 4}) {
    {
      // The filter removed nothing, the capture is all echo.
      ResidualEchoSuppressor s(kWindow, kHop, level, kRate, kHop, kTimeFar);
      const auto echo = Echo(far);
      const auto r = Process(s, echo, echo, far);
      EXPECT_LT(10 * std::log10(r.Energy(n / 2) / EnergyOf(echo, n / 2)), -15.0) << "level " << level;
      EXPECT_FALSE(s.nearState());
    }
    {
      // Only the talker: capture and error agree, the far end is elsewhere.
      ResidualEchoSuppressor s(kWindow, kHop, level, kRate, kHop, kTimeFar);
      const auto r = Process(s, near, near, far);
      EXPECT_TRUE(s.nearState()) << "level " << level;
      EXPECT_GT(10 * std::log10(r.Energy(n / 2) / EnergyOf(near, n / 2)), -3.0) << "level " << level;
    }
  }
}

TEST(ResidualEchoSuppressor, ComfortNoiseFloorLearnsOnlyWhileTheTalkerIsUnlikely) {
  const size_t n = 2 * kRate;
  const auto far = Noise(n, 3000, 1);
  const auto echo = Echo(far);
  std::vector<float> noise(ResidualEchoSuppressor::kNoiseBands, 1e4f);
  for (float voice : {0.0f, 0.01f}) {
    ResidualEchoSuppressor s(kWindow, kHop, 2, kRate, kHop, kTimeFar);
    s.setNoiseEstimate(noise.data());
    s.setVoiceProbability(voice);
    const auto r = Process(s, echo, echo, far);
    if (voice < 0.005f) {
      EXPECT_GT(s.noiseFloor()[10], 0.9e4f);
      EXPECT_GT(r.Energy(n / 2), 0.0);
    } else {
      EXPECT_EQ(s.noiseFloor()[10], 0.0f);
    }
  }
}

TEST(ResidualEchoSuppressor, StartupCountdownMutesLevelsTwoAndThree) {
  const size_t n = kRate;
  const auto near = Noise(n, 2000, 2);
  const std::vector<float> far(n, 0.0f);
  for (int level : {1, 2, 3, 4}) {
    ResidualEchoSuppressor s(kWindow, kHop, level, kRate, kHop, kTimeFar);
    s.setStartupHold(200);  // 50 blocks of 4 ms
    // Inside the start-up window, where the mute may act.
    const auto r = Process(s, near, near, far, true);
    const size_t muted_until = 50 * kHop;
    double early = 0;
    for (size_t i = 0; i + kWindow < muted_until; ++i) early += static_cast<double>(r.out[i]) * r.out[i];
    const bool muted = early == 0.0;
    EXPECT_EQ(muted, level == 2 || level == 3) << "level " << level;
    EXPECT_GT(r.Energy(muted_until + kWindow), 0.1 * EnergyOf(near, muted_until + kWindow)) << "level " << level;
  }
}

TEST(ResidualEchoSuppressor, FarEndIsTakenWhereTheFilterPeaks) {
  // The echo comes three blocks after the far end the suppressor is given.
  const size_t n = 3 * kRate;
  const auto far = Noise(n, 3000, 1);
  std::vector<float> echo(n, 0.0f);
  for (size_t i = 3 * kHop; i < n; ++i) echo[i] = 0.5f * far[i - 3 * kHop];
  double db[2] = {};
  for (int peak : {1, 4}) {
    ResidualEchoSuppressor s(kWindow, kHop, 2, kRate, kHop, kTimeFar);
    std::vector<float> out(n, 0.0f);
    for (size_t at = 0; at + kHop <= n; at += kHop) {
      SuppressorFrame f{&echo[at], &echo[at], &far[at], 0.0f, false, false, peak};
      s.process(f, &out[at]);
    }
    db[peak == 4 ? 1 : 0] = 10 * std::log10(EnergyOf(out, n / 2) / EnergyOf(echo, n / 2));
  }
  EXPECT_LT(db[1], -15.0) << "aligned by the peak partition";
  EXPECT_GT(db[0], db[1] + 10) << "three blocks apart, the far end says little of the echo";
}

// The STFT front end outputs one block per block at any accepted hop: its
// output FIFO holds what a hop that is no multiple of the block leaves
// over (it once refused such hops for good after a few hundred blocks).
TEST(ResidualEchoSuppressor, StftKeepsGoingAtEveryAcceptedHop) {
  struct Shape {
    int rate, block, window, hop;
  };
  for (const Shape& shape : {Shape{16000, 64, 1024, 963}, Shape{16000, 64, 1024, 1000}, Shape{24000, 96, 1024, 1024},
                             Shape{48000, 192, 1024, 965}, Shape{48000, 192, 1024, 1024}, Shape{32000, 128, 256, 100}}) {
    SCOPED_TRACE(testing::Message() << shape.rate << " Hz, block " << shape.block << ", hop " << shape.hop);
    ResidualEchoSuppressor s(shape.window, shape.hop, 2, shape.rate, shape.block, kTimeFar);
    ASSERT_TRUE(s.ok());
    const size_t block = static_cast<size_t>(shape.block);
    const auto far = Noise(block * 600, 3000, 3);
    const auto echo = Echo(far);
    std::vector<float> out(block);
    for (size_t at = 0; at + block <= far.size(); at += block) {
      SuppressorFrame f{&echo[at], &echo[at], &far[at], 0.0f, false, false};
      ASSERT_EQ(s.process(f, out.data()), 0) << "block " << at / block;
    }
  }
}

TEST(MdfFilter, PartialConstraintKeepsToThePeakAndOneRotatingPartition) {
  const auto far = Noise(200 * kHop, 3000, 1);
  const auto echo = Echo(far);
  long counts[2] = {};
  for (bool partial : {false, true}) {
    MdfFilter f(kHop, 12, kRate);
    f.setPartialConstraint(partial);
    std::vector<float> out(kHop);
    for (size_t at = 0; at + kHop <= far.size(); at += kHop) f.process(&far[at], &echo[at], out.data());
    counts[partial ? 1 : 0] = f.constraints();
  }
  EXPECT_GT(counts[0], 150 * 12) << "every partition, nearly every block";
  EXPECT_LE(counts[1], 2 * 200);
  EXPECT_GT(counts[1], 150);
}

TEST(MdfFilter, SecondReferenceIsTakenOnlyByATwoReferenceFilterOfItsSize) {
  std::vector<float> re(kHop + 1, 1.0f), im(kHop + 1, 0.0f);
  struct Case {
    int references;
    int bins;
    bool null_spectrum;
    int code;
  } cases[] = {{1, kHop + 1, false, 12000}, {2, kHop, false, 12000}, {2, kHop + 2, false, 12000},
               {2, kHop + 1, true, 12000},  {2, kHop + 1, false, 0}};
  for (const Case& c : cases) {
    MdfFilter f(kHop, 12, kRate, c.references);
    EXPECT_EQ(f.references(), c.references);
    EXPECT_EQ(f.setSecondReference(c.null_spectrum ? nullptr : re.data(), im.data(), c.bins), c.code)
        << c.references << " references, " << c.bins << " bins";
  }
}

// A filter built with a dummy second reference (a mono uplink asking for
// stereo render) cancels a mono echo as a one-reference filter does: the
// silent branch takes no part.
TEST(MdfFilter, DummySecondReferenceIsInert) {
  const auto far = Noise(300 * kHop, 3000, 4);
  const auto echo = Echo(far);
  double db[2] = {};
  for (int references : {1, 2}) {
    MdfFilter f(kHop, 12, kRate, references, true);
    std::vector<float> out(far.size(), 0.0f);
    for (size_t at = 0; at + kHop <= far.size(); at += kHop) f.process(&far[at], &echo[at], &out[at]);
    double e_in = 0, e_out = 0;
    for (size_t i = far.size() / 2; i < far.size(); ++i) {
      e_in += static_cast<double>(echo[i]) * echo[i];
      e_out += static_cast<double>(out[i]) * out[i];
    }
    db[references - 1] = 10 * std::log10(e_in / (e_out + 1e-9));
    EXPECT_TRUE(std::isfinite(db[references - 1]));
  }
  EXPECT_GT(db[0], 25.0);
  EXPECT_NEAR(db[1], db[0], 3.0);
}

}  // namespace
}  // namespace orvan::dorevi
