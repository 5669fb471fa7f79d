// The network of a residual-echo model, made runnable: the operators of the
// model's first subgraph, checked against what this interpreter knows, with
// every tensor given its storage once so that a run allocates nothing.
//
// What a model must be to run here: 32-bit float tensors of fixed shapes,
// one input of kEstimatorFeatures values and one output of kEstimatorBins
// values, built from FULLY_CONNECTED (constant weights, optional constant
// bias), ADD, MUL, LOGISTIC, RELU, RELU6, TANH and RESHAPE, each reading only
// constants, the input or what an earlier operator wrote; no larger than a
// per-block estimator needs (bounded values computed at run time, constants
// no larger than the file, bounded arithmetic per run).
//
// The input, per capture channel and block: log10(1 + power) of the render,
// capture, linear-filter output and linear echo spectra, kEstimatorBins bins
// each, in that order. The output, per bin: the share of the linear-filter
// output's power that is echo (clamped to [0, 1]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "echo_model_file.h"

namespace orvan::zembra {

// Bins of AEC3's spectra: 64-sample blocks of the lowest band.
constexpr size_t kEstimatorBins = 65;
constexpr size_t kEstimatorSpectra = 4;
constexpr size_t kEstimatorFeatures = kEstimatorSpectra * kEstimatorBins;

// Why a well-formed model file cannot run as the estimator.
enum class EstimatorError {
  kNone,
  kInputsOutputs,        // not exactly one input and one output tensor
  kTensorType,           // a tensor the network uses is not 32-bit float
  kTensorShape,          // a negative or zero dimension, or too many values
  kUnsupportedOperator,  // an operator (or fused activation) not run here
  kOperatorShape,        // an operator's tensors do not fit together
  kConstantData,         // constant data missing, or not the tensor's size
  kOrder,                // a tensor read before anything wrote it, or written twice
  kFeatureCount,         // the input does not hold kEstimatorFeatures values
  kBinCount,             // the output does not hold kEstimatorBins values
  kNetworkSize,          // more run-time values, or constant copies, than the bounds allow
  kWork,                 // more arithmetic per block than the bound allows
};

const char* EstimatorErrorName(EstimatorError error);

class EstimatorNetwork {
 public:
  // Checks the model's first subgraph; null with `error` set when it cannot
  // run. The network copies what it needs: the model may go afterwards.
  static std::unique_ptr<EstimatorNetwork> Create(const EchoModelFile& model,
                                                  EstimatorError* error);

  // One inference: kEstimatorFeatures values in, kEstimatorBins values out
  // (as the model computes them, not clamped). Allocates nothing.
  void Run(const float* features, float* bins);

 private:
  struct Step {
    int32_t code = 0;
    uint8_t activation = 0;
    std::vector<int32_t> inputs;
    int32_t output = -1;
    size_t units = 0;  // FULLY_CONNECTED: output values per input row
    size_t depth = 0;  // FULLY_CONNECTED: input values per row
  };

  EstimatorNetwork() = default;

  std::vector<std::vector<float>> values_;  // one per tensor
  std::vector<Step> steps_;
  int32_t input_ = -1;
  int32_t output_ = -1;
};

}  // namespace orvan::zembra
