// The neural noise suppressor's network: a fixed interpreter for a
// convolutional front end over the last five frames of a 513-bin log
// spectrum, two 8-bit LSTM layers of 256 units and two 8-bit dense layers
// giving 1026 values per frame. The model is a blob of a fixed layout
// (2,542,656 bytes, marker at offset 25) that a caller supplies; none ships.
// Not thread-safe: one engine belongs to one audio wrapper.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "dorevi/nn_ops.h"

namespace orvan::dorevi {

inline constexpr int kAinsBins = 513;
inline constexpr int kAinsOutputs = 1026;
inline constexpr int kAinsHistory = 5;
inline constexpr int kAinsLayers = 38;
inline constexpr int kAinsUnits = 256;

struct AinsLayer {
  const char* name;
  int d0, d1, d2, d3;
  int type;        // 0 float32, 1 half, others int8
  size_t offset;   // 0: not in the blob, `value` is its only element
  float value;
  size_t count() const { return static_cast<size_t>(d0) * d1 * d2 * d3; }
  size_t bytes() const { return count() * (type == 0 ? 4 : type == 1 ? 2 : 1); }
};
const std::array<AinsLayer, kAinsLayers>& AinsLayerTable();

class AinsEngine {
 public:
  // Null unless the blob has the exact size and the marker.
  static std::unique_ptr<AinsEngine> Create(const void* model, size_t bytes);

  // One frame of 513 log-power features in, 1026 values out; 0, or -1 when
  // a node fails or an output is not finite (histories then unshifted).
  int execute(const float* features, float* out);
  // Zeroes both LSTM states and rewinds the history to the default frame.
  void clear();
  void setOrderedAccumulation(bool on) { ordered_ = on; }

  const std::vector<float>& hidden(int layer) const { return hidden_[static_cast<size_t>(layer)]; }

 private:
  AinsEngine() = default;
  bool lstm(int layer, const std::vector<float>& x, float input_scale, int w, int w_scale, int w_zero, int r,
            int r_scale, int r_zero, int bias, std::vector<float>* out);
  void dense(const std::vector<float>& x, float input_scale, int w, int w_scale, int w_zero, int bias,
             std::vector<float>* out);
  const float* layer(int i) const { return layers_[static_cast<size_t>(i)].data(); }

  std::vector<char> blob_;
  std::array<std::vector<float>, kAinsLayers> layers_;
  std::vector<float> scale_, offset_;
  std::array<std::vector<float>, kAinsHistory> history_;
  std::array<std::vector<float>, 2> cell_, hidden_;
  bool ordered_ = false;
  std::array<nn::Tensor, 14> t_;
  std::vector<float> flat_, h1_, h2_, d1_, d2_, gates_;
  // Rows of the 8-bit weights less their zero points, made on first use.
  const std::vector<int16_t>& centred(int weights, int zero_points, int rows, int length, bool by_rows);
  std::array<std::vector<int16_t>, kAinsLayers> centred_;
  std::vector<int16_t> q_;
};

}  // namespace orvan::dorevi
