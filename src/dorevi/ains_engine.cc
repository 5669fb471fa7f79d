#include "dorevi/ains_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dorevi/model_blob.h"

namespace orvan::dorevi {
namespace {

constexpr size_t kScaleOffset = 256;
constexpr size_t kBiasOffset = 2312;
constexpr float kHiddenScale = 1.0f / 127.0f;
constexpr float kExpLimit = 88.37626f;

std::array<AinsLayer, kAinsLayers> MakeTable() {
  return {{
      {"B0__50", 1, 1, 1, 2048, 1, 4368, 0},
      {"B0__68", 1, 1, 1, 2048, 1, 8464, 0},
      {"StatefulPartitionedCall/se_model/dense/BiasAdd/ReadVariableOp_0", 1, 1, 1, 512, 1, 12560, 0},
      {"StatefulPartitionedCall/se_model/dense_1/BiasAdd/ReadVariableOp_0", 1, 1, 1, 1026, 1, 13584, 0},
      {"StatefulPartitionedCall/se_model/separable_conv1d/BiasAdd/ReadVariableOp_0", 1, 1, 1, 32, 1, 15640, 0},
      {"StatefulPartitionedCall/se_model/separable_conv1d/ExpandDims_2_0", 32, 1, 1, 32, 1, 15704, 0},
      {"StatefulPartitionedCall/se_model/separable_conv1d_1/BiasAdd/ReadVariableOp_0", 1, 1, 1, 32, 1, 17752, 0},
      {"StatefulPartitionedCall/se_model/separable_conv1d_1/ExpandDims_2_0", 32, 1, 1, 32, 1, 17816, 0},
      {"StatefulPartitionedCall/se_model/separable_conv2d/BiasAdd/ReadVariableOp_0", 1, 1, 1, 32, 1, 19864, 0},
      {"StatefulPartitionedCall/se_model/separable_conv2d/separable_conv2d/ReadVariableOp_1_0", 32, 1, 1, 1, 1, 19928, 0},
      {"StatefulPartitionedCall/se_model/separable_conv2d_1/BiasAdd/ReadVariableOp_0", 1, 1, 1, 32, 1, 19992, 0},
      {"StatefulPartitionedCall/se_model/separable_conv2d_1/separable_conv2d/ReadVariableOp_1_0", 32, 1, 1, 32, 1, 20056, 0},
      {"const_fold_opt__151", 1, 3, 3, 1, 1, 22104, 0},
      {"const_fold_opt__152", 32, 1, 3, 1, 1, 22128, 0},
      {"const_fold_opt__156", 32, 3, 3, 1, 1, 22320, 0},
      {"const_fold_opt__158", 32, 1, 3, 1, 1, 22896, 0},
      {"lstm_input_scale", 1, 1, 1, 1, 0, 0, 0.00022827151f},
      {"lstm_hidden_scale", 1, 1, 1, 1, 0, 0, 0.007874016f},
      {"input0_w_scale", 1, 1, 1, 1024, 0, 23088, 0},
      {"input0_w_offset", 1, 1, 1, 1024, 4, 27184, 0},
      {"W0__48_i8", 1, 1, 1024, 1024, 4, 28208, 0},
      {"recurrence0_w_scale", 1, 1, 1, 1024, 0, 1076784, 0},
      {"recurrence0_w_offset", 1, 1, 1, 1024, 4, 1080880, 0},
      {"R0__49_i8", 1, 1, 1024, 256, 4, 1081904, 0},
      {"input1_w_scale", 1, 1, 1, 1024, 0, 1344048, 0},
      {"input1_w_offset", 1, 1, 1, 1024, 4, 1348144, 0},
      {"W0__66_i8", 1, 1, 1024, 256, 4, 1349168, 0},
      {"recurrence1_w_scale", 1, 1, 1, 1024, 0, 1611312, 0},
      {"recurrence1_w_offset", 1, 1, 1, 1024, 4, 1615408, 0},
      {"R0__67_i8", 1, 1, 1024, 256, 4, 1616432, 0},
      {"matmul0_out_scale", 1, 1, 1, 1, 0, 0, 0.00047511383f},
      {"matmul1_out_scale", 1, 1, 1, 1, 0, 0, 0.0f},
      {"matmul0_w_scale", 1, 1, 1, 512, 0, 1878576, 0},
      {"matmul0_w_offset", 1, 1, 1, 512, 4, 1880624, 0},
      {"StatefulPartitionedCall/se_model/dense/Tensordot/ReadVariableOp_0_i8", 1, 256, 512, 1, 4, 1881136, 0},
      {"matmul1_w_scale", 1, 1, 1, 1026, 0, 2012208, 0},
      {"matmul1_w_offset", 1, 1, 1, 1026, 4, 2016312, 0},
      {"StatefulPartitionedCall/se_model/dense_1/Tensordot/ReadVariableOp_0_i8", 1, 512, 1026, 1, 4, 2017344, 0},
  }};
}

float Exp(float x) { return std::exp(std::clamp(x, -kExpLimit, kExpLimit)); }
float Sigma(float x) {
  const float e = Exp(x);
  return e / (e + 1.0f);
}
float Tanh(float x) {
  const float e = Exp(2.0f * x);
  return (e - 1.0f) / (e + 1.0f);
}

// Layer indices of the table.
enum {
  kBias0, kBias1, kDenseBias, kDense1Bias, kSep1dBias, kSep1dWeight, kSep1d1Bias, kSep1d1Weight, kSep2dBias,
  kSep2dWeight, kSep2d1Bias, kSep2d1Weight, kFold151, kFold152, kFold156, kFold158, kLstmInputScale,
  kLstmHiddenScale, kIn0Scale, kIn0Zero, kW0, kRec0Scale, kRec0Zero, kR0, kIn1Scale, kIn1Zero, kW1, kRec1Scale,
  kRec1Zero, kR1, kMatmul0OutScale, kMatmul1OutScale, kMatmul0Scale, kMatmul0Zero, kDenseWeight, kMatmul1Scale,
  kMatmul1Zero, kDense1Weight
};

}  // namespace

const std::array<AinsLayer, kAinsLayers>& AinsLayerTable() {
  static const std::array<AinsLayer, kAinsLayers> table = MakeTable();
  return table;
}

std::unique_ptr<AinsEngine> AinsEngine::Create(const void* model, size_t bytes) {
  if (!NoiseModelBlobValid(model, bytes)) return nullptr;
  std::unique_ptr<AinsEngine> engine(new AinsEngine());
  const char* base = static_cast<const char*>(model);
  engine->blob_.assign(base, base + bytes);
  base = engine->blob_.data();
  for (size_t l = 0; l < kAinsLayers; ++l) {
    const AinsLayer& entry = AinsLayerTable()[l];
    std::vector<float>& values = engine->layers_[l];
    if (entry.offset == 0) {
      values.assign(1, entry.value);
      continue;
    }
    values = nn::ConvertStored(base + entry.offset, entry.type, entry.count());
  }
  engine->scale_.resize(kAinsBins);
  engine->offset_.resize(kAinsBins);
  for (size_t k = 0; k < kAinsBins; ++k) {
    engine->scale_[k] = nn::ReadFloat(base + kScaleOffset + 4 * k);
    engine->offset_[k] = nn::ReadFloat(base + kBiasOffset + 4 * k);
  }
  engine->clear();
  return engine;
}

void AinsEngine::clear() {
  for (auto& frame : history_) frame = offset_;
  for (int l = 0; l < 2; ++l) {
    cell_[static_cast<size_t>(l)].assign(kAinsUnits, 0.0f);
    hidden_[static_cast<size_t>(l)].assign(kAinsUnits, 0.0f);
  }
}

bool AinsEngine::lstm(int index, const std::vector<float>& x, float input_scale, int w, int w_scale, int w_zero,
                      int r, int r_scale, int r_zero, int bias, std::vector<float>* out) {
  const AinsLayer& weights = AinsLayerTable()[static_cast<size_t>(w)];
  const int inputs = weights.d3, rows = weights.d2;
  if (static_cast<int>(x.size()) != inputs || rows != 4 * kAinsUnits) return false;
  std::vector<float>& c = cell_[static_cast<size_t>(index)];
  std::vector<float>& h = hidden_[static_cast<size_t>(index)];
  q_.resize(static_cast<size_t>(inputs) + kAinsUnits);
  for (int i = 0; i < inputs; ++i) {
    q_[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(nn::RoundAway(x[static_cast<size_t>(i)] / input_scale), -8192L, 8192L));
  }
  int16_t* qh = q_.data() + inputs;
  for (int j = 0; j < kAinsUnits; ++j) {
    qh[j] = static_cast<int16_t>(std::clamp(nn::RoundAway(h[static_cast<size_t>(j)] / kHiddenScale), -32767L, 32767L));
  }
  const std::vector<int16_t>& W = centred(w, w_zero, rows, inputs, true);
  const std::vector<int16_t>& R = centred(r, r_zero, rows, kAinsUnits, true);
  const float* sw = layer(w_scale);
  const float* sr = layer(r_scale);
  const float* b = layer(bias);  // input side, then recurrent side
  gates_.resize(static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    const int64_t ax = nn::DotCentred(&W[static_cast<size_t>(row) * inputs], q_.data(), inputs);
    const int64_t ah = nn::DotCentred(&R[static_cast<size_t>(row) * kAinsUnits], qh, kAinsUnits);
    const float tx = static_cast<float>(ax) * (input_scale * sw[row]);
    const float th = kHiddenScale * sr[row] * static_cast<float>(ah);
    gates_[static_cast<size_t>(row)] =
        ordered_ ? th + (tx + (b[row] + b[rows + row])) : ((tx + th) + b[row]) + b[rows + row];
  }
  out->resize(kAinsUnits);
  for (int u = 0; u < kAinsUnits; ++u) {
    const size_t U = static_cast<size_t>(u), N = kAinsUnits;
    const float in_gate = Sigma(gates_[U]);
    const float out_gate = Sigma(gates_[N + U]);
    const float forget = Sigma(gates_[2 * N + U]);
    const float cell_in = Tanh(gates_[3 * N + U]);
    c[U] = forget * c[U] + in_gate * cell_in;
    const float next = out_gate * Tanh(c[U]);
    h[U] = kHiddenScale * static_cast<float>(nn::RoundAway(next / kHiddenScale));
    (*out)[U] = h[U];
  }
  return true;
}

void AinsEngine::dense(const std::vector<float>& x, float input_scale, int w, int w_scale, int w_zero, int bias,
                       std::vector<float>* out) {
  const AinsLayer& weights = AinsLayerTable()[static_cast<size_t>(w)];
  const int inputs = weights.d1, outputs = weights.d2;
  q_.resize(static_cast<size_t>(inputs));
  for (int k = 0; k < inputs; ++k) {
    q_[static_cast<size_t>(k)] = static_cast<int16_t>(std::clamp(nn::RoundAway(x[static_cast<size_t>(k)] / input_scale), -16384L, 16384L));
  }
  // Weights are [input][output]: one row per output, made contiguous once.
  const std::vector<int16_t>& W = centred(w, w_zero, outputs, inputs, false);
  const float* scale = layer(w_scale);
  const float* b = layer(bias);
  out->resize(static_cast<size_t>(outputs));
  for (int n = 0; n < outputs; ++n) {
    const int64_t acc = nn::DotCentred(&W[static_cast<size_t>(n) * inputs], q_.data(), inputs);
    (*out)[static_cast<size_t>(n)] = b[n] + static_cast<float>(acc) * (input_scale * scale[n]);
  }
}

const std::vector<int16_t>& AinsEngine::centred(int weights, int zero_points, int rows, int length, bool by_rows) {
  std::vector<int16_t>& c = centred_[static_cast<size_t>(weights)];
  if (c.empty()) c = nn::CentredRows(layer(weights), layer(zero_points), rows, length, by_rows);
  return c;
}

int AinsEngine::execute(const float* features, float* out) {
  if (!features || !out) return -1;
  std::vector<float>& newest = history_[kAinsHistory - 1];
  for (size_t k = 0; k < kAinsBins; ++k) newest[k] = features[k] * scale_[k] + offset_[k];
  nn::Tensor& in = t_[0];
  if (!in.shape(1, kAinsHistory, kAinsBins, 1)) return -1;
  for (size_t f = 0; f < kAinsHistory; ++f) std::copy(history_[f].begin(), history_[f].end(), in.data.begin() + static_cast<long>(f * kAinsBins));

  nn::Window square;
  square.kh = square.kw = 3;
  nn::Window pool;
  pool.kw = 3;
  pool.stride_w = 2;
  nn::Window right_padded;
  right_padded.kw = 3;
  right_padded.pad_right = 1;
  right_padded.stride_w = 2;
  nn::Window padded;
  padded.kw = 3;
  padded.pad_left = padded.pad_right = 1;
  padded.stride_w = 2;
  const nn::Window pointwise;
  const bool ok =
      nn::Convolve(t_[0], layer(kFold151), nullptr, 1, square, &t_[1]) &&
      nn::Convolve(t_[1], layer(kSep2dWeight), layer(kSep2dBias), 32, pointwise, &t_[2]) &&
      nn::LeakyRectify(t_[2], 0.0f, &t_[2]) && nn::MaxPool(t_[2], pool, &t_[3]) &&
      nn::ConvolveDepthwise(t_[3], layer(kFold156), nullptr, square, &t_[4]) &&
      nn::Convolve(t_[4], layer(kSep2d1Weight), layer(kSep2d1Bias), 32, pointwise, &t_[5]) &&
      nn::LeakyRectify(t_[5], 0.0f, &t_[5]) && nn::MaxPool(t_[5], pool, &t_[6]) &&
      nn::ConvolveDepthwise(t_[6], layer(kFold152), nullptr, right_padded, &t_[7]) &&
      nn::Convolve(t_[7], layer(kSep1dWeight), layer(kSep1dBias), 32, pointwise, &t_[8]) &&
      nn::LeakyRectify(t_[8], 0.0f, &t_[8]) &&
      nn::ConvolveDepthwise(t_[8], layer(kFold158), nullptr, padded, &t_[9]) &&
      nn::Convolve(t_[9], layer(kSep1d1Weight), layer(kSep1d1Bias), 32, pointwise, &t_[10]) &&
      nn::LeakyRectify(t_[10], 0.0f, &t_[10]) && t_[10].count() == 1024;
  if (!ok) return -1;
  flat_ = t_[10].data;  // position-major: already in memory order
  const float hidden_scale = layer(kLstmHiddenScale)[0];
  if (!lstm(0, flat_, layer(kLstmInputScale)[0], kW0, kIn0Scale, kIn0Zero, kR0, kRec0Scale, kRec0Zero, kBias0, &h1_) ||
      !lstm(1, h1_, hidden_scale, kW1, kIn1Scale, kIn1Zero, kR1, kRec1Scale, kRec1Zero, kBias1, &h2_)) {
    return -1;
  }
  const float q = layer(kMatmul0OutScale)[0];
  dense(h2_, hidden_scale, kDenseWeight, kMatmul0Scale, kMatmul0Zero, kDenseBias, &d1_);
  for (float& v : d1_) v = q * static_cast<float>(nn::RoundAway(std::max(v, 0.0f) / q));
  dense(d1_, q, kDense1Weight, kMatmul1Scale, kMatmul1Zero, kDense1Bias, &d2_);
  // A model carrying infinities or NaN gives no usable gains.
  for (float v : d2_) {
    if (!std::isfinite(v)) return -1;
  }
  std::copy(d2_.begin(), d2_.end(), out);
  std::rotate(history_.begin(), history_.begin() + 1, history_.end());
  return 0;
}

}  // namespace orvan::dorevi
