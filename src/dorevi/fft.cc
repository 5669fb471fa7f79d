#include "dorevi/fft.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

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

// ---------------------------------------------------------------------------
// The library's real FFT families over the planner.

namespace {

constexpr int kMaxFftSize = 1024;
constexpr int kMinPlannedSize = 16;

// What a planned transform runs: the complex half-size FFT with its
// real-input post-processing.
struct Plan {
  explicit Plan(int n) : fft(n), bins(static_cast<size_t>(n / 2 + 1)) {}
  RealFft fft;
  std::vector<Complex> bins;
};

Plan* CreatePlan(int n) {
  if (!FftPlannerAccepts(n)) return nullptr;
  auto* plan = new Plan(n);
  if (!plan->fft.ok()) {
    delete plan;
    return nullptr;
  }
  return plan;
}

void DestroyPlan(Plan* plan) { delete plan; }

// Packed layout of the plan's result.
void ExecutePacked(Plan* plan, const float* in, float* out) {
  const int n = plan->fft.size();
  plan->fft.forward(in, plan->bins.data());
  out[0] = plan->bins[0].real();
  out[1] = plan->bins[static_cast<size_t>(n / 2)].real();
  for (int k = 1; k < n / 2; ++k) {
    out[2 * k] = plan->bins[static_cast<size_t>(k)].real();
    out[2 * k + 1] = -plan->bins[static_cast<size_t>(k)].imag();
  }
}

// The table a run-time family reaches the planner through, filled once per
// family; the two families never share it.
struct PlannerTable {
  Plan* (*create)(int) = nullptr;
  void (*destroy)(Plan*) = nullptr;
  void (*execute)(Plan*, const float*, float*) = nullptr;
  bool complete() const { return create && destroy && execute; }
};

const PlannerTable& LoadTable(std::once_flag& once, PlannerTable& table) {
  std::call_once(once, [&] {
    table.create = &CreatePlan;
    table.destroy = &DestroyPlan;
    table.execute = &ExecutePacked;
  });
  return table;
}

std::once_flag native_once, ains_once;
PlannerTable native_table, ains_table;

// Direct DFT in double precision into the packed layout (sizes the planner
// declines; O(n^2), never on a block path).
void DirectPacked(const float* in, float* out, int n) {
  for (int k = 0; k <= n / 2; ++k) {
    const double theta = k * (-2.0 * M_PI) / n;
    const double ct = std::cos(theta), st = std::sin(theta);
    double c = 1, s = 0, cos_sum = 0, sin_sum = 0;
    for (int j = 0; j < n; ++j) {
      cos_sum += in[j] * c;
      sin_sum += in[j] * s;
      const double c2 = c * ct - s * st;
      s = c * st + s * ct;
      c = c2;
    }
    if (k == 0) {
      out[0] = static_cast<float>(cos_sum);
    } else if (k == n / 2) {
      out[1] = static_cast<float>(cos_sum);
    } else {
      out[2 * k] = static_cast<float>(cos_sum);
      out[2 * k + 1] = static_cast<float>(-sin_sum);
    }
  }
}

// Packed spectrum of a forward transform of b -> n samples: the Hartley
// identity applied a second time, halved (gives (n/2) x).
void UnfoldHartley(const float* q, float* out, int n) {
  out[0] = 0.5f * q[0];
  out[n / 2] = 0.5f * q[1];
  for (int m = 1; m < n / 2; ++m) {
    const float a = 0.5f * q[2 * m], b = 0.5f * q[2 * m + 1];
    out[m] = a + b;
    out[n - m] = a - b;
  }
}

// Split spectrum to its Hartley transform.
void SplitToHartley(const float* re, const float* im, float* b, int n) {
  b[0] = re[0];
  b[n / 2] = re[n / 2];
  for (int k = 1; k < n / 2; ++k) {
    b[k] = re[k] - im[k];
    b[n - k] = re[k] + im[k];
  }
}

void PackedToSplit(const float* p, float* re, float* im, int n) {
  re[0] = p[0];
  re[n / 2] = p[1];
  im[0] = 0;
  im[n / 2] = 0;
  for (int k = 1; k < n / 2; ++k) {
    re[k] = p[2 * k];
    im[k] = -p[2 * k + 1];
  }
}

bool RunTimeSizeOk(int n) { return n >= 2 && n <= kMaxFftSize && n % 2 == 0; }

}  // namespace

bool FftPlannerAccepts(int n) {
  if (n < kMinPlannedSize) return false;
  for (int f : {15, 5, 3, 1}) {
    if (n % f != 0) continue;
    const int rest = n / f;
    if ((rest & (rest - 1)) == 0) return true;
  }
  return false;
}

struct aec_dsp_fft {
  int n = 0;
  Plan* plan = nullptr;
  std::vector<float> work;
};

struct aec_native_fft {
  Plan* plan = nullptr;
  int n = 0;
  std::vector<float> work;
};

struct aec_ains_fft {
  Plan* plan = nullptr;
  int n = 0;
  std::vector<float> work;
  // Where the stack scratch starts (bands objects: 2 floats in); the
  // results do not depend on it.
  int scratch_offset = 0;
};

int aec_dsp_real_fft_create(int n, aec_dsp_fft** out) {
  if (!out) return 12000;
  *out = nullptr;
  if (n < 2 || n > kMaxFftSize || (n & (n - 1)) != 0) return 12000;
  auto* fft = new (std::nothrow) aec_dsp_fft;
  if (!fft) return 12000;
  fft->n = n;
  fft->work.assign(static_cast<size_t>(n), 0.0f);
  fft->plan = CreatePlan(n);  // a declined size runs the direct DFT
  *out = fft;
  return 0;
}

void aec_dsp_real_fft_destroy(aec_dsp_fft* fft) {
  if (!fft) return;
  DestroyPlan(fft->plan);
  delete fft;
}

int aec_dsp_real_fft(aec_dsp_fft* fft, const float* in, float* out, int n) {
  if (!fft || !in || !out || n != fft->n) return 12000;
  if (fft->plan) {
    ExecutePacked(fft->plan, in, fft->work.data());
  } else {
    DirectPacked(in, fft->work.data(), n);
  }
  std::copy_n(fft->work.data(), n, out);
  return 0;
}

int aec_dsp_real_fft_misaligned(aec_dsp_fft* fft, const float* in, float* out, int n) {
  // Only where the platform's output is staged differs; the result is the same.
  return aec_dsp_real_fft(fft, in, out, n);
}

int aec_dsp_real_ifft(aec_dsp_fft* fft, const float* packed, float* out, int n) {
  if (!fft || !packed || !out || n < 2 || n != fft->n) return 12000;
  float b[kMaxFftSize];
  b[0] = packed[0];
  b[n / 2] = packed[1];
  for (int k = 1; k < n / 2; ++k) {
    b[k] = packed[2 * k] + packed[2 * k + 1];
    b[n - k] = packed[2 * k] - packed[2 * k + 1];
  }
  if (int r = aec_dsp_real_fft_misaligned(fft, b, b, n); r != 0) return r;
  UnfoldHartley(b, out, n);
  return 0;
}

namespace {

template <typename T>
T* CreateRunTime(int n, std::once_flag& once, PlannerTable& storage) {
  if (!RunTimeSizeOk(n)) return nullptr;
  const PlannerTable& table = LoadTable(once, storage);
  if (!table.complete()) return nullptr;
  auto* fft = new (std::nothrow) T;
  if (!fft) return nullptr;
  fft->n = n;
  fft->work.assign(static_cast<size_t>(n), 0.0f);
  fft->plan = table.create(n);
  if (!fft->plan) {
    delete fft;
    return nullptr;
  }
  return fft;
}

template <typename T>
void DestroyRunTime(T* fft, const PlannerTable& table) {
  if (!fft) return;
  table.destroy(fft->plan);
  delete fft;
}

template <typename T>
void ForwardRunTime(T* fft, const PlannerTable& table, const float* in, float* re, float* im, int n) {
  if (!fft || !in || !re || !im || n != fft->n) return;
  float packed[kMaxFftSize];
  table.execute(fft->plan, in, packed);
  PackedToSplit(packed, re, im, n);
}

template <typename T>
void InverseRunTime(T* fft, const PlannerTable& table, const float* re, const float* im, float* out, int n) {
  if (!fft || !re || !im || !out || n != fft->n) return;
  float b[kMaxFftSize];
  SplitToHartley(re, im, b, n);
  table.execute(fft->plan, b, fft->work.data());
  UnfoldHartley(fft->work.data(), out, n);
  const float scale = 2.0f / static_cast<float>(n);
  for (int i = 0; i < n; ++i) out[i] *= scale;
}

}  // namespace

aec_native_fft* aec_native_fft_create(int n) { return CreateRunTime<aec_native_fft>(n, native_once, native_table); }
void aec_native_fft_destroy(aec_native_fft* fft) { DestroyRunTime(fft, native_table); }
void aec_native_fft_forward(aec_native_fft* fft, const float* in, float* re, float* im, int n) {
  ForwardRunTime(fft, native_table, in, re, im, n);
}
void aec_native_fft_inverse(aec_native_fft* fft, const float* re, const float* im, float* out, int n) {
  InverseRunTime(fft, native_table, re, im, out, n);
}

aec_ains_fft* aec_ains_fft_create(int n) { return CreateRunTime<aec_ains_fft>(n, ains_once, ains_table); }
aec_ains_fft* aec_ains_fft_create_bands(int n) {
  aec_ains_fft* fft = aec_ains_fft_create(n);
  if (fft) fft->scratch_offset = 2;
  return fft;
}
void aec_ains_fft_destroy(aec_ains_fft* fft) { DestroyRunTime(fft, ains_table); }
void aec_ains_fft_forward(aec_ains_fft* fft, const float* in, float* re, float* im, int n) {
  ForwardRunTime(fft, ains_table, in, re, im, n);
}
void aec_ains_fft_inverse(aec_ains_fft* fft, const float* re, const float* im, float* out, int n) {
  InverseRunTime(fft, ains_table, re, im, out, n);
}

void aec_dsp_complex_mag2(const float* re, const float* im, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

void aec_dsp_sqrt(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = std::sqrt(in[i]);
}

void aec_dsp_sum(const float* in, float* acc, int n) {
  if (n <= 0) return;
  float s = *acc;
  for (int i = 0; i < n; ++i) s += in[i];
  *acc = s;
}

void aec_dsp_add_scalar(const float* in, float* out, int n, float s) {
  for (int i = 0; i < n; ++i) out[i] = in[i] + s;
}

void aec_dsp_mul_scalar(const float* in, float* out, int n, float s) {
  for (int i = 0; i < n; ++i) out[i] = in[i] * s;
}

void aec_dsp_dot(const float* a, const float* b, float* acc, int n) {
  if (n <= 0) return;
  float s = *acc;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  *acc = s;
}

void aec_dsp_mul(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void aec_dsp_add(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void aec_dsp_axpby(const float* x, const float* y, float* out, int n, float alpha, float beta) {
  for (int i = 0; i < n; ++i) out[i] = alpha * x[i] + beta * y[i];
}

void aec_dsp_float_to_i16(const float* in, int16_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    float v = in[i];
    if (std::isnan(v)) v = 0.0f;
    v = std::min(std::max(v, -32768.0f), 32767.0f);
    out[i] = static_cast<int16_t>(std::nearbyint(v));  // the default mode: ties to even
  }
}

}  // namespace orvan::dorevi
