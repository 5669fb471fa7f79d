#include "estimator_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvan::zembra {
namespace {

// The format's builtin operator numbers run here.
constexpr int32_t kAdd = 0;
constexpr int32_t kFullyConnected = 9;
constexpr int32_t kLogistic = 14;
constexpr int32_t kMul = 18;
constexpr int32_t kRelu = 19;
constexpr int32_t kRelu6 = 21;
constexpr int32_t kReshape = 22;
constexpr int32_t kTanh = 28;

// The options tables whose fused activation is honoured, by operator.
constexpr uint8_t kFullyConnectedOptions = 8;
constexpr uint8_t kAddOptions = 11;
constexpr uint8_t kMulOptions = 21;

// Fused activations.
constexpr uint8_t kActNone = 0;
constexpr uint8_t kActRelu = 1;
constexpr uint8_t kActReluN1To1 = 2;
constexpr uint8_t kActRelu6 = 3;
constexpr uint8_t kActTanh = 4;

constexpr uint8_t kFloat32 = 0;
// Far above what a per-block estimator needs; keeps products from overflowing.
constexpr size_t kMaxTensorValues = size_t{1} << 22;

// What a network may ask for beyond the bytes of its file. The shipped model
// (260 features, 64 units, 65 bins) computes at most 260 values in one tensor
// and 454 in all, with some 21,000 multiply-adds per block; the bounds below
// leave it a margin of 30 to 70 times and one run well under a millisecond,
// so that a few kilobytes naming huge tensors cannot take gigabytes, nor a
// weight matrix named by many operators take seconds per block.
constexpr size_t kMaxComputedValues = 8192;         // one tensor computed at run time
constexpr size_t kMaxComputedTotal = size_t{1} << 15;  // all of them together
constexpr size_t kMaxWorkPerRun = size_t{1} << 18;     // multiply-adds and element steps

// Values of a tensor of this shape, 0 when a dimension is not positive or
// the tensor would be too large.
size_t ValueCount(const std::vector<int32_t>& shape) {
  size_t count = 1;
  for (int32_t dim : shape) {
    if (dim <= 0) return 0;
    count *= static_cast<size_t>(dim);
    if (count > kMaxTensorValues) return 0;
  }
  return count;
}

// Eight running sums side by side so that the compiler can keep them in one
// vector register (a single sum is a chain it must not reorder); the order
// of the additions differs from a plain loop only by rounding.
constexpr size_t kLanes = 8;

float Dot(const float* a, const float* b, size_t n) {
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) lanes[l] += a[i + l] * b[i + l];
  }
  float sum = 0.f;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (float v : lanes) sum += v;
  return sum;
}

float Activate(uint8_t activation, float v) {
  switch (activation) {
    case kActRelu:
      return std::max(v, 0.f);
    case kActReluN1To1:
      return std::clamp(v, -1.f, 1.f);
    case kActRelu6:
      return std::clamp(v, 0.f, 6.f);
    case kActTanh:
      return std::tanh(v);
    default:
      return v;
  }
}

// The options type whose activation an operator honours; 0 for operators
// that take no fused activation.
uint8_t ActivationOptionsOf(int32_t code) {
  switch (code) {
    case kFullyConnected:
      return kFullyConnectedOptions;
    case kAdd:
      return kAddOptions;
    case kMul:
      return kMulOptions;
    default:
      return 0;
  }
}

bool Runnable(int32_t code) {
  switch (code) {
    case kAdd:
    case kFullyConnected:
    case kLogistic:
    case kMul:
    case kRelu:
    case kRelu6:
    case kReshape:
    case kTanh:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* EstimatorErrorName(EstimatorError error) {
  switch (error) {
    case EstimatorError::kNone: return "none";
    case EstimatorError::kInputsOutputs: return "inputs/outputs";
    case EstimatorError::kTensorType: return "tensor type";
    case EstimatorError::kTensorShape: return "tensor shape";
    case EstimatorError::kUnsupportedOperator: return "unsupported operator";
    case EstimatorError::kOperatorShape: return "operator shape";
    case EstimatorError::kConstantData: return "constant data";
    case EstimatorError::kOrder: return "order";
    case EstimatorError::kFeatureCount: return "feature count";
    case EstimatorError::kBinCount: return "bin count";
    case EstimatorError::kNetworkSize: return "network too large";
    case EstimatorError::kWork: return "too much work per block";
  }
  return "?";
}

std::unique_ptr<EstimatorNetwork> EstimatorNetwork::Create(const EchoModelFile& model,
                                                           EstimatorError* error) {
  const auto& tensors = model.tensors();
  auto fail = [error](EstimatorError e) {
    *error = e;
    return nullptr;
  };
  if (model.inputs().size() != 1 || model.outputs().size() != 1 || model.inputs()[0] < 0 ||
      model.outputs()[0] < 0) {
    return fail(EstimatorError::kInputsOutputs);
  }
  std::unique_ptr<EstimatorNetwork> net(new EstimatorNetwork());
  net->input_ = model.inputs()[0];
  net->output_ = model.outputs()[0];
  net->values_.resize(tensors.size());
  std::vector<bool> ready(tensors.size(), false);

  // Gives a float tensor its storage (and its constant values); 0 values
  // when it is refused, with `*why` saying why.
  EstimatorError why = EstimatorError::kNone;
  // Storage is counted before it is taken: constants may copy no more bytes
  // than the file holds (each weight backed by bytes of its own, however
  // many tensors name one buffer), computed tensors stay within the bounds.
  size_t constant_bytes = 0, computed_values = 0;
  // A tensor only read is given no storage of its own here: it is a
  // constant, or it must have been written (else the order is wrong).
  auto prepare = [&](int32_t t, bool read_only = false) -> size_t {
    const ModelTensor& tensor = tensors[static_cast<size_t>(t)];
    if (tensor.type != kFloat32) {
      why = EstimatorError::kTensorType;
      return 0;
    }
    size_t count = ValueCount(tensor.shape);
    if (count == 0) {
      why = EstimatorError::kTensorShape;
      return 0;
    }
    auto& values = net->values_[static_cast<size_t>(t)];
    if (values.empty()) {
      if (tensor.data_size != 0) {
        if (tensor.data_size != count * sizeof(float)) {
          why = EstimatorError::kConstantData;
          return 0;
        }
        constant_bytes += tensor.data_size;
        if (constant_bytes > model.bytes().size()) {
          why = EstimatorError::kNetworkSize;
          return 0;
        }
        values.assign(count, 0.f);
        std::memcpy(values.data(), tensor.data, tensor.data_size);
        ready[static_cast<size_t>(t)] = true;
      } else if (!read_only) {
        computed_values += count;
        if (count > kMaxComputedValues || computed_values > kMaxComputedTotal) {
          why = EstimatorError::kNetworkSize;
          return 0;
        }
        values.assign(count, 0.f);
      }
    }
    return count;
  };
  size_t work = 0;
  auto is_constant = [&](int32_t t) { return tensors[static_cast<size_t>(t)].data_size != 0; };

  const size_t features = prepare(net->input_);
  if (features == 0) return fail(why);
  if (is_constant(net->input_)) return fail(EstimatorError::kOrder);
  if (features != kEstimatorFeatures) return fail(EstimatorError::kFeatureCount);
  ready[static_cast<size_t>(net->input_)] = true;

  for (const ModelOperator& op : model.operators()) {
    if (op.custom || !Runnable(op.builtin_code)) return fail(EstimatorError::kUnsupportedOperator);
    Step step;
    step.code = op.builtin_code;
    const uint8_t honoured = ActivationOptionsOf(op.builtin_code);
    if (op.options_type != 0 && op.options_type != honoured) {
      return fail(EstimatorError::kUnsupportedOperator);
    }
    if (op.options_type != 0) {
      if (op.fused_activation > kActTanh) return fail(EstimatorError::kUnsupportedOperator);
      step.activation = op.fused_activation;
    }
    if (op.outputs.size() != 1 || op.outputs[0] < 0) return fail(EstimatorError::kOperatorShape);
    step.output = op.outputs[0];

    // The data inputs: a reshape's optional second input is its new shape
    // (integers), whose values the output tensor's own shape already gives.
    size_t data_inputs = op.inputs.size();
    if (op.builtin_code == kReshape && data_inputs == 2) data_inputs = 1;
    std::vector<size_t> counts;
    for (size_t i = 0; i < data_inputs; ++i) {
      int32_t t = op.inputs[i];
      if (t < 0) {
        // Only a fully-connected operator's bias may be left out.
        if (op.builtin_code == kFullyConnected && i == 2) {
          step.inputs.push_back(-1);
          counts.push_back(0);
          continue;
        }
        return fail(EstimatorError::kOperatorShape);
      }
      size_t count = prepare(t, true);
      if (count == 0) return fail(why);
      if (!ready[static_cast<size_t>(t)]) {
        // A fully-connected operator's weights and bias are constants.
        return fail(op.builtin_code == kFullyConnected && i > 0 ? EstimatorError::kConstantData
                                                                : EstimatorError::kOrder);
      }
      step.inputs.push_back(t);
      counts.push_back(count);
    }
    const size_t out_count = prepare(step.output);
    if (out_count == 0) return fail(why);
    if (ready[static_cast<size_t>(step.output)]) return fail(EstimatorError::kOrder);

    switch (op.builtin_code) {
      case kFullyConnected: {
        if (counts.size() != 2 && counts.size() != 3) return fail(EstimatorError::kOperatorShape);
        const auto& weights = tensors[static_cast<size_t>(step.inputs[1])];
        if (!is_constant(step.inputs[1])) return fail(EstimatorError::kConstantData);
        if (weights.shape.size() != 2) return fail(EstimatorError::kOperatorShape);
        step.units = static_cast<size_t>(weights.shape[0]);
        step.depth = static_cast<size_t>(weights.shape[1]);
        if (counts[0] % step.depth != 0 || out_count != counts[0] / step.depth * step.units) {
          return fail(EstimatorError::kOperatorShape);
        }
        if (counts.size() == 3 && step.inputs[2] >= 0) {
          if (!is_constant(step.inputs[2])) return fail(EstimatorError::kConstantData);
          if (counts[2] != step.units) return fail(EstimatorError::kOperatorShape);
        }
        // rows x units x depth, each factor bounded by a tensor's values.
        work += out_count * step.depth;
        break;
      }
      case kAdd:
      case kMul:
        if (counts.size() != 2 ||
            !(counts[0] == counts[1] || counts[0] == 1 || counts[1] == 1) ||
            out_count != std::max(counts[0], counts[1])) {
          return fail(EstimatorError::kOperatorShape);
        }
        break;
      default:  // the one-input operators
        if (counts.size() != 1 || out_count != counts[0]) return fail(EstimatorError::kOperatorShape);
        break;
    }
    work += out_count;
    if (work > kMaxWorkPerRun) return fail(EstimatorError::kWork);
    ready[static_cast<size_t>(step.output)] = true;
    net->steps_.push_back(std::move(step));
  }

  const size_t bins = prepare(net->output_, true);
  if (bins == 0) return fail(why);
  if (!ready[static_cast<size_t>(net->output_)]) return fail(EstimatorError::kOrder);
  if (bins != kEstimatorBins) return fail(EstimatorError::kBinCount);
  *error = EstimatorError::kNone;
  return net;
}

void EstimatorNetwork::Run(const float* features, float* bins) {
  std::copy(features, features + kEstimatorFeatures, values_[static_cast<size_t>(input_)].begin());
  for (const Step& step : steps_) {
    std::vector<float>& out = values_[static_cast<size_t>(step.output)];
    const std::vector<float>& a = values_[static_cast<size_t>(step.inputs[0])];
    switch (step.code) {
      case kFullyConnected: {
        const std::vector<float>& w = values_[static_cast<size_t>(step.inputs[1])];
        const float* bias = step.inputs.size() == 3 && step.inputs[2] >= 0
                                ? values_[static_cast<size_t>(step.inputs[2])].data()
                                : nullptr;
        const size_t rows = a.size() / step.depth;
        for (size_t r = 0; r < rows; ++r) {
          const float* x = a.data() + r * step.depth;
          for (size_t u = 0; u < step.units; ++u) {
            const float* wu = w.data() + u * step.depth;
            const float sum = (bias ? bias[u] : 0.f) + Dot(wu, x, step.depth);
            out[r * step.units + u] = Activate(step.activation, sum);
          }
        }
        break;
      }
      case kAdd:
      case kMul: {
        const std::vector<float>& b = values_[static_cast<size_t>(step.inputs[1])];
        for (size_t i = 0; i < out.size(); ++i) {
          float x = a[a.size() == 1 ? 0 : i];
          float y = b[b.size() == 1 ? 0 : i];
          out[i] = Activate(step.activation, step.code == kAdd ? x + y : x * y);
        }
        break;
      }
      case kLogistic:
        for (size_t i = 0; i < out.size(); ++i) out[i] = 1.f / (1.f + std::exp(-a[i]));
        break;
      case kRelu:
        for (size_t i = 0; i < out.size(); ++i) out[i] = std::max(a[i], 0.f);
        break;
      case kRelu6:
        for (size_t i = 0; i < out.size(); ++i) out[i] = std::clamp(a[i], 0.f, 6.f);
        break;
      case kTanh:
        for (size_t i = 0; i < out.size(); ++i) out[i] = std::tanh(a[i]);
        break;
      case kReshape:
        std::copy(a.begin(), a.end(), out.begin());
        break;
    }
  }
  const std::vector<float>& result = values_[static_cast<size_t>(output_)];
  std::copy(result.begin(), result.end(), bins);
}

}  // namespace orvan::zembra
