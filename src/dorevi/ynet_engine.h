// The residual-echo network ("ynet"): a fixed interpreter that turns three
// 513-bin log spectra (linear filter output, microphone, far end) into a
// 513-bin gain mask. Its weights are a blob of a fixed layout (1,746,928
// bytes: header with the marker, input normalisation, then 100 tensors in a
// fixed table order); every tensor is converted to float once at Init.
// Between calls it keeps six frames of each input and two recurrent states.
// Not thread-safe: one engine belongs to one echo canceller.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "dorevi/nn_ops.h"

namespace orvan::dorevi {

inline constexpr int kYnetBins = 513;
inline constexpr int kYnetHistory = 6;
inline constexpr int kYnetLayers = 100;
inline constexpr int kYnetNodes = 89;
inline constexpr int kYnetTensors = 93;
inline constexpr size_t kYnetFirstTensorOffset = 18724;

struct YnetNode;

// What an echo canceller needs of a residual-echo network.
class IResidualNetwork {
 public:
  virtual ~IResidualNetwork() = default;
  // 0 when the weights are accepted.
  virtual int init(std::shared_ptr<const std::vector<char>> weights) = 0;
  // Three 513-value feature vectors in, 513 mask values out; 0 on success.
  virtual int execute(const float* f1, const float* f2, const float* f3, float* mask) = 0;
  // Rewinds the oldest `frames` (1..6) history frames and scales the
  // recurrent state by `factor` (0 <= factor < 1).
  virtual int clear(int frames, float factor) = 0;
};

// One entry of the built-in layer table.
struct YnetLayer {
  const char* name;
  int d0, d1, d2, d3;
  int type;  // 0 float32, 1 half, 3 int8
  size_t offset;
  size_t count() const { return static_cast<size_t>(d0) * d1 * d2 * d3; }
  size_t bytes() const { return count() * (type == 0 ? 4 : type == 1 ? 2 : 1); }
};
// The 100 layers with their offsets in the blob.
const std::array<YnetLayer, kYnetLayers>& YnetLayerTable();

class YnetEngine : public IResidualNetwork {
 public:
  YnetEngine();
  ~YnetEngine() override;
  // 12050 for a missing blob or one of the wrong size, 12001 when another
  // blob is already loaded (0 for the same one).
  int init(std::shared_ptr<const std::vector<char>> weights) override;
  // -1 when a node fails or the mask is not finite (mask and histories
  // then untouched).
  int execute(const float* f1, const float* f2, const float* f3, float* mask) override;
  int clear(int frames, float factor) override;

  // The two recurrent states (empty before the first call).
  const std::vector<float>& state(int which) const { return tensors_[static_cast<size_t>(2 + which)].data; }

 private:
  bool runNode(int index);
  bool runGru(const YnetNode& node);
  bool runDense(const YnetNode& node);
  const float* layer(int index) const { return layers_[static_cast<size_t>(index)].data(); }

  std::shared_ptr<const std::vector<char>> blob_;
  std::array<std::vector<float>, kYnetLayers> layers_;
  std::array<nn::Tensor, kYnetTensors> tensors_;
  // Per input: scale, offset, default frame.
  std::array<std::array<std::vector<float>, 3>, 3> normalisation_;
  std::array<std::array<std::vector<float>, kYnetHistory>, 3> history_;
  std::array<float, 2> state_magnitude_{};
  std::array<bool, 2> state_magnitude_valid_{};
  // Rows of the 8-bit weights less their zero points, made on first use.
  const std::vector<int16_t>& centred(int weights, int zero_points, int rows, int length, bool by_rows);
  std::array<std::vector<int16_t>, kYnetLayers> centred_;
  std::vector<int16_t> quantised_x_, quantised_h_;
  std::vector<float> gi_, gh_;
};

}  // namespace orvan::dorevi
