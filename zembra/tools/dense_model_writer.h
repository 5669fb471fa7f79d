// Writes a dense residual-echo network as a model file the library runs: a
// TensorFlow Lite flat buffer (identifier "TFL3", schema version 3) with one
// subgraph of FULLY_CONNECTED operators (RELU fused into every layer but the
// last) and a LOGISTIC on the last layer's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::zembra::tools {

struct DenseLayer {
  int inputs = 0;
  int outputs = 0;
  std::vector<float> weights;  // outputs rows of inputs values
  std::vector<float> bias;     // outputs values
};

// Writes the file; false on failure (or when the layers do not chain).
bool WriteDenseModel(const std::vector<DenseLayer>& layers, const std::string& path);

}  // namespace orvan::zembra::tools
