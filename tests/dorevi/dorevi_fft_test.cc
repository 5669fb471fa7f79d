// The library's real FFT families and vector primitives: layouts against a
// plain DFT, the size rules of each family, round trips and the 16-bit
// conversion's rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {
namespace {

std::vector<float> Noise(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gauss(0, 1000);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = gauss(random);
  return x;
}

// Reference DFT bin k of x.
std::complex<double> Bin(const std::vector<float>& x, int k) {
  const int n = static_cast<int>(x.size());
  std::complex<double> sum = 0;
  for (int j = 0; j < n; ++j) sum += static_cast<double>(x[static_cast<size_t>(j)]) * std::polar(1.0, -2 * M_PI * j * k / n);
  return sum;
}

TEST(UplinkFftTest, PackedSpectrumIsTheDftWithNegatedImaginaryParts) {
  // 8 is declined by the planner (direct DFT), the others are planned.
  for (int n : {2, 8, 64, 128, 256, 1024}) {
    aec_dsp_fft* fft = nullptr;
    ASSERT_EQ(aec_dsp_real_fft_create(n, &fft), 0) << n;
    const std::vector<float> x = Noise(n, static_cast<unsigned>(n));
    std::vector<float> p(static_cast<size_t>(n));
    ASSERT_EQ(aec_dsp_real_fft(fft, x.data(), p.data(), n), 0);
    double scale = 0;
    for (int k = 0; k <= n / 2; ++k) scale = std::max(scale, std::abs(Bin(x, k)));
    const double tolerance = 2e-5 * scale;
    EXPECT_NEAR(p[0], Bin(x, 0).real(), tolerance) << n;
    EXPECT_NEAR(p[1], Bin(x, n / 2).real(), tolerance) << n;
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(p[2 * static_cast<size_t>(k)], Bin(x, k).real(), tolerance) << n << " " << k;
      EXPECT_NEAR(p[2 * static_cast<size_t>(k) + 1], -Bin(x, k).imag(), tolerance) << n << " " << k;
    }
    // In place gives the same; the inverse gives n/2 times the input.
    std::vector<float> same = x;
    ASSERT_EQ(aec_dsp_real_fft(fft, same.data(), same.data(), n), 0);
    EXPECT_EQ(same, p);
    std::vector<float> back(static_cast<size_t>(n));
    ASSERT_EQ(aec_dsp_real_ifft(fft, p.data(), back.data(), n), 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(back[static_cast<size_t>(i)], n / 2.0 * x[static_cast<size_t>(i)], 1e-4 * n / 2.0 * 4000) << n;
    }
    aec_dsp_real_fft_destroy(fft);
  }
}

TEST(UplinkFftTest, ImpulseHasAFlatPackedSpectrum) {
  aec_dsp_fft* fft = nullptr;
  ASSERT_EQ(aec_dsp_real_fft_create(256, &fft), 0);
  std::vector<float> x(256, 0.0f), p(256);
  x[0] = 1;
  ASSERT_EQ(aec_dsp_real_fft(fft, x.data(), p.data(), 256), 0);
  EXPECT_FLOAT_EQ(p[0], 1);
  EXPECT_FLOAT_EQ(p[1], 1);
  for (size_t k = 1; k < 128; ++k) {
    EXPECT_FLOAT_EQ(p[2 * k], 1) << k;
    EXPECT_FLOAT_EQ(p[2 * k + 1], 0) << k;
  }
  aec_dsp_real_fft_destroy(fft);
}

TEST(UplinkFftTest, SizeRulesOfEachFamily) {
  struct Case {
    int n;
    bool packed, native;
  } cases[] = {{1024, true, true}, {2048, false, false}, {1, false, false}, {0, false, false},
               {768, false, true}, {7, false, false},    {1026, false, false}, {2, true, false},
               {128, true, true},  {384, false, true},   {96, false, true}};
  for (const Case& c : cases) {
    aec_dsp_fft* fft = reinterpret_cast<aec_dsp_fft*>(1);
    EXPECT_EQ(aec_dsp_real_fft_create(c.n, &fft), c.packed ? 0 : 12000) << c.n;
    EXPECT_EQ(fft != nullptr, c.packed) << c.n;
    aec_dsp_real_fft_destroy(fft);
    aec_native_fft* native = aec_native_fft_create(c.n);
    EXPECT_EQ(native != nullptr, c.native) << c.n;
    aec_native_fft_destroy(native);
    aec_ains_fft* ains = aec_ains_fft_create_bands(c.n);
    EXPECT_EQ(ains != nullptr, c.native) << c.n;
    aec_ains_fft_destroy(ains);
  }
  EXPECT_EQ(aec_dsp_real_fft_create(64, nullptr), 12000);
}

TEST(UplinkFftTest, WrongSizeLeavesTheOutputUntouched) {
  aec_dsp_fft* fft = nullptr;
  ASSERT_EQ(aec_dsp_real_fft_create(64, &fft), 0);
  std::vector<float> x(128, 1.0f), out(128, 7.0f);
  EXPECT_EQ(aec_dsp_real_fft(fft, x.data(), out.data(), 128), 12000);
  EXPECT_EQ(aec_dsp_real_ifft(fft, x.data(), out.data(), 128), 12000);
  EXPECT_EQ(aec_dsp_real_fft(fft, nullptr, out.data(), 64), 12000);
  for (float v : out) ASSERT_EQ(v, 7.0f);
  aec_native_fft* native = aec_native_fft_create(128);
  std::vector<float> re(65, 3.0f), im(65, 3.0f);
  aec_native_fft_forward(native, x.data(), re.data(), im.data(), 64);
  for (size_t k = 0; k < 65; ++k) ASSERT_EQ(re[k] + im[k], 6.0f);
  aec_native_fft_destroy(native);
  aec_dsp_real_fft_destroy(fft);
}

TEST(UplinkFftTest, SplitFamiliesGiveTheDftAndInvertExactly) {
  for (int n : {128, 192, 384, 768, 1024}) {
    const std::vector<float> x = Noise(n, 11);
    std::vector<float> re(static_cast<size_t>(n / 2 + 1)), im(re.size()), back(static_cast<size_t>(n));
    aec_native_fft* native = aec_native_fft_create(n);
    aec_ains_fft* ains = aec_ains_fft_create(n);
    ASSERT_TRUE(native && ains) << n;
    aec_native_fft_forward(native, x.data(), re.data(), im.data(), n);
    double scale = 0;
    for (int k = 0; k <= n / 2; ++k) scale = std::max(scale, std::abs(Bin(x, k)));
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(re[static_cast<size_t>(k)], Bin(x, k).real(), 2e-5 * scale) << n << " " << k;
      ASSERT_NEAR(im[static_cast<size_t>(k)], Bin(x, k).imag(), 2e-5 * scale) << n << " " << k;
    }
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_EQ(im[static_cast<size_t>(n / 2)], 0.0f);
    aec_native_fft_inverse(native, re.data(), im.data(), back.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[static_cast<size_t>(i)], x[static_cast<size_t>(i)], 0.05) << n;
    std::vector<float> re2(re.size()), im2(re.size()), back2(back.size());
    aec_ains_fft_forward(ains, x.data(), re2.data(), im2.data(), n);
    aec_ains_fft_inverse(ains, re2.data(), im2.data(), back2.data(), n);
    EXPECT_EQ(re2, re);
    EXPECT_EQ(back2, back);
    aec_native_fft_destroy(native);
    aec_ains_fft_destroy(ains);
  }
}

TEST(UplinkFftTest, FloatToI16SaturatesAndRoundsHalfToEven) {
  const float in[] = {32767.6f, -40000.0f, 2.5f, 3.5f, -2.5f, std::numeric_limits<float>::quiet_NaN(), 1e9f, -0.4f, 100.5f};
  const int16_t want[] = {32767, -32768, 2, 4, -2, 0, 32767, 0, 100};
  int16_t out[9];
  aec_dsp_float_to_i16(in, out, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << in[i];
}

TEST(UplinkFftTest, VectorPrimitives) {
  float acc = 1;
  const float two_three[] = {2, 3};
  aec_dsp_sum(two_three, &acc, 0);
  EXPECT_EQ(acc, 1);
  aec_dsp_sum(two_three, &acc, 2);
  EXPECT_EQ(acc, 6);
  acc = 1;
  aec_dsp_dot(two_three, two_three, &acc, 2);
  EXPECT_EQ(acc, 14);
  float a[] = {3, -4}, b[] = {4, 3}, out[2];
  aec_dsp_complex_mag2(a, b, out, 2);
  EXPECT_EQ(out[0], 25);
  EXPECT_EQ(out[1], 25);
  aec_dsp_sqrt(out, out, 2);
  EXPECT_EQ(out[0], 5);
  aec_dsp_axpby(a, b, out, 2, 2.0f, -1.0f);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -11);
  aec_dsp_mul(a, b, out, 2);
  EXPECT_EQ(out[1], -12);
  aec_dsp_add(a, b, out, 2);
  EXPECT_EQ(out[0], 7);
  aec_dsp_add_scalar(a, out, 2, 0.5f);
  EXPECT_EQ(out[1], -3.5f);
  aec_dsp_mul_scalar(a, a, 2, -1.0f);  // in place
  EXPECT_EQ(a[0], -3);
}

}  // namespace
}  // namespace orvan::dorevi
