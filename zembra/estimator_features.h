// How AEC3's spectra become the estimator network's features, shared by the
// estimator and the model trainer: a model is right only for features
// formed exactly as it was trained on. Defined apart from the trainer,
// which builds with -ffast-math: vectorised there, the logarithms would
// round differently from the library's.
#pragma once

#include <array>
#include <cstddef>

#include "estimator_network.h"
#include "modules/audio_processing/aec3/neural_residual_echo_estimator.h"

namespace orvan::zembra {

static_assert(kEstimatorBins == webrtc::kFftLengthBy2Plus1, "the network's bins are AEC3's");

// The features of capture channel `channel` of `block` (which must have it):
// log10(1 + power) of the render channels' mean (they are heard together),
// then of that channel's capture, linear-filter output and linear echo.
void FormFeatures(const webrtc::NeuralResidualEchoEstimator::BlockSpectra& block, size_t channel,
                  std::array<float, kEstimatorFeatures>& features);

}  // namespace orvan::zembra
