// The estimator AEC3's hook calls, on spectra made up for the purpose: the
// network's share of each bin, clamped to [0, 1], times the linear filter's
// output power replaces AEC3's estimate, channel by channel (in a canceller
// above 16 kHz never below AEC3's own from bin 32 up, whose gain the bands
// above 8 kHz take); a bin the network cannot judge keeps AEC3's value, and
// so does every bin of a block whose linear estimate AEC3 cannot use.
#include "neural_echo_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "echo_model_file.h"
#include "synthetic_model.h"

namespace {

using orvan::zembra::EchoModelFile;
using orvan::zembra::EstimatorError;
using orvan::zembra::kEstimatorBins;
using Spectrum = std::array<float, kEstimatorBins>;

constexpr int kReshape = 22;  // passes the fully-connected result through
constexpr int kNarrowRateHz = 16000;
constexpr size_t kFirstBinOfUpperBandsGain = 32;

std::unique_ptr<webrtc::NeuralResidualEchoEstimator> Make(float bias, int rate_hz = kNarrowRateHz) {
  synthetic_estimator e;
  synthetic_estimator_defaults(&e, bias);
  e.second_operator = kReshape;
  size_t size = 0;
  uint8_t* bytes = synthetic_estimator_bytes(&e, &size);
  if (!bytes) return nullptr;
  std::vector<uint8_t> file(bytes, bytes + size);
  std::free(bytes);
  orvan::zembra::ModelFileError file_error;
  auto model = EchoModelFile::FromBytes(std::move(file), &file_error);
  if (!model) return nullptr;
  EstimatorError error;
  return orvan::zembra::CreateNeuralResidualEchoEstimator(*model, rate_hz, &error);
}

struct Case {
  const char* name;
  float bias;  // the share the network answers in every bin
  // The expected residual echo from AEC3's own and the linear output's power.
  float (*expected)(float own, float linear_output);
};

TEST(NeuralEchoEstimatorTest, ShareOfLinearOutputReplacesAec3sEstimatePerChannel) {
  const Case cases[] = {
      {"share 0.25", 0.25f, [](float, float e) { return 0.25f * e; }},
      {"share above 1 is 1", 3.f, [](float, float e) { return e; }},
      {"share below 0 is 0", -2.f, [](float, float) { return 0.f; }},
      {"no number keeps AEC3's", std::numeric_limits<float>::quiet_NaN(),
       [](float own, float) { return own; }},
  };
  // AEC3's own estimate lies between the shares' in the upper bins, so that
  // a floor shows on either side of it.
  constexpr float kOwn = 4000.f, kOwnUnbounded = 5000.f;
  constexpr size_t kCaptureChannels = 2;
  std::vector<Spectrum> render(1), capture(kCaptureChannels), linear_output(kCaptureChannels),
      linear_echo(kCaptureChannels);
  for (size_t k = 0; k < kEstimatorBins; ++k) {
    render[0][k] = 1e6f;
    for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
      capture[ch][k] = 1e5f * static_cast<float>(ch + 1);
      linear_output[ch][k] = 100.f * static_cast<float>(k + 1) * static_cast<float>(ch + 1);
      linear_echo[ch][k] = 50.f;
    }
  }
  webrtc::NeuralResidualEchoEstimator::BlockSpectra block;
  block.render = render;
  block.capture = capture;
  block.linear_output = linear_output;
  block.linear_echo = linear_echo;
  block.linear_estimate_usable = true;

  for (const int rate : {kNarrowRateHz, 32000, 48000}) {
    for (const Case& c : cases) {
      auto estimator = Make(c.bias, rate);
      ASSERT_NE(estimator, nullptr) << c.name;
      std::vector<Spectrum> residual(kCaptureChannels), unbounded(kCaptureChannels);
      for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
        residual[ch].fill(kOwn);
        unbounded[ch].fill(kOwnUnbounded);
      }
      estimator->Estimate(block, residual, unbounded);
      for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
        for (size_t k = 0; k < kEstimatorBins; ++k) {
          const bool floored = rate > kNarrowRateHz && k >= kFirstBinOfUpperBandsGain;
          auto expected = [&](float own) {
            const float share = c.expected(own, linear_output[ch][k]);
            return floored ? std::max(share, own) : share;
          };
          EXPECT_FLOAT_EQ(residual[ch][k], expected(kOwn))
              << c.name << " at " << rate << " Hz, channel " << ch << " bin " << k;
          EXPECT_FLOAT_EQ(unbounded[ch][k], expected(kOwnUnbounded))
              << c.name << " at " << rate << " Hz, channel " << ch << " bin " << k;
        }
      }
    }
  }
}

// Without a usable linear estimate the suppressor weighs the echo against the
// capture: a share of the filter output (here a tenth of the capture) would
// let most of the echo through, so AEC3's own estimate stays.
TEST(NeuralEchoEstimatorTest, BlockWithoutUsableLinearEstimateKeepsAec3sEstimate) {
  auto estimator = Make(3.f);  // calls all of the filter output echo
  ASSERT_NE(estimator, nullptr);
  std::vector<Spectrum> render(1), capture(1), linear_output(1), linear_echo(1);
  render[0].fill(1e6f);
  capture[0].fill(1e5f);
  linear_output[0].fill(1e4f);
  linear_echo[0].fill(1e4f);
  webrtc::NeuralResidualEchoEstimator::BlockSpectra block;
  block.render = render;
  block.capture = capture;
  block.linear_output = linear_output;
  block.linear_echo = linear_echo;
  for (const bool usable : {false, true}) {
    block.linear_estimate_usable = usable;
    std::vector<Spectrum> residual(1), unbounded(1);
    residual[0].fill(8e4f);
    unbounded[0].fill(9e4f);
    estimator->Estimate(block, residual, unbounded);
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      EXPECT_FLOAT_EQ(residual[0][k], usable ? 1e4f : 8e4f) << "usable " << usable << " bin " << k;
      EXPECT_FLOAT_EQ(unbounded[0][k], usable ? 1e4f : 9e4f) << "usable " << usable << " bin " << k;
    }
  }
}

}  // namespace
