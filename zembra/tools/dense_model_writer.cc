#include "dense_model_writer.h"

#include <cstdio>
#include <cstring>

namespace orvan::zembra::tools {
namespace {

constexpr uint32_t kFullyConnected = 9;
constexpr uint32_t kLogistic = 14;
constexpr uint32_t kFullyConnectedOptions = 8;  // the options union's type
constexpr uint32_t kFusedRelu = 1;
constexpr uint32_t kFloat32 = 0;

// A forward-only flat-buffer writer: every table comes after its vtable and
// gives each field a 4-byte slot; offsets point forward and are patched once
// their target is written.
class Builder {
 public:
  size_t U32(uint32_t v) {
    Align(4);
    const size_t at = bytes_.size();
    Bytes(&v, 4);
    return at;
  }
  void Set(size_t at, uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  void Patch(size_t at, size_t target) { Set(at, static_cast<uint32_t>(target - at)); }

  // A table of count fields (values[i] in slot i when present[i]).
  size_t Table(const std::vector<uint32_t>& values, const std::vector<bool>& present) {
    Align(4);
    const size_t vtable = bytes_.size();
    const size_t count = values.size();
    U16(static_cast<uint16_t>(4 + 2 * count));
    U16(static_cast<uint16_t>(4 + 4 * count));
    for (size_t i = 0; i < count; ++i) U16(present[i] ? static_cast<uint16_t>(4 + 4 * i) : 0);
    Align(4);
    const size_t table = bytes_.size();
    U32(static_cast<uint32_t>(table - vtable));
    for (size_t i = 0; i < count; ++i) U32(present[i] ? values[i] : 0);
    return table;
  }
  static size_t Field(size_t table, int field) { return table + 4 + 4 * static_cast<size_t>(field); }

  // A vector of 32-bit values (zeros to patch when values is empty).
  size_t Vector(size_t count, const std::vector<uint32_t>& values = {}) {
    const size_t at = U32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) U32(values.empty() ? 0 : values[i]);
    return at;
  }
  size_t Floats(const std::vector<float>& values) {
    const size_t at = U32(static_cast<uint32_t>(values.size() * 4));
    Bytes(values.data(), values.size() * 4);
    return at;
  }
  size_t Tensor(const std::vector<uint32_t>& shape, uint32_t buffer) {
    const size_t tensor = Table({0, kFloat32, buffer}, {true, true, true});
    Patch(Field(tensor, 0), Vector(shape.size(), shape));
    return tensor;
  }
  size_t OperatorCode(uint32_t builtin) {
    return Table({builtin, 0, 1, builtin}, {true, false, true, true});
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void U16(uint16_t v) { Bytes(&v, 2); }
  void Align(size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back(0);
  }

  std::vector<uint8_t> bytes_;
};


// The file's bytes; empty when the layers do not chain.
std::vector<uint8_t> DenseModelBytes(const std::vector<DenseLayer>& layers) {
  if (layers.empty()) return {};
  for (size_t i = 0; i < layers.size(); ++i) {
    const DenseLayer& l = layers[i];
    if (l.inputs <= 0 || l.outputs <= 0 ||
        l.weights.size() != static_cast<size_t>(l.inputs) * static_cast<size_t>(l.outputs) ||
        l.bias.size() != static_cast<size_t>(l.outputs) ||
        (i > 0 && l.inputs != layers[i - 1].outputs)) {
      return {};
    }
  }
  Builder b;
  const size_t root = b.U32(0);
  b.U32(static_cast<uint32_t>('T') | static_cast<uint32_t>('F') << 8 |
        static_cast<uint32_t>('L') << 16 | static_cast<uint32_t>('3') << 24);
  // Model: version, operator_codes, subgraphs, description (absent), buffers.
  const size_t model = b.Table({3, 0, 0, 0, 0}, {true, true, true, false, true});
  b.Patch(root, model);
  const size_t codes = b.Vector(2);
  b.Patch(Builder::Field(model, 1), codes);
  b.Patch(codes + 4, b.OperatorCode(kFullyConnected));
  b.Patch(codes + 8, b.OperatorCode(kLogistic));

  const size_t subgraphs = b.Vector(1);
  b.Patch(Builder::Field(model, 2), subgraphs);
  const size_t subgraph = b.Table({0, 0, 0, 0}, {true, true, true, true});
  b.Patch(subgraphs + 4, subgraph);

  // Tensors: 0 the features, then per layer its weights, bias and result,
  // last the logistic's output. Buffers: 0 empty, then per layer weights and
  // bias.
  const size_t n = layers.size();
  const size_t tensor_count = 1 + 3 * n + 1;
  const size_t tensors = b.Vector(tensor_count);
  b.Patch(Builder::Field(subgraph, 0), tensors);
  b.Patch(tensors + 4, b.Tensor({1, static_cast<uint32_t>(layers[0].inputs)}, 0));
  for (size_t i = 0; i < n; ++i) {
    const auto in = static_cast<uint32_t>(layers[i].inputs);
    const auto out = static_cast<uint32_t>(layers[i].outputs);
    const size_t first = 1 + 3 * i;
    b.Patch(tensors + 4 + 4 * first, b.Tensor({out, in}, static_cast<uint32_t>(1 + 2 * i)));
    b.Patch(tensors + 4 + 4 * (first + 1), b.Tensor({out}, static_cast<uint32_t>(2 + 2 * i)));
    b.Patch(tensors + 4 + 4 * (first + 2), b.Tensor({1, out}, 0));
  }
  const auto last = static_cast<uint32_t>(tensor_count - 1);
  b.Patch(tensors + 4 + 4 * last,
          b.Tensor({1, static_cast<uint32_t>(layers.back().outputs)}, 0));
  b.Patch(Builder::Field(subgraph, 1), b.Vector(1, {0}));
  b.Patch(Builder::Field(subgraph, 2), b.Vector(1, {last}));

  const size_t operators = b.Vector(n + 1);
  b.Patch(Builder::Field(subgraph, 3), operators);
  for (size_t i = 0; i < n; ++i) {
    const bool hidden = i + 1 < n;
    const size_t op = b.Table({0, 0, 0, kFullyConnectedOptions, 0},
                              {true, true, true, hidden, hidden});
    b.Patch(operators + 4 + 4 * i, op);
    const auto first = static_cast<uint32_t>(1 + 3 * i);
    const uint32_t input = i == 0 ? 0 : first - 1;
    b.Patch(Builder::Field(op, 1), b.Vector(3, {input, first, first + 1}));
    b.Patch(Builder::Field(op, 2), b.Vector(1, {first + 2}));
    if (hidden) b.Patch(Builder::Field(op, 4), b.Table({kFusedRelu}, {true}));
  }
  const size_t logistic = b.Table({1, 0, 0}, {true, true, true});
  b.Patch(operators + 4 + 4 * n, logistic);
  b.Patch(Builder::Field(logistic, 1), b.Vector(1, {last - 1}));
  b.Patch(Builder::Field(logistic, 2), b.Vector(1, {last}));

  const size_t buffers = b.Vector(1 + 2 * n);
  b.Patch(Builder::Field(model, 4), buffers);
  b.Patch(buffers + 4, b.Table({}, {}));
  for (size_t i = 0; i < n; ++i) {
    const size_t weights = b.Table({0}, {true});
    b.Patch(buffers + 8 + 8 * i, weights);
    b.Patch(Builder::Field(weights, 0), b.Floats(layers[i].weights));
    const size_t bias = b.Table({0}, {true});
    b.Patch(buffers + 12 + 8 * i, bias);
    b.Patch(Builder::Field(bias, 0), b.Floats(layers[i].bias));
  }
  return b.Take();
}

}  // namespace

bool WriteDenseModel(const std::vector<DenseLayer>& layers, const std::string& path) {
  const std::vector<uint8_t> bytes = DenseModelBytes(layers);
  if (bytes.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace orvan::zembra::tools
