// Mixed-radix (2, 3, 4, 5) FFTs of the sizes the library uses: a complex
// transform and a real one built on a complex transform of half the size.
#pragma once

#include <complex>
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

}  // namespace orvan::dorevi
