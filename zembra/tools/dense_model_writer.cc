#include "dense_model_writer.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "flat_buffer_writer.h"

namespace orvan::zembra::tools {
namespace {

constexpr uint32_t kFullyConnected = 9;
constexpr uint32_t kLogistic = 14;
constexpr uint32_t kFullyConnectedOptions = 8;  // the options union's type
constexpr uint32_t kFusedRelu = 1;
constexpr uint32_t kFloat32 = 0;

// Brace lists over the shared C writer.
size_t Table(fb* b, std::initializer_list<uint32_t> values, std::initializer_list<int> present) {
  return fb_table(b, static_cast<int>(values.size()), values.begin(), present.begin());
}
size_t Vector(fb* b, std::initializer_list<uint32_t> values) {
  return fb_vector(b, static_cast<int>(values.size()), values.begin());
}
size_t Tensor(fb* b, std::initializer_list<uint32_t> shape, uint32_t buffer) {
  return fb_tensor(b, static_cast<int>(shape.size()), shape.begin(), kFloat32, buffer);
}
size_t Floats(fb* b, const std::vector<float>& values) {
  return fb_floats(b, static_cast<int>(values.size()), values.data());
}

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
  fb b{};
  const size_t root = fb_header(&b, "TFL3");
  // Model: version, operator_codes, subgraphs, description (absent), buffers.
  const size_t model = Table(&b, {3, 0, 0, 0, 0}, {1, 1, 1, 0, 1});
  fb_patch(&b, root, model);
  const size_t codes = fb_vector(&b, 2, nullptr);
  fb_patch(&b, fb_field(model, 1), codes);
  fb_patch(&b, codes + 4, fb_operator_code(&b, kFullyConnected));
  fb_patch(&b, codes + 8, fb_operator_code(&b, kLogistic));

  const size_t subgraphs = fb_vector(&b, 1, nullptr);
  fb_patch(&b, fb_field(model, 2), subgraphs);
  const size_t subgraph = Table(&b, {0, 0, 0, 0}, {1, 1, 1, 1});
  fb_patch(&b, subgraphs + 4, subgraph);

  // Tensors: 0 the features, then per layer its weights, bias and result,
  // last the logistic's output. Buffers: 0 empty, then per layer weights and
  // bias.
  const size_t n = layers.size();
  const size_t tensor_count = 1 + 3 * n + 1;
  const size_t tensors = fb_vector(&b, static_cast<int>(tensor_count), nullptr);
  fb_patch(&b, fb_field(subgraph, 0), tensors);
  fb_patch(&b, tensors + 4, Tensor(&b, {1, static_cast<uint32_t>(layers[0].inputs)}, 0));
  for (size_t i = 0; i < n; ++i) {
    const auto in = static_cast<uint32_t>(layers[i].inputs);
    const auto out = static_cast<uint32_t>(layers[i].outputs);
    const size_t first = 1 + 3 * i;
    fb_patch(&b, tensors + 4 + 4 * first, Tensor(&b, {out, in}, static_cast<uint32_t>(1 + 2 * i)));
    fb_patch(&b, tensors + 4 + 4 * (first + 1),
             Tensor(&b, {out}, static_cast<uint32_t>(2 + 2 * i)));
    fb_patch(&b, tensors + 4 + 4 * (first + 2), Tensor(&b, {1, out}, 0));
  }
  const auto last = static_cast<uint32_t>(tensor_count - 1);
  fb_patch(&b, tensors + 4 + 4 * last,
           Tensor(&b, {1, static_cast<uint32_t>(layers.back().outputs)}, 0));
  fb_patch(&b, fb_field(subgraph, 1), Vector(&b, {0}));
  fb_patch(&b, fb_field(subgraph, 2), Vector(&b, {last}));

  const size_t operators = fb_vector(&b, static_cast<int>(n + 1), nullptr);
  fb_patch(&b, fb_field(subgraph, 3), operators);
  for (size_t i = 0; i < n; ++i) {
    const int hidden = i + 1 < n ? 1 : 0;
    const size_t op = Table(&b, {0, 0, 0, kFullyConnectedOptions, 0}, {1, 1, 1, hidden, hidden});
    fb_patch(&b, operators + 4 + 4 * i, op);
    const auto first = static_cast<uint32_t>(1 + 3 * i);
    const uint32_t input = i == 0 ? 0 : first - 1;
    fb_patch(&b, fb_field(op, 1), Vector(&b, {input, first, first + 1}));
    fb_patch(&b, fb_field(op, 2), Vector(&b, {first + 2}));
    if (hidden) fb_patch(&b, fb_field(op, 4), Table(&b, {kFusedRelu}, {1}));
  }
  const size_t logistic = Table(&b, {1, 0, 0}, {1, 1, 1});
  fb_patch(&b, operators + 4 + 4 * n, logistic);
  fb_patch(&b, fb_field(logistic, 1), Vector(&b, {last - 1}));
  fb_patch(&b, fb_field(logistic, 2), Vector(&b, {last}));

  const size_t buffers = fb_vector(&b, static_cast<int>(1 + 2 * n), nullptr);
  fb_patch(&b, fb_field(model, 4), buffers);
  fb_patch(&b, buffers + 4, Table(&b, {}, {}));
  for (size_t i = 0; i < n; ++i) {
    const size_t weights = Table(&b, {0}, {1});
    fb_patch(&b, buffers + 8 + 8 * i, weights);
    fb_patch(&b, fb_field(weights, 0), Floats(&b, layers[i].weights));
    const size_t bias = Table(&b, {0}, {1});
    fb_patch(&b, buffers + 12 + 8 * i, bias);
    fb_patch(&b, fb_field(bias, 0), Floats(&b, layers[i].bias));
  }
  std::vector<uint8_t> bytes;
  if (!b.failed) bytes.assign(b.data, b.data + b.size);
  std::free(b.data);
  return bytes;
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
