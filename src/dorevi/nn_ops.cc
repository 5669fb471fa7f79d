#include "dorevi/nn_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvan::dorevi::nn {

bool Tensor::shape(int d0, int d1, int d2, int d3) {
  if (d0 < 1 || d1 < 1 || d2 < 1 || d3 < 1) return false;
  const long n = static_cast<long>(d0) * d1 * d2 * d3;
  if (n < 1 || n > kMaxElements) return false;
  dims = {d0, d1, d2, d3};
  if (data.size() != static_cast<size_t>(n)) data.assign(static_cast<size_t>(n), 0.0f);
  return true;
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  uint32_t exponent = (half >> 10) & 0x1fu;
  uint32_t fraction = half & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (fraction << 13);
  } else if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the fraction up until its leading one is implicit.
      int shift = 0;
      while ((fraction & 0x400u) == 0) {
        fraction <<= 1;
        ++shift;
      }
      fraction &= 0x3ffu;
      bits = sign | (static_cast<uint32_t>(127 - 15 + 1 - shift) << 23) | (fraction << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (fraction << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

float ReadFloat(const char* bytes) {
  float v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

std::vector<float> ConvertStored(const char* bytes, int type, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    if (type == 0) {
      values[i] = ReadFloat(bytes + 4 * i);
    } else if (type == 1) {
      uint16_t h;
      std::memcpy(&h, bytes + 2 * i, sizeof h);
      values[i] = HalfToFloat(h);
    } else {
      values[i] = static_cast<float>(static_cast<int8_t>(bytes[i]));
    }
  }
  return values;
}

std::vector<int16_t> CentredRows(const float* weights, const float* zero_points, int rows, int length, bool by_rows) {
  std::vector<int16_t> out(static_cast<size_t>(rows) * static_cast<size_t>(length));
  for (int r = 0; r < rows; ++r) {
    const int zp = static_cast<int>(zero_points[r]);
    for (int i = 0; i < length; ++i) {
      const float w = by_rows ? weights[static_cast<size_t>(r) * length + i] : weights[static_cast<size_t>(i) * rows + r];
      out[static_cast<size_t>(r) * length + i] = static_cast<int16_t>(static_cast<int>(w) - zp);
    }
  }
  return out;
}

int64_t DotCentred(const int16_t* w, const int16_t* q, int n) {
  // 256 products of at most 255 * 32767 fit a 32-bit sum; the blocks add up
  // in 64 bits.
  int64_t total = 0;
  for (int start = 0; start < n; start += 256) {
    const int end = std::min(n, start + 256);
    int32_t sum = 0;
    for (int i = start; i < end; ++i) sum += static_cast<int32_t>(w[i]) * static_cast<int32_t>(q[i]);
    total += sum;
  }
  return total;
}

bool Transpose(const Tensor& in, Tensor* out) {
  const int d0 = in.dims[0], d1 = in.dims[1], d2 = in.dims[2], d3 = in.dims[3];
  if (!out->shape(d0, d2, d3, d1)) return false;
  for (int i = 0; i < d1; ++i) {
    for (int j = 0; j < d2; ++j) {
      for (int k = 0; k < d3; ++k) {
        out->data[static_cast<size_t>((j * d3 + k) * d1 + i)] = in.data[static_cast<size_t>((i * d2 + j) * d3 + k)];
      }
    }
  }
  return true;
}

namespace {

int OutputLength(int length, int pad_a, int pad_b, int dilation, int kernel, int stride) {
  const int span = length + pad_a + pad_b - dilation * (kernel - 1) - 1;
  if (span < 0 || stride < 1) return 0;
  return span / stride + 1;
}

// Walks the output positions of a window over `in`: every position's
// channels start at the bias, then `tap(dst, src, row, column)` runs for
// each kernel tap that lands inside the input.
template <typename Tap>
bool Slide(const Tensor& in, const float* bias, int out_channels, const Window& win, Tensor* out, Tap&& tap) {
  const int h = in.h(), w = in.w(), cin = in.c();
  const int oh = OutputLength(h, win.pad_top, win.pad_bottom, win.dilation_h, win.kh, win.stride_h);
  const int ow = OutputLength(w, win.pad_left, win.pad_right, win.dilation_w, win.kw, win.stride_w);
  if (!out->shape(1, oh, ow, out_channels)) return false;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      float* dst = &out->data[static_cast<size_t>((y * ow + x) * out_channels)];
      for (int o = 0; o < out_channels; ++o) dst[o] = bias ? bias[o] : 0.0f;
      for (int r = 0; r < win.kh; ++r) {
        const int iy = y * win.stride_h + r * win.dilation_h - win.pad_top;
        if (iy < 0 || iy >= h) continue;
        for (int s = 0; s < win.kw; ++s) {
          const int ix = x * win.stride_w + s * win.dilation_w - win.pad_left;
          if (ix < 0 || ix >= w) continue;
          tap(dst, &in.data[static_cast<size_t>((iy * w + ix) * cin)], r, s);
        }
      }
    }
  }
  return true;
}

}  // namespace

bool Convolve(const Tensor& in, const float* weight, const float* bias, int out_channels, const Window& win,
              Tensor* out) {
  if (!weight) return false;
  const int cin = in.c();
  // Weights regrouped as [row][column][input][output], so that the inner
  // loop runs along the outputs of one input value.
  thread_local std::vector<float> regrouped;
  const int taps = win.kh * win.kw;
  regrouped.resize(static_cast<size_t>(taps) * cin * out_channels);
  for (int o = 0; o < out_channels; ++o) {
    for (int c = 0; c < cin; ++c) {
      for (int t = 0; t < taps; ++t) {
        regrouped[(static_cast<size_t>(t) * cin + c) * out_channels + o] = weight[(static_cast<size_t>(o) * cin + c) * taps + t];
      }
    }
  }
  return Slide(in, bias, out_channels, win, out, [&](float* dst, const float* src, int r, int s) {
    const float* wt = &regrouped[static_cast<size_t>(r * win.kw + s) * cin * out_channels];
    for (int c = 0; c < cin; ++c) {
      const float v = src[c];
      const float* wc = wt + static_cast<size_t>(c) * out_channels;
      for (int o = 0; o < out_channels; ++o) dst[o] += wc[o] * v;
    }
  });
}

bool ConvolveDepthwise(const Tensor& in, const float* weight, const float* bias, const Window& win, Tensor* out) {
  if (!weight) return false;
  const int ch = in.c();
  return Slide(in, bias, ch, win, out, [&](float* dst, const float* src, int r, int s) {
    for (int c = 0; c < ch; ++c) dst[c] += weight[(c * win.kh + r) * win.kw + s] * src[c];
  });
}

bool ConvolveDepthwiseTransposed(const Tensor& in, const float* weight, const float* bias, const Window& win,
                                 Tensor* out) {
  const int h = in.h(), w = in.w(), ch = in.c();
  const int oh = win.stride_h * (h - 1) + win.dilation_h * (win.kh - 1) - win.pad_top - win.pad_bottom + 1;
  const int ow = win.stride_w * (w - 1) + win.dilation_w * (win.kw - 1) - win.pad_left - win.pad_right + 1;
  if (!weight || !out->shape(1, oh, ow, ch)) return false;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      float* dst = &out->data[static_cast<size_t>((y * ow + x) * ch)];
      for (int c = 0; c < ch; ++c) dst[c] = bias ? bias[c] : 0.0f;
    }
  }
  for (int iy = 0; iy < h; ++iy) {
    for (int r = 0; r < win.kh; ++r) {
      const int y = win.stride_h * iy + win.dilation_h * r - win.pad_top;
      if (y < 0 || y >= oh) continue;
      for (int ix = 0; ix < w; ++ix) {
        for (int s = 0; s < win.kw; ++s) {
          const int x = win.stride_w * ix + win.dilation_w * s - win.pad_left;
          if (x < 0 || x >= ow) continue;
          const float* src = &in.data[static_cast<size_t>((iy * w + ix) * ch)];
          float* dst = &out->data[static_cast<size_t>((y * ow + x) * ch)];
          for (int c = 0; c < ch; ++c) dst[c] += weight[(c * win.kh + r) * win.kw + s] * src[c];
        }
      }
    }
  }
  return true;
}

bool LeakyRectify(const Tensor& in, float slope, Tensor* out) {
  if (!out->shape(in.dims[0], in.dims[1], in.dims[2], in.dims[3])) return false;
  for (size_t i = 0; i < in.data.size(); ++i) {
    const float x = in.data[i];
    out->data[i] = x >= 0 ? x : slope * x;
  }
  return true;
}

bool MaxPool(const Tensor& in, const Window& win, Tensor* out) {
  const int h = in.h(), w = in.w(), ch = in.c();
  const int oh = OutputLength(h, win.pad_top, win.pad_bottom, 1, win.kh, win.stride_h);
  const int ow = OutputLength(w, win.pad_left, win.pad_right, 1, win.kw, win.stride_w);
  if (!out->shape(1, oh, ow, ch)) return false;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      for (int c = 0; c < ch; ++c) {
        float best = std::numeric_limits<float>::quiet_NaN();
        for (int r = 0; r < win.kh; ++r) {
          const int iy = y * win.stride_h + r - win.pad_top;
          if (iy < 0 || iy >= h) continue;
          for (int s = 0; s < win.kw; ++s) {
            const int ix = x * win.stride_w + s - win.pad_left;
            if (ix < 0 || ix >= w) continue;
            const float v = in.data[static_cast<size_t>((iy * w + ix) * ch + c)];
            if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
          }
        }
        out->data[static_cast<size_t>((y * ow + x) * ch + c)] = best;
      }
    }
  }
  return true;
}

bool Concatenate(const Tensor& a, const Tensor& b, Tensor* out) {
  const long positions = static_cast<long>(a.dims[0]) * a.dims[1] * a.dims[2];
  if (positions != static_cast<long>(b.dims[0]) * b.dims[1] * b.dims[2]) return false;
  const int ca = a.c(), cb = b.c();
  if (!out->shape(a.dims[0], a.dims[1], a.dims[2], ca + cb)) return false;
  for (long p = 0; p < positions; ++p) {
    float* dst = &out->data[static_cast<size_t>(p * (ca + cb))];
    std::memcpy(dst, &a.data[static_cast<size_t>(p * ca)], sizeof(float) * static_cast<size_t>(ca));
    std::memcpy(dst + ca, &b.data[static_cast<size_t>(p * cb)], sizeof(float) * static_cast<size_t>(cb));
  }
  return true;
}

bool Reshape(const Tensor& in, std::array<int, 4> dims, Tensor* out) {
  const long n = in.count();
  long known = 1;
  int inferred = -1;
  for (int i = 0; i < 4; ++i) {
    if (dims[static_cast<size_t>(i)] == -1) {
      inferred = i;
    } else {
      known *= dims[static_cast<size_t>(i)];
    }
  }
  if (known < 1) return false;
  if (inferred >= 0) dims[static_cast<size_t>(inferred)] = static_cast<int>(n / known);
  if (static_cast<long>(dims[0]) * dims[1] * dims[2] * dims[3] != n) return false;
  if (&in != out) {
    if (!out->shape(dims[0], dims[1], dims[2], dims[3])) return false;
    std::memcpy(out->data.data(), in.data.data(), sizeof(float) * static_cast<size_t>(n));
  } else {
    out->dims = dims;
  }
  return true;
}

bool MatrixOverPositions(const Tensor& in, const float* m, int rows, Tensor* out) {
  const int k_count = in.w(), ch = in.c();
  if (!m || in.h() != 1 || !out->shape(1, 1, rows, ch)) return false;
  for (int j = 0; j < rows; ++j) {
    float* dst = &out->data[static_cast<size_t>(j * ch)];
    for (int c = 0; c < ch; ++c) dst[c] = 0;
    for (int k = 0; k < k_count; ++k) {
      const float coefficient = m[k * rows + j];
      const float* src = &in.data[static_cast<size_t>(k * ch)];
      for (int c = 0; c < ch; ++c) dst[c] += coefficient * src[c];
    }
  }
  return true;
}

bool Add(const Tensor& a, const Tensor& b, Tensor* out) {
  if (a.count() != b.count()) return false;
  if (!out->shape(a.dims[0], a.dims[1], a.dims[2], a.dims[3])) return false;
  for (size_t i = 0; i < a.data.size(); ++i) out->data[i] = a.data[i] + b.data[i];
  return true;
}

bool Sigmoid(const Tensor& in, Tensor* out) {
  if (!out->shape(in.dims[0], in.dims[1], in.dims[2], in.dims[3])) return false;
  for (size_t i = 0; i < in.data.size(); ++i) out->data[i] = 1.0f / (1.0f + std::exp(-in.data[i]));
  return true;
}

}  // namespace orvan::dorevi::nn
