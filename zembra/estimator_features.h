// How a power spectrum becomes the estimator network's features, shared by
// the estimator and the model trainer: a model is right only for features
// formed exactly as it was trained on.
#pragma once

#include <algorithm>
#include <cmath>

namespace orvan::zembra {

// log10(1 + power): the spectra span many decades (samples at 16-bit scale).
inline float CompressedPower(float power) { return std::log10(1.f + std::max(power, 0.f)); }

}  // namespace orvan::zembra
