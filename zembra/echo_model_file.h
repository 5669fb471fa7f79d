// A neural residual-echo model file: a TensorFlow Lite flat buffer (file
// identifier "TFL3", schema version 3). The bytes are read whole and their
// structure checked before anything else may look at them; the first
// subgraph is then offered as a plain description of its tensors and
// operators, for an interpreter to judge and run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvan::zembra {

// Why a model file was refused.
enum class ModelFileError {
  kNone,
  kUnreadable,  // missing, not a regular file, or a read error
  kTooLarge,
  kMalformed,   // not a TensorFlow Lite flat buffer of the expected shape
};

// One tensor of the first subgraph.
struct ModelTensor {
  std::vector<int32_t> shape;  // empty for a scalar
  uint8_t type = 0;            // the format's tensor type (0 is 32-bit float)
  // The bytes of its constant data (buffer `buffer` of the file), empty for
  // a tensor computed at run time.
  const uint8_t* data = nullptr;
  size_t data_size = 0;
};

// One operator of the first subgraph, in execution order.
struct ModelOperator {
  int32_t builtin_code = 0;      // the format's builtin operator number
  bool custom = false;           // a custom operator (no builtin meaning)
  uint8_t options_type = 0;      // which options table it carries (0: none)
  uint8_t fused_activation = 0;  // from its options, for the operators that fuse one
  std::vector<int32_t> inputs;   // tensor indices, -1 for an omitted optional input
  std::vector<int32_t> outputs;
};

class EchoModelFile {
 public:
  // Reads and checks `path`. On failure returns null and sets `error`.
  static std::unique_ptr<EchoModelFile> Load(const std::string& path, ModelFileError* error);
  // Checks bytes already in memory (the same rules as Load).
  static std::unique_ptr<EchoModelFile> FromBytes(std::vector<uint8_t> bytes,
                                                  ModelFileError* error);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t subgraph_count() const { return subgraph_count_; }
  uint32_t operator_code_count() const { return operator_code_count_; }

  // The first subgraph; tensor data points into bytes().
  const std::vector<ModelTensor>& tensors() const { return tensors_; }
  const std::vector<ModelOperator>& operators() const { return operators_; }
  const std::vector<int32_t>& inputs() const { return inputs_; }
  const std::vector<int32_t>& outputs() const { return outputs_; }

 private:
  EchoModelFile() = default;
  EchoModelFile(const EchoModelFile&) = delete;
  EchoModelFile& operator=(const EchoModelFile&) = delete;

  std::vector<uint8_t> bytes_;
  uint32_t subgraph_count_ = 0;
  uint32_t operator_code_count_ = 0;
  std::vector<ModelTensor> tensors_;
  std::vector<ModelOperator> operators_;
  std::vector<int32_t> inputs_;
  std::vector<int32_t> outputs_;
};

}  // namespace orvan::zembra
