#include "echo_model_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "flat_reader.h"

namespace orvan::zembra {
namespace {

// Larger files are refused before they are read: the estimator's models are
// a few megabytes at most.
constexpr size_t kMaxModelBytes = 64u << 20;
constexpr char kFileIdentifier[4] = {'T', 'F', 'L', '3'};
// What checking a file may cost, in entries read (tensor, operator and
// subgraph references, shape dimensions, tensor indices), per byte of the
// file. Each entry a writer makes takes four bytes of its own, so a real
// file spends a quarter of this at most; a file whose tables share what they
// point to (one shape behind every tensor, one subgraph listed thousands of
// times) would otherwise cost memory and time far beyond its size.
constexpr size_t kEntriesPerFileByte = 1;
constexpr uint32_t kSchemaVersion = 3;

// Field numbers of the tables read here.
constexpr int kModelVersion = 0;
constexpr int kModelOperatorCodes = 1;
constexpr int kModelSubgraphs = 2;
constexpr int kModelDescription = 3;
constexpr int kModelBuffers = 4;
constexpr int kOperatorCodeDeprecatedBuiltin = 0;
constexpr int kOperatorCodeCustom = 1;
constexpr int kOperatorCodeBuiltin = 3;
constexpr int kSubgraphTensors = 0;
constexpr int kSubgraphInputs = 1;
constexpr int kSubgraphOutputs = 2;
constexpr int kSubgraphOperators = 3;
constexpr int kTensorShape = 0;
constexpr int kTensorType = 1;
constexpr int kTensorBuffer = 2;
constexpr int kOperatorOpcodeIndex = 0;
constexpr int kOperatorInputs = 1;
constexpr int kOperatorOutputs = 2;
constexpr int kOperatorOptionsType = 3;
constexpr int kOperatorOptions = 4;
constexpr int kBufferData = 0;
// Every options table that fuses an activation keeps it in its field 0.
constexpr int kOptionsFusedActivation = 0;

struct OperatorCode {
  int32_t builtin = 0;
  bool custom = false;
};

// The entries a file's check may still read; every read is paid for before
// anything is copied.
class EntryBudget {
 public:
  explicit EntryBudget(size_t entries) : left_(entries) {}
  bool Spend(size_t entries) {
    if (entries > left_) return false;
    left_ -= entries;
    return true;
  }

 private:
  size_t left_;
};

// The int vector `field` of `table`, every index below `limit` (-1 marks an
// omitted optional tensor and is allowed).
std::optional<std::vector<int32_t>> Indices(const FlatReader& r, size_t table, int field,
                                            uint32_t limit, EntryBudget* budget) {
  auto vec = r.VectorField(table, field, 4);
  if (!vec || !budget->Spend(vec->count)) return std::nullopt;
  std::vector<int32_t> out;
  out.reserve(vec->count);
  for (uint32_t i = 0; i < vec->count; ++i) {
    auto v = r.U32(vec->first + 4 * i);
    if (!v) return std::nullopt;
    int32_t index = static_cast<int32_t>(*v);
    if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= limit)) return std::nullopt;
    out.push_back(index);
  }
  return out;
}

// A tensor's constant bytes as an offset and length into the file.
struct DataSpan {
  size_t offset = 0;
  size_t size = 0;
};

std::optional<OperatorCode> ReadOperatorCode(const FlatReader& r, size_t code) {
  auto deprecated = r.U8Field(code, kOperatorCodeDeprecatedBuiltin, 0);
  auto builtin = r.U32Field(code, kOperatorCodeBuiltin, 0);
  auto custom_at = r.Field(code, kOperatorCodeCustom);
  if (!deprecated || !builtin || !custom_at) return std::nullopt;
  OperatorCode out;
  // Older writers fill only the one-byte field, newer ones both: the larger
  // of the two is the operator.
  out.builtin = std::max<int32_t>(static_cast<int8_t>(*deprecated), static_cast<int32_t>(*builtin));
  out.custom = *custom_at != 0;
  return out;
}

bool ReadSubgraph(const FlatReader& r, size_t subgraph, const std::vector<OperatorCode>& codes,
                  const std::vector<DataSpan>& buffers, EntryBudget* budget,
                  std::vector<ModelTensor>* tensors_out, std::vector<DataSpan>* tensor_data,
                  std::vector<ModelOperator>* ops_out, std::vector<int32_t>* inputs_out,
                  std::vector<int32_t>* outputs_out) {
  auto tensors = r.VectorField(subgraph, kSubgraphTensors, 4);
  if (!tensors || tensors->count == 0 || !budget->Spend(tensors->count)) return false;
  for (uint32_t i = 0; i < tensors->count; ++i) {
    auto tensor = r.Follow(tensors->first + 4 * i);
    if (!tensor || !r.Field(*tensor, kTensorShape)) return false;
    ModelTensor t;
    if (auto shape_at = r.Field(*tensor, kTensorShape); *shape_at != 0) {
      auto shape = r.VectorField(*tensor, kTensorShape, 4);
      if (!shape || !budget->Spend(shape->count)) return false;
      t.shape.reserve(shape->count);
      for (uint32_t d = 0; d < shape->count; ++d) {
        auto dim = r.U32(shape->first + 4 * d);
        if (!dim) return false;
        t.shape.push_back(static_cast<int32_t>(*dim));
      }
    }
    auto type = r.U8Field(*tensor, kTensorType, 0);
    auto buffer = r.U32Field(*tensor, kTensorBuffer, 0);
    if (!type || !buffer || *buffer >= buffers.size()) return false;
    t.type = *type;
    tensors_out->push_back(std::move(t));
    tensor_data->push_back(buffers[*buffer]);
  }
  auto inputs = Indices(r, subgraph, kSubgraphInputs, tensors->count, budget);
  auto outputs = Indices(r, subgraph, kSubgraphOutputs, tensors->count, budget);
  if (!inputs || !outputs) return false;
  *inputs_out = std::move(*inputs);
  *outputs_out = std::move(*outputs);

  auto ops = r.VectorField(subgraph, kSubgraphOperators, 4);
  if (!ops || !budget->Spend(ops->count)) return false;
  for (uint32_t i = 0; i < ops->count; ++i) {
    auto op = r.Follow(ops->first + 4 * i);
    if (!op) return false;
    auto opcode = r.U32Field(*op, kOperatorOpcodeIndex, 0);
    if (!opcode || *opcode >= codes.size()) return false;
    auto op_inputs = Indices(r, *op, kOperatorInputs, tensors->count, budget);
    auto op_outputs = Indices(r, *op, kOperatorOutputs, tensors->count, budget);
    auto options_type = r.U8Field(*op, kOperatorOptionsType, 0);
    auto options_at = r.Field(*op, kOperatorOptions);
    if (!op_inputs || !op_outputs || !options_type || !options_at) return false;
    ModelOperator m;
    m.builtin_code = codes[*opcode].builtin;
    m.custom = codes[*opcode].custom;
    m.options_type = *options_type;
    m.inputs = std::move(*op_inputs);
    m.outputs = std::move(*op_outputs);
    if (*options_at != 0) {
      auto options = r.Follow(*options_at);
      if (!options) return false;
      auto fused = r.U8Field(*options, kOptionsFusedActivation, 0);
      if (!fused) return false;
      m.fused_activation = *fused;
    }
    ops_out->push_back(std::move(m));
  }
  return true;
}

}  // namespace

std::unique_ptr<EchoModelFile> EchoModelFile::FromBytes(std::vector<uint8_t> bytes,
                                                        ModelFileError* error) {
  *error = ModelFileError::kMalformed;
  if (bytes.size() > kMaxModelBytes) {
    *error = ModelFileError::kTooLarge;
    return nullptr;
  }
  if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, kFileIdentifier, 4) != 0) return nullptr;
  FlatReader r(bytes);
  EntryBudget budget(bytes.size() * kEntriesPerFileByte);
  auto root = r.Follow(0);
  if (!root) return nullptr;

  auto version_at = r.Field(*root, kModelVersion);
  if (!version_at || *version_at == 0) return nullptr;
  auto version = r.U32(*version_at);
  if (!version || *version != kSchemaVersion) return nullptr;

  auto codes_vec = r.VectorField(*root, kModelOperatorCodes, 4);
  if (!codes_vec || codes_vec->count == 0 || !budget.Spend(codes_vec->count)) return nullptr;
  std::vector<OperatorCode> codes;
  for (uint32_t i = 0; i < codes_vec->count; ++i) {
    auto code = r.Follow(codes_vec->first + 4 * i);
    if (!code || !r.Field(*code, 0)) return nullptr;
    auto read = ReadOperatorCode(r, *code);
    if (!read) return nullptr;
    codes.push_back(*read);
  }
  auto description_at = r.Field(*root, kModelDescription);
  if (!description_at) return nullptr;
  if (*description_at != 0) {
    auto text = r.Follow(*description_at);
    auto length = text ? r.U32(*text) : std::nullopt;
    if (!length || *length > r.size() - *text - 4) return nullptr;
  }
  auto buffers_vec = r.VectorField(*root, kModelBuffers, 4);
  if (!buffers_vec || buffers_vec->count == 0 || !budget.Spend(buffers_vec->count)) return nullptr;
  std::vector<DataSpan> buffers;
  for (uint32_t i = 0; i < buffers_vec->count; ++i) {
    auto buffer = r.Follow(buffers_vec->first + 4 * i);
    if (!buffer || !r.Field(*buffer, kBufferData)) return nullptr;
    DataSpan span;
    if (*r.Field(*buffer, kBufferData) != 0) {
      auto data = r.VectorField(*buffer, kBufferData, 1);
      if (!data) return nullptr;
      span = DataSpan{data->first, data->count};
    }
    buffers.push_back(span);
  }

  auto subgraphs = r.VectorField(*root, kModelSubgraphs, 4);
  if (!subgraphs || subgraphs->count == 0 || !budget.Spend(subgraphs->count)) return nullptr;
  std::unique_ptr<EchoModelFile> model(new EchoModelFile());
  std::vector<DataSpan> tensor_data;
  for (uint32_t i = 0; i < subgraphs->count; ++i) {
    auto subgraph = r.Follow(subgraphs->first + 4 * i);
    if (!subgraph) return nullptr;
    // Every subgraph is checked; the first is the one that runs.
    std::vector<ModelTensor> tensors;
    std::vector<DataSpan> data;
    std::vector<ModelOperator> ops;
    std::vector<int32_t> inputs, outputs;
    if (!ReadSubgraph(r, *subgraph, codes, buffers, &budget, &tensors, &data, &ops, &inputs, &outputs)) {
      return nullptr;
    }
    if (i == 0) {
      model->tensors_ = std::move(tensors);
      model->operators_ = std::move(ops);
      model->inputs_ = std::move(inputs);
      model->outputs_ = std::move(outputs);
      tensor_data = std::move(data);
    }
  }

  model->subgraph_count_ = subgraphs->count;
  model->operator_code_count_ = codes_vec->count;
  model->bytes_ = std::move(bytes);
  // The bytes have their final home now: point the tensors into them.
  for (size_t t = 0; t < model->tensors_.size(); ++t) {
    if (tensor_data[t].size == 0) continue;
    model->tensors_[t].data = model->bytes_.data() + tensor_data[t].offset;
    model->tensors_[t].data_size = tensor_data[t].size;
  }
  *error = ModelFileError::kNone;
  return model;
}

std::unique_ptr<EchoModelFile> EchoModelFile::Load(const std::string& path,
                                                   ModelFileError* error) {
  *error = ModelFileError::kUnreadable;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxModelBytes) {
    std::fclose(file);
    *error = ModelFileError::kTooLarge;
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
  bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error || got != bytes.size()) return nullptr;
  return FromBytes(std::move(bytes), error);
}

}  // namespace orvan::zembra
