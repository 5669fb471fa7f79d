// Mixed-radix (2, 3, 4, 5) FFTs of the sizes the library uses: a complex
// transform and a real one built on a complex transform of half the size.
// Above them, the library's three real FFT families and its vector
// primitives:
// - aec_dsp_real_fft: powers of two 2..1024, the packed layout (P[0] DC,
//   P[1] Nyquist, P[2k] = Re X[k], P[2k+1] = -Im X[k], unscaled); the
//   inverse gives (n/2) x. Sizes the planner declines use a direct DFT.
// - aec_native_fft and aec_ains_fft: even sizes 2..1024 the planner
//   accepts, split re/im spectra of n/2+1 bins, inverse exactly normalised;
//   a declined size makes creation fail.
// The planner stands in for a platform DFT: it plans n = f * 2^k with f in
// {1, 3, 5, 15} and n >= 16, and declines everything else.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace orvan::dorevi {

using Complex = std::complex<float>;

// Forward transform unnormalised, inverse scaled by 1/n.
class ComplexFft {
 public:
  // n must factor into 2, 3, 4 and 5 (ok() tells).
  explicit ComplexFft(int n);
  bool ok() const { return ok_; }
  int size() const { return n_; }
  void forward(const Complex* in, Complex* out) const;
  void inverse(const Complex* in, Complex* out) const;

 private:
  void transform(const Complex* in, Complex* out, int n, int stride, size_t factor,
                 bool inverse) const;
  int n_;
  bool ok_ = true;
  std::vector<int> factors_;
  std::vector<Complex> twiddles_;
};

// Real transform of even size n: n/2+1 bins out; the inverse takes n/2+1 bins
// and writes n samples scaled by 1/n.
class RealFft {
 public:
  explicit RealFft(int n);
  bool ok() const { return half_.ok() && n_ % 2 == 0; }
  int size() const { return n_; }
  int bins() const { return n_ / 2 + 1; }
  void forward(const float* in, Complex* out) const;
  void inverse(const Complex* in, float* out) const;

 private:
  int n_;
  ComplexFft half_;
  std::vector<Complex> phase_;  // exp(-2 pi i k / n), k < n/2
  mutable std::vector<Complex> a_, b_;
};

// True when n factors into 2, 3 and 5.
bool FftSizeSupported(int n);

// True when the planner accepts a real transform of size n.
bool FftPlannerAccepts(int n);

struct aec_dsp_fft;
struct aec_native_fft;
struct aec_ains_fft;

// Packed real FFT. Codes: 0 or 12000.
int aec_dsp_real_fft_create(int n, aec_dsp_fft** out);
void aec_dsp_real_fft_destroy(aec_dsp_fft* fft);
// in and out may be the same array.
int aec_dsp_real_fft(aec_dsp_fft* fft, const float* in, float* out, int n);
int aec_dsp_real_fft_misaligned(aec_dsp_fft* fft, const float* in, float* out, int n);
// (n/2) x for the packed spectrum of x.
int aec_dsp_real_ifft(aec_dsp_fft* fft, const float* packed, float* out, int n);

// Split-spectrum real FFTs (null when n is odd, outside 2..1024 or declined).
aec_native_fft* aec_native_fft_create(int n);
void aec_native_fft_destroy(aec_native_fft* fft);
// re and im get n/2+1 values each; nothing happens for a null object or
// another size.
void aec_native_fft_forward(aec_native_fft* fft, const float* in, float* re, float* im, int n);
void aec_native_fft_inverse(aec_native_fft* fft, const float* re, const float* im, float* out, int n);

aec_ains_fft* aec_ains_fft_create(int n);
aec_ains_fft* aec_ains_fft_create_bands(int n);
void aec_ains_fft_destroy(aec_ains_fft* fft);
void aec_ains_fft_forward(aec_ains_fft* fft, const float* in, float* re, float* im, int n);
void aec_ains_fft_inverse(aec_ains_fft* fft, const float* re, const float* im, float* out, int n);

// Element-wise primitives; nothing happens for n <= 0; outputs may alias
// inputs. sum and dot add to the value already in *acc, in index order.
void aec_dsp_complex_mag2(const float* re, const float* im, float* out, int n);
void aec_dsp_sqrt(const float* in, float* out, int n);
void aec_dsp_sum(const float* in, float* acc, int n);
void aec_dsp_add_scalar(const float* in, float* out, int n, float s);
void aec_dsp_mul_scalar(const float* in, float* out, int n, float s);
void aec_dsp_dot(const float* a, const float* b, float* acc, int n);
void aec_dsp_mul(const float* a, const float* b, float* out, int n);
void aec_dsp_add(const float* a, const float* b, float* out, int n);
void aec_dsp_axpby(const float* x, const float* y, float* out, int n, float alpha, float beta);
// Saturates to the 16-bit range, NaN to 0, rounds half to even.
void aec_dsp_float_to_i16(const float* in, int16_t* out, int n);

}  // namespace orvan::dorevi
