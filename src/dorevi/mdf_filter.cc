#include "dorevi/mdf_filter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvan::dorevi {
namespace {

constexpr float kPreemphasis = 0.98f;
constexpr float kInitialWeight = 0.01f;
constexpr float kFirstProp = 0.7f;
constexpr float kPropSum = 0.8f;
constexpr float kMinLeak = 0.005f;
constexpr float kAdaptedSum = 0.1f;
constexpr float kAdaptedLeak = 0.03f;
constexpr int kDivergenceBlocks = 50;
constexpr int kPeakEveryBlocks = 20;
constexpr float kSaturation = 32000.0f;
constexpr float kClipLevel = 29491.0f;

float Dot(const float* a, const float* b, int n) {
  float s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Smoothing of the capture's power spectrum.
constexpr float kNearPowerKeep = 0.9f;

}  // namespace

MdfFilter::MdfFilter(int block, int partitions, int rate_hz, int references, bool dummy_second)
    : n_(block),
      m_(std::max(1, partitions)),
      bins_(block + 1),
      refs_(references == 2 ? 2 : 1),
      dummy_second_(references == 2 && dummy_second),
      rate_(static_cast<float>(rate_hz)),
      fft_(2 * block) {
  far_.resize(static_cast<size_t>(refs_ * (m_ + 1) * bins_));
  second_.resize(static_cast<size_t>(bins_));
  wf_.resize(static_cast<size_t>(refs_ * m_ * bins_));
  wb_.resize(wf_.size());
  error_spectrum_.resize(static_cast<size_t>(bins_));
  far_time_.resize(static_cast<size_t>(2 * n_));
  for (auto* v : {&d_, &yf_, &yb_, &ef_, &eb_}) v->resize(static_cast<size_t>(n_));
  for (auto* v : {&eh_, &yh_, &power_, &mu_, &echo_power_, &error_power_}) v->resize(static_cast<size_t>(bins_));
  prop_.resize(static_cast<size_t>(m_));
  window_.resize(static_cast<size_t>(2 * n_));
  for (int i = 0; i < 2 * n_; ++i) window_[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / (2 * n_));
  scratch_time_.resize(static_cast<size_t>(2 * n_));
  scratch_spec_.resize(static_cast<size_t>(bins_));
  near_frame_.resize(static_cast<size_t>(2 * n_));
  near_power_.resize(static_cast<size_t>(bins_));
  near_spec_.resize(static_cast<size_t>(bins_));
  reset();
  resets_ = 0;
}

void MdfFilter::reset() {
  std::fill(far_.begin(), far_.end(), Complex());
  std::fill(second_.begin(), second_.end(), Complex());
  second_given_ = false;
  std::fill(wf_.begin(), wf_.end(), Complex(kInitialWeight, -kInitialWeight));
  wb_ = wf_;
  std::fill(error_spectrum_.begin(), error_spectrum_.end(), Complex());
  std::fill(far_time_.begin(), far_time_.end(), 0.0f);
  for (auto* v : {&eh_, &yh_, &power_}) std::fill(v->begin(), v->end(), 0.0f);
  std::fill(mu_.begin(), mu_.end(), 1.0f);
  prop_[0] = kFirstProp;
  for (int j = 1; j < m_; ++j) prop_[static_cast<size_t>(j)] = prop_[static_cast<size_t>(j - 1)] * std::exp(-1.0f / static_cast<float>(m_));
  const float sum = std::accumulate(prop_.begin(), prop_.end(), 0.0f);
  for (float& p : prop_) p *= kPropSum / sum;
  sdd_ = sff_ = see_ = dbf_ = davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
  pey_ = pyy_ = 1;
  leak_ = 0;
  sum_adapt_ = 0;
  adapted_ = skip_adapt_ = false;
  blocks_ = peak_ = 0;
  near_state_ = far_state_ = out_state_ = 0;
  erle_db_ = 0;
  saturated_ = false;
  std::fill(near_frame_.begin(), near_frame_.end(), 0.0f);
  std::fill(near_power_.begin(), near_power_.end(), 0.0f);
  ++resets_;
}

void MdfFilter::updateNearPower(const float* capture, int n) {
  if (!capture || n < 1 || n > n_) return;
  // The frame is the previous n samples and these n, at the front of 2N.
  std::fill(near_frame_.begin() + 2 * n, near_frame_.end(), 0.0f);
  std::copy_n(near_frame_.begin() + n, n, near_frame_.begin());
  std::copy_n(capture, n, near_frame_.begin() + n);
  fft_.forward(near_frame_.data(), near_spec_.data());
  for (int k = 0; k < bins_; ++k) {
    float& p = near_power_[static_cast<size_t>(k)];
    p = kNearPowerKeep * p + (1 - kNearPowerKeep) * std::norm(near_spec_[static_cast<size_t>(k)]);
  }
}

int MdfFilter::setSecondReference(const float* re, const float* im, int bins) {
  if (refs_ != 2 || bins != bins_ || !re || !im) return 12000;
  for (int k = 0; k < bins_; ++k) second_[static_cast<size_t>(k)] = Complex(re[k], im[k]);
  second_given_ = true;
  return 0;
}

void MdfFilter::echo(const std::vector<Complex>& weights, float* y) {
  std::fill(scratch_spec_.begin(), scratch_spec_.end(), Complex());
  for (int r = 0; r < refs_; ++r) {
    for (int j = 0; j < m_; ++j) {
      const Complex* x = farAt(r, j);
      const Complex* w = &weights[WeightAt(r, j, m_, bins_)];
      for (int k = 0; k < bins_; ++k) scratch_spec_[static_cast<size_t>(k)] += x[k] * w[k];
    }
  }
  fft_.inverse(scratch_spec_.data(), scratch_time_.data());
  std::copy_n(scratch_time_.begin() + n_, n_, y);
}

void MdfFilter::constrain(int j) {
  ++constraints_;
  for (int r = 0; r < refs_; ++r) {
    Complex* w = &wb_[WeightAt(r, j, m_, bins_)];
    fft_.inverse(w, scratch_time_.data());
    std::fill(scratch_time_.begin() + n_, scratch_time_.end(), 0.0f);
    fft_.forward(scratch_time_.data(), w);
  }
}

void MdfFilter::adapt() {
  if (skip_adapt_) {
    skip_adapt_ = false;
    return;
  }
  const float scale = 1.0f / static_cast<float>(2 * n_);
  for (int r = 0; r < refs_; ++r) {
    for (int j = 0; j < m_; ++j) {
      // The error belongs to the previous block: pair it with the far
      // spectra one block older than the partition.
      const Complex* x = farAt(r, j + 1);
      Complex* w = &wb_[WeightAt(r, j, m_, bins_)];
      const float p = prop_[static_cast<size_t>(j)] * scale;
      for (int k = 0; k < bins_; ++k) w[k] += mu_[static_cast<size_t>(k)] * p * std::conj(x[k]) * error_spectrum_[static_cast<size_t>(k)];
    }
  }
  // All partitions for short filters; the peak and one rotating partition
  // for long ones or when asked.
  if (m_ <= 12 && !partial_constraint_) {
    for (int j = 0; j < m_; ++j) constrain(j);
  } else {
    constrain(peak_);
    const int rotating = (blocks_ + 2) % m_;
    if (rotating != peak_) constrain(rotating);
  }
}

void MdfFilter::compareAndCopy() {
  const float dse = sff_ - see_;
  const float dbf = dbf_ + 10.0f;
  davg1_ = 0.6f * davg1_ + 0.4f * dse;
  davg2_ = 0.85f * davg2_ + 0.15f * dse;
  dvar1_ = 0.36f * dvar1_ + 0.16f * sff_ * dbf;
  dvar2_ = 0.7225f * dvar2_ + 0.0225f * sff_ * dbf;
  if (dse * std::fabs(dse) > sff_ * dbf || davg1_ * std::fabs(davg1_) > 0.5f * dvar1_ ||
      davg2_ * std::fabs(davg2_) > 0.25f * dvar2_) {
    wf_ = wb_;
    for (int i = 0; i < n_; ++i) {
      const size_t u = static_cast<size_t>(i);
      yf_[u] = window_[u + static_cast<size_t>(n_)] * yf_[u] + window_[u] * yb_[u];
      ef_[u] = d_[u] - yf_[u];
    }
    sff_ = Dot(ef_.data(), ef_.data(), n_);
    davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
  } else if (-dse * std::fabs(dse) > 4 * sff_ * dbf || -davg1_ * std::fabs(davg1_) > 4 * dvar1_ ||
             -davg2_ * std::fabs(davg2_) > 4 * dvar2_) {
    wb_ = wf_;
    yb_ = yf_;
    eb_ = ef_;
    see_ = sff_;
    davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
  }
}

void MdfFilter::updateSteps(bool background_reset, float sxx) {
  float see = background_reset ? sff_ : see_;
  const float syy = Dot(yb_.data(), yb_.data(), n_);
  const float sey = Dot(eb_.data(), yb_.data(), n_);
  const float inv = 1.0f / static_cast<float>(2 * n_);

  // Error and echo spectra of the background filter.
  std::fill(scratch_time_.begin(), scratch_time_.begin() + n_, 0.0f);
  std::copy(eb_.begin(), eb_.end(), scratch_time_.begin() + n_);
  fft_.forward(scratch_time_.data(), error_spectrum_.data());
  for (Complex& e : error_spectrum_) e *= inv;
  std::copy(yb_.begin(), yb_.end(), scratch_time_.begin() + n_);
  fft_.forward(scratch_time_.data(), scratch_spec_.data());

  const float s = static_cast<float>(n_) / rate_;
  const float far_alpha = 0.5f / static_cast<float>(m_);
  const float far_scale = 1.0f / (4.0f * static_cast<float>(n_) * static_cast<float>(n_));
  float pey_b = 1, pyy_b = 1;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    const float yf = std::norm(scratch_spec_[u] * inv);
    const float rf = std::norm(error_spectrum_[u]);
    // The far power of every reference: both feed the same error.
    float far_power = 0;
    for (int r = 0; r < refs_; ++r) far_power += std::norm(farAt(r, 0)[k]);
    power_[u] = (1 - far_alpha) * power_[u] + far_alpha * far_power * far_scale + 1;
    pey_b += (rf - eh_[u]) * (yf - yh_[u]);
    pyy_b += (yf - yh_[u]) * (yf - yh_[u]);
    eh_[u] = (1 - s) * eh_[u] + s * rf;
    yh_[u] = (1 - s) * yh_[u] + s * yf;
    echo_power_[u] = yf;
    error_power_[u] = rf;
  }
  pyy_b = std::sqrt(pyy_b);
  pey_b /= pyy_b;
  see = std::max(see, 200.0f * static_cast<float>(n_));
  const float alpha = std::min(2 * s * syy, 0.5f * s * see) / see;
  pyy_ = std::max((1 - alpha) * pyy_ + alpha * pyy_b, 1.0f);
  pey_ = std::clamp((1 - alpha) * pey_ + alpha * pey_b, kMinLeak * pyy_, pyy_);
  leak_ = pey_ / pyy_;

  const float sxx2 = 2 * sxx;
  float rer = (0.0001f * sxx2 + 3 * leak_ * syy) / see;
  rer = std::max(rer, sey * sey / (1 + see * syy));
  if (!adapted_ && sum_adapt_ > kAdaptedSum && leak_ > kAdaptedLeak) adapted_ = true;
  if (adapted_) {
    const float small = 0.3f * std::min(rer, 0.5f);
    for (int k = 0; k < bins_; ++k) {
      const size_t u = static_cast<size_t>(k);
      const float yf = echo_power_[u];
      const float rf = error_power_[u];
      const float e = rf + 1;
      const float r = std::min(leak_ * yf, 0.5f * e);
      mu_[u] = (0.7f * r + small * e) / (power_[u] * e + 10);
    }
  } else {
    const float rate = sxx2 > 1000.0f * static_cast<float>(n_) ? std::min(0.25f * sxx2, 0.25f * see) / (see + 1) : 0.0f;
    for (int k = 0; k < bins_; ++k) mu_[static_cast<size_t>(k)] = rate / (power_[static_cast<size_t>(k)] + 10);
    sum_adapt_ += rate;
  }
}

void MdfFilter::process(const float* far, const float* capture, float* out) {
  // Pre-emphasis of both paths; the output is de-emphasised.
  for (int i = 0; i < n_; ++i) {
    const size_t u = static_cast<size_t>(i);
    d_[u] = capture[i] - kPreemphasis * near_state_;
    near_state_ = capture[i];
  }
  std::copy(far_time_.begin() + n_, far_time_.end(), far_time_.begin());
  float sxx = 0;
  for (int i = 0; i < n_; ++i) {
    const float v = far[i] - kPreemphasis * far_state_;
    far_state_ = far[i];
    far_time_[static_cast<size_t>(n_ + i)] = v;
    sxx += v * v;
  }
  for (int r = 0; r < refs_; ++r) std::copy_backward(farAt(r, 0), farAt(r, m_), farAt(r, m_ + 1));
  fft_.forward(far_time_.data(), farAt(0, 0));
  if (refs_ == 2) {
    // The second reference: the spectrum given for this block, silence when
    // the filter was built with a dummy one, else the first reference's.
    Complex* x = farAt(1, 0);
    if (second_given_) {
      std::copy(second_.begin(), second_.end(), x);
    } else if (dummy_second_) {
      std::fill_n(x, bins_, Complex());
    } else {
      std::copy_n(farAt(0, 0), bins_, x);
    }
    second_given_ = false;
  }

  echo(wf_, yf_.data());
  for (int i = 0; i < n_; ++i) ef_[static_cast<size_t>(i)] = d_[static_cast<size_t>(i)] - yf_[static_cast<size_t>(i)];
  sff_ = Dot(ef_.data(), ef_.data(), n_);
  sdd_ = Dot(d_.data(), d_.data(), n_);

  if (adapted_) {
    float total = 0;
    for (int j = 0; j < m_; ++j) {
      float energy = 0;
      for (int r = 0; r < refs_; ++r) {
        const Complex* w = &wb_[WeightAt(r, j, m_, bins_)];
        for (int k = 0; k < bins_; ++k) energy += std::norm(w[k]);
      }
      prop_[static_cast<size_t>(j)] = std::sqrt(1 + energy);
    }
    for (float& p : prop_) {
      p += 0.1f * std::max(p, 1.0f);
      total += p;
    }
    for (float& p : prop_) p = 0.99f * p / (1 + total);
  }
  adapt();

  echo(wb_, yb_.data());
  dbf_ = 0;
  for (int i = 0; i < n_; ++i) {
    const size_t u = static_cast<size_t>(i);
    eb_[u] = d_[u] - yb_[u];
    dbf_ += (yf_[u] - yb_[u]) * (yf_[u] - yb_[u]);
  }
  see_ = Dot(eb_.data(), eb_.data(), n_);
  const float see_before = see_;
  compareAndCopy();
  const bool background_reset = see_ != see_before;

  int clipped_in = 0, clipped_out = 0;
  bool skip_next = false;
  float out_energy = 0;
  for (int i = 0; i < n_; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (std::fabs(capture[i]) > kClipLevel) ++clipped_in;
    if (std::fabs(capture[i]) >= kSaturation) skip_next = true;
    const float v = ef_[u] + kPreemphasis * out_state_;
    out_state_ = v;
    out[i] = v;
    if (std::fabs(v) > kClipLevel) ++clipped_out;
    out_energy += ef_[u] * ef_[u];
  }
  saturated_ = clipped_in > 4 && clipped_out > 4;
  const float erle = 10.0f * std::log10((sdd_ + 1e-12f) / (out_energy + 1e-12f));
  if (std::isfinite(erle)) erle_db_ = 0.8f * erle_db_ + 0.2f * erle;

  // Divergence: a foreground far worse than the input resets the filter.
  if (sff_ > sdd_ + 10000.0f * static_cast<float>(n_)) {
    if (++divergence_ >= kDivergenceBlocks) reset();
  } else {
    divergence_ = 0;
  }
  updateSteps(background_reset, sxx);
  skip_adapt_ = skip_next;
  ++blocks_;
  if (blocks_ % kPeakEveryBlocks == 0) {
    float best = -1;
    for (int j = 0; j < m_; ++j) {
      float energy = 0;
      for (int k = 0; k < bins_; ++k) energy += std::norm(wf_[static_cast<size_t>(j * bins_ + k)]);
      if (energy > best) {
        best = energy;
        peak_ = j;
      }
    }
  }
}

}  // namespace orvan::dorevi
