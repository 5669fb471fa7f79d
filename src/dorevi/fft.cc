#include "dorevi/fft.h"

#include <cmath>

namespace orvan::dorevi {

bool FftSizeSupported(int n) {
  if (n < 1) return false;
  for (int p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

ComplexFft::ComplexFft(int n) : n_(n) {
  if (!FftSizeSupported(n)) {
    ok_ = false;
    return;
  }
  int rest = n;
  // Radix 4 first where possible: fewer passes than two radix-2 ones.
  for (int p : {4, 2, 3, 5}) {
    while (rest % p == 0 && (p != 4 || rest != 2)) {
      factors_.push_back(p);
      rest /= p;
    }
  }
  twiddles_.resize(n);
  for (int k = 0; k < n; ++k) {
    const double a = -2.0 * M_PI * k / n;
    twiddles_[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
}

void ComplexFft::forward(const Complex* in, Complex* out) const {
  transform(in, out, n_, 1, 0, false);
}

void ComplexFft::inverse(const Complex* in, Complex* out) const {
  transform(in, out, n_, 1, 0, true);
  const float scale = 1.0f / static_cast<float>(n_);
  for (int i = 0; i < n_; ++i) out[i] *= scale;
}

// Decimation in time: p interleaved sub-transforms of size n/p, then one
// pass of radix-p butterflies with twiddles.
void ComplexFft::transform(const Complex* in, Complex* out, int n, int stride, size_t factor,
                           bool inverse) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int p = factors_[factor];
  const int m = n / p;
  for (int q = 0; q < p; ++q) transform(in + q * stride, out + q * m, m, stride * p, factor + 1, inverse);
  // twiddle(t) = exp(-+2 pi i t / n) = twiddles_[t * step mod N]
  const int step = n_ / n;
  auto twiddle = [&](int t) {
    // t < n for every call below, so t * step stays inside the table.
    const Complex w = twiddles_[static_cast<size_t>(t * step)];
    return inverse ? std::conj(w) : w;
  };
  Complex scratch[5];
  if (p == 2) {
    for (int k = 0; k < m; ++k) {
      const Complex a = out[k];
      const Complex b = out[k + m] * twiddle(k);
      out[k] = a + b;
      out[k + m] = a - b;
    }
    return;
  }
  if (p == 4) {
    const Complex j = inverse ? Complex(0, 1) : Complex(0, -1);
    for (int k = 0; k < m; ++k) {
      const Complex a0 = out[k];
      const Complex a1 = out[k + m] * twiddle(k);
      const Complex a2 = out[k + 2 * m] * twiddle(2 * k);
      const Complex a3 = out[k + 3 * m] * twiddle(3 * k);
      const Complex s02 = a0 + a2, d02 = a0 - a2, s13 = a1 + a3, d13 = (a1 - a3) * j;
      out[k] = s02 + s13;
      out[k + m] = d02 + d13;
      out[k + 2 * m] = s02 - s13;
      out[k + 3 * m] = d02 - d13;
    }
    return;
  }
  for (int k = 0; k < m; ++k) {
    for (int q = 0; q < p; ++q) scratch[q] = out[k + q * m] * twiddle(q * k);
    for (int u = 0; u < p; ++u) {
      Complex sum = 0;
      for (int q = 0; q < p; ++q) {
        const int t = (q * u) % p;  // exp(-2 pi i q u / p) = twiddle(t * m)
        sum += scratch[q] * twiddle(t * m);
      }
      out[k + u * m] = sum;
    }
  }
}

RealFft::RealFft(int n) : n_(n), half_(n / 2), phase_(n / 2), a_(n / 2), b_(n / 2) {
  for (int k = 0; k < n / 2; ++k) {
    const double a = -2.0 * M_PI * k / n;
    phase_[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
}

// z[k] = x[2k] + i x[2k+1]; X[k] = (Z[k] + conj Z[h-k]) / 2 - i w^k (Z[k] - conj Z[h-k]) / 2.
void RealFft::forward(const float* in, Complex* out) const {
  const int h = n_ / 2;
  for (int k = 0; k < h; ++k) a_[k] = Complex(in[2 * k], in[2 * k + 1]);
  half_.forward(a_.data(), b_.data());
  out[0] = Complex(b_[0].real() + b_[0].imag(), 0);
  out[h] = Complex(b_[0].real() - b_[0].imag(), 0);
  for (int k = 1; k < h; ++k) {
    const Complex z = b_[k];
    const Complex zc = std::conj(b_[h - k]);
    const Complex even = 0.5f * (z + zc);
    const Complex odd = Complex(0, -0.5f) * (z - zc);
    out[k] = even + phase_[k] * odd;
  }
}

void RealFft::inverse(const Complex* in, float* out) const {
  const int h = n_ / 2;
  for (int k = 0; k < h; ++k) {
    const Complex x = in[k];
    const Complex xc = std::conj(in[h - k]);
    const Complex even = x + xc;
    const Complex odd = (x - xc) * std::conj(phase_[k]);
    a_[k] = 0.5f * (even + Complex(0, 1) * odd);
  }
  half_.inverse(a_.data(), b_.data());
  for (int k = 0; k < h; ++k) {
    out[2 * k] = b_[k].real();
    out[2 * k + 1] = b_[k].imag();
  }
}

}  // namespace orvan::dorevi
