// A neural residual-echo model file: a TensorFlow Lite flat buffer (file
// identifier "TFL3", schema version 3). The bytes are read whole and their
// structure checked before anything else may look at them.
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

 private:
  EchoModelFile() = default;

  std::vector<uint8_t> bytes_;
  uint32_t subgraph_count_ = 0;
  uint32_t operator_code_count_ = 0;
};

}  // namespace orvan::zembra
