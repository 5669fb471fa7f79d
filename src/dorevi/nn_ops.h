// Float tensor operations shared by the two fixed network interpreters (the
// residual-echo network and the neural noise suppressor). Tensors are
// (N, H, W, C) with N = 1 and C fastest; convolutions slide along H and W.
// Every operation sizes its output itself and reports a size it cannot
// serve (element count outside 1..1000000, mismatched operands) as false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::dorevi::nn {

inline constexpr long kMaxElements = 1000000;

struct Tensor {
  std::array<int, 4> dims{0, 0, 0, 0};
  std::vector<float> data;

  long count() const { return static_cast<long>(dims[0]) * dims[1] * dims[2] * dims[3]; }
  int h() const { return dims[1]; }
  int w() const { return dims[2]; }
  int c() const { return dims[3]; }
  // Sets the dimensions and sizes the buffer; false outside 1..kMaxElements.
  bool shape(int d0, int d1, int d2, int d3);
};

// Kernel geometry along H (rows) and W (columns).
struct Window {
  int kh = 1, kw = 1;
  int pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
};

// IEEE half to float: infinities and NaN kept, subnormals normalised.
float HalfToFloat(uint16_t half);
// A little-endian float32.
float ReadFloat(const char* bytes);
// `count` stored values of a blob tensor as floats: type 0 float32, 1 IEEE
// half, anything else signed 8-bit (unscaled).
std::vector<float> ConvertStored(const char* bytes, int type, size_t count);
// 8-bit weights less their zero points, as 16-bit rows: rows of `length`
// from `weights` laid out row by row (by_rows) or column by column
// ([k][n] with n the row), zero point per row.
std::vector<int16_t> CentredRows(const float* weights, const float* zero_points, int rows, int length, bool by_rows);
// Sum of w[i] * q[i] for |w| <= 255 and |q| <= 32767, without overflow.
int64_t DotCentred(const int16_t* w, const int16_t* q, int n);
// Rounds half away from zero.
inline long RoundAway(float x) { return static_cast<long>(x < 0 ? x - 0.5f : x + 0.5f); }

// Moves axis 1 to the end: dims (d0, d1, d2, d3) become (d0, d2, d3, d1).
bool Transpose(const Tensor& in, Tensor* out);
// Full convolution: weight[((o * C_in + c) * kh + r) * kw + s]; `out_channels`
// outputs; bias may be null.
bool Convolve(const Tensor& in, const float* weight, const float* bias, int out_channels, const Window& win,
              Tensor* out);
// Depthwise convolution: weight[(c * kh + r) * kw + s]; bias may be null.
bool ConvolveDepthwise(const Tensor& in, const float* weight, const float* bias, const Window& win, Tensor* out);
// Depthwise transposed convolution along H and W.
bool ConvolveDepthwiseTransposed(const Tensor& in, const float* weight, const float* bias, const Window& win,
                                 Tensor* out);
// y = x for x >= 0, slope * x otherwise (slope 0: plain rectifier).
bool LeakyRectify(const Tensor& in, float slope, Tensor* out);
// Maximum over the window per channel; positions outside and NaN ignored.
bool MaxPool(const Tensor& in, const Window& win, Tensor* out);
// Channels of a followed by those of b, position by position.
bool Concatenate(const Tensor& a, const Tensor& b, Tensor* out);
// Same values, new dims; one -1 is inferred.
bool Reshape(const Tensor& in, std::array<int, 4> dims, Tensor* out);
// out[j][c] = sum_k m[k * rows + j] * in[k][c] over the W axis of a
// (1, 1, K, C) input; rows = J.
bool MatrixOverPositions(const Tensor& in, const float* m, int rows, Tensor* out);
// Element-wise sum; dims of a.
bool Add(const Tensor& a, const Tensor& b, Tensor* out);
// 1 / (1 + e^-x).
bool Sigmoid(const Tensor& in, Tensor* out);

}  // namespace orvan::dorevi::nn
