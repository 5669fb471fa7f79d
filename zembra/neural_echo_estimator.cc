#include "neural_echo_estimator.h"

#include <algorithm>
#include <cmath>

#include "estimator_features.h"

namespace orvan::zembra {
namespace {

// AEC3's linear filter works on the lowest band only. Above 16 kHz the bands
// over 8 kHz keep all their echo and take the smallest suppression gain of
// the lowest band's bins from 4 kHz (bin 32 of 64) up. The network estimates
// what the filter left in the lowest band, which tells nothing of that
// unfiltered echo: on a far end with much energy above 8 kHz (noise-like) its
// estimate there let 8-16 kHz through 15 dB louder than AEC3 alone.
constexpr size_t kFirstBinOfUpperBandsGain = webrtc::kFftLengthBy2 / 2;
constexpr int kLowestBandRateHz = 16000;

// After the echo path changes (its delay, say) AEC3 may go on counting its
// linear estimate usable while the filter, not yet caught up, takes nothing
// off or even adds a mismatched echo of its own: the filter output is then
// as loud as the capture and mostly echo, and the network, which never saw
// such blocks, put its estimate a little under AEC3's (an 80 ms delay change
// took 2.5 s to keep 20 dB where AEC3 alone takes 0.5 s). A filter that fits
// never makes its output louder than the capture, with a near talker or not,
// so while the output, smoothed over some 80 ms, is louder (and 100 ms on,
// in blocks of 4 ms) AEC3's own estimate is the least the estimate may be in
// every bin. Keeping AEC3's estimate alone there lost the network's larger
// one where it had it: 16 dB of ERLE in the 2.5 s after the change, not 36.
constexpr float kHistorySmoothing = 0.95f;
constexpr int kHoldBlocks = 25;

// Where the network calls a bin nearly all echo, its estimate is at most the
// filter output, while AEC3 puts its own some 20 dB above that: in quiet
// echo-only stretches the suppressor then left a little echo AEC3 alone
// takes off (0.1-0.3 dB of ERLE in double talk and after a delay change).
// In blocks where the filter takes at least 20 dB off the capture (echo
// alone, the filter fitting: a near talker is in the filter output) such
// bins count eight times the share. In every block, eight times took
// 0.08-0.16 dB more off a near talker while speaking in a room the model
// never saw; AEC3's estimate as the floor in those bins, or ten times and
// more, took 0.2-0.4 dB in zembra-bench's double talk.
constexpr float kSureEchoShare = 0.9f;
constexpr float kSureEchoGain = 8.f;
constexpr float kFilterTakesOff = 100.f;  // 20 dB

float Sum(const std::array<float, kEstimatorBins>& power) {
  float sum = 0.f;
  for (float v : power) sum += v;
  return sum;
}

}  // namespace

NeuralEchoEstimator::NeuralEchoEstimator(std::unique_ptr<EstimatorNetwork> network,
                                         bool upper_bands)
    : network_(std::move(network)),
      first_floored_bin_(upper_bands ? kFirstBinOfUpperBandsGain : kEstimatorBins) {}

void NeuralEchoEstimator::Reset() { history_.clear(); }

bool NeuralEchoEstimator::FilterAddsEcho(size_t channel, float capture_power,
                                         float output_power) {
  if (history_.size() <= channel) history_.resize(channel + 1);
  FilterHistory& h = history_[channel];
  h.capture = kHistorySmoothing * h.capture + (1.f - kHistorySmoothing) * capture_power;
  h.output = kHistorySmoothing * h.output + (1.f - kHistorySmoothing) * output_power;
  if (h.output > h.capture) {
    h.hold_blocks = kHoldBlocks;
  } else if (h.hold_blocks > 0) {
    --h.hold_blocks;
  }
  return h.hold_blocks > 0;
}

void NeuralEchoEstimator::Estimate(const BlockSpectra& block, MutableSpectra residual_echo,
                                   MutableSpectra residual_echo_unbounded) {
  // Without a usable linear estimate the suppressor weighs the echo against
  // the capture, not the filter output: a share of the filter output would
  // understate the echo there, so AEC3's own estimate stays.
  if (!block.linear_estimate_usable) return;
  const size_t channels = std::min({residual_echo.size(), residual_echo_unbounded.size(),
                                     block.capture.size(), block.linear_output.size(),
                                     block.linear_echo.size()});
  for (size_t ch = 0; ch < channels; ++ch) {
    const float capture_power = Sum(block.capture[ch]);
    const float output_power = Sum(block.linear_output[ch]);
    const size_t first_floored =
        FilterAddsEcho(ch, capture_power, output_power) ? 0 : first_floored_bin_;
    const float sure_echo_gain =
        capture_power >= kFilterTakesOff * output_power ? kSureEchoGain : 1.f;
    FormFeatures(block, ch, features_);
    network_->Run(features_.data(), bins_.data());
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      // A bin the network could not judge (not a number) keeps AEC3's value.
      if (std::isnan(bins_[k])) continue;
      const float share = std::clamp(bins_[k], 0.f, 1.f);
      const float echo = (share >= kSureEchoShare ? sure_echo_gain : 1.f) * share *
                         block.linear_output[ch][k];
      if (k < first_floored) {
        residual_echo[ch][k] = echo;
        residual_echo_unbounded[ch][k] = echo;
      } else {
        residual_echo[ch][k] = std::max(echo, residual_echo[ch][k]);
        residual_echo_unbounded[ch][k] = std::max(echo, residual_echo_unbounded[ch][k]);
      }
    }
  }
}

std::unique_ptr<webrtc::NeuralResidualEchoEstimator> CreateNeuralResidualEchoEstimator(
    const EchoModelFile& model, int sample_rate_hz, EstimatorError* error) {
  auto network = EstimatorNetwork::Create(model, error);
  if (!network) return nullptr;
  return std::make_unique<NeuralEchoEstimator>(std::move(network),
                                               sample_rate_hz > kLowestBandRateHz);
}

}  // namespace orvan::zembra
