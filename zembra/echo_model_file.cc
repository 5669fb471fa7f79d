#include "echo_model_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace orvan::zembra {
namespace {

// Larger files are refused before they are read: the estimator's models are
// a few megabytes at most.
constexpr size_t kMaxModelBytes = 64u << 20;
constexpr char kFileIdentifier[4] = {'T', 'F', 'L', '3'};
constexpr uint32_t kSchemaVersion = 3;

// Field numbers of the tables read here.
constexpr int kModelVersion = 0;
constexpr int kModelOperatorCodes = 1;
constexpr int kModelSubgraphs = 2;
constexpr int kModelDescription = 3;
constexpr int kModelBuffers = 4;
constexpr int kSubgraphTensors = 0;
constexpr int kSubgraphInputs = 1;
constexpr int kSubgraphOutputs = 2;
constexpr int kSubgraphOperators = 3;
constexpr int kOperatorOpcodeIndex = 0;
constexpr int kOperatorInputs = 1;
constexpr int kOperatorOutputs = 2;

// Bounds-checked little-endian reads over the flat buffer; every offset that
// leaves the buffer makes the file malformed.
class FlatReader {
 public:
  explicit FlatReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  std::optional<uint32_t> U32(size_t at) const {
    if (at % 4 != 0 || at + 4 > bytes_.size() || at + 4 < at) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  std::optional<uint16_t> U16(size_t at) const {
    if (at % 2 != 0 || at + 2 > bytes_.size()) return std::nullopt;
    uint16_t v;
    std::memcpy(&v, bytes_.data() + at, 2);
    return v;
  }
  // Follows the unsigned offset stored at `at`.
  std::optional<size_t> Follow(size_t at) const {
    auto off = U32(at);
    if (!off || *off == 0) return std::nullopt;
    size_t target = at + *off;
    if (target >= bytes_.size()) return std::nullopt;
    return target;
  }

  // A table at `table`: checks its vtable and returns the position of field
  // `field`, 0 when absent, nullopt when the table is malformed.
  std::optional<size_t> Field(size_t table, int field) const {
    auto soff = U32(table);
    if (!soff) return std::nullopt;
    int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(*soff);
    if (vtable < 0 || static_cast<size_t>(vtable) >= bytes_.size()) return std::nullopt;
    auto vsize = U16(static_cast<size_t>(vtable));
    auto tsize = U16(static_cast<size_t>(vtable) + 2);
    if (!vsize || !tsize || *vsize < 4 || *vsize % 2 != 0 ||
        static_cast<size_t>(vtable) + *vsize > bytes_.size() || *tsize < 4 ||
        table + *tsize > bytes_.size()) {
      return std::nullopt;
    }
    size_t slot = 4 + 2 * static_cast<size_t>(field);
    if (slot + 2 > *vsize) return 0;
    auto off = U16(static_cast<size_t>(vtable) + slot);
    if (!off) return std::nullopt;
    if (*off == 0) return 0;
    if (*off >= *tsize) return std::nullopt;
    return table + *off;
  }

  // The vector referenced by field `field` of `table`: its element count and
  // first element. Absent fields give nullopt too when `required`.
  struct Vector {
    size_t first = 0;
    uint32_t count = 0;
  };
  std::optional<Vector> VectorField(size_t table, int field, size_t element_size) const {
    auto at = Field(table, field);
    if (!at || *at == 0) return std::nullopt;
    auto start = Follow(*at);
    if (!start) return std::nullopt;
    auto count = U32(*start);
    if (!count) return std::nullopt;
    size_t first = *start + 4;
    if (*count > (bytes_.size() - first) / element_size) return std::nullopt;
    return Vector{first, *count};
  }

  size_t size() const { return bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
};

// Every index in the int vector `field` of `table` is below `limit`
// (-1 marks an optional tensor and is allowed).
bool IndicesBelow(const FlatReader& r, size_t table, int field, uint32_t limit) {
  auto vec = r.VectorField(table, field, 4);
  if (!vec) return false;
  for (uint32_t i = 0; i < vec->count; ++i) {
    auto v = r.U32(vec->first + 4 * i);
    if (!v) return false;
    int32_t index = static_cast<int32_t>(*v);
    if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= limit)) return false;
  }
  return true;
}

bool SubgraphIsSound(const FlatReader& r, size_t subgraph, uint32_t operator_codes) {
  auto tensors = r.VectorField(subgraph, kSubgraphTensors, 4);
  if (!tensors || tensors->count == 0) return false;
  for (uint32_t i = 0; i < tensors->count; ++i) {
    auto tensor = r.Follow(tensors->first + 4 * i);
    if (!tensor || !r.Field(*tensor, 0)) return false;
  }
  if (!IndicesBelow(r, subgraph, kSubgraphInputs, tensors->count) ||
      !IndicesBelow(r, subgraph, kSubgraphOutputs, tensors->count)) {
    return false;
  }
  auto ops = r.VectorField(subgraph, kSubgraphOperators, 4);
  if (!ops) return false;
  for (uint32_t i = 0; i < ops->count; ++i) {
    auto op = r.Follow(ops->first + 4 * i);
    if (!op) return false;
    auto opcode_at = r.Field(*op, kOperatorOpcodeIndex);
    if (!opcode_at) return false;
    uint32_t opcode = 0;  // an absent field holds its default, 0
    if (*opcode_at != 0) {
      // Flat-buffer builders align scalars to their size.
      auto v = r.U32(*opcode_at);
      if (!v) return false;
      opcode = *v;
    }
    if (opcode >= operator_codes) return false;
    if (!IndicesBelow(r, *op, kOperatorInputs, tensors->count) ||
        !IndicesBelow(r, *op, kOperatorOutputs, tensors->count)) {
      return false;
    }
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
  auto root = r.Follow(0);
  if (!root) return nullptr;

  auto version_at = r.Field(*root, kModelVersion);
  if (!version_at || *version_at == 0) return nullptr;
  auto version = r.U32(*version_at);
  if (!version || *version != kSchemaVersion) return nullptr;

  auto codes = r.VectorField(*root, kModelOperatorCodes, 4);
  if (!codes || codes->count == 0) return nullptr;
  for (uint32_t i = 0; i < codes->count; ++i) {
    auto code = r.Follow(codes->first + 4 * i);
    if (!code || !r.Field(*code, 0)) return nullptr;
  }
  auto subgraphs = r.VectorField(*root, kModelSubgraphs, 4);
  if (!subgraphs || subgraphs->count == 0) return nullptr;
  for (uint32_t i = 0; i < subgraphs->count; ++i) {
    auto subgraph = r.Follow(subgraphs->first + 4 * i);
    if (!subgraph || !SubgraphIsSound(r, *subgraph, codes->count)) return nullptr;
  }
  auto description_at = r.Field(*root, kModelDescription);
  if (!description_at) return nullptr;
  if (*description_at != 0) {
    auto text = r.Follow(*description_at);
    auto length = text ? r.U32(*text) : std::nullopt;
    if (!length || *length > r.size() - *text - 4) return nullptr;
  }
  auto buffers = r.VectorField(*root, kModelBuffers, 4);
  if (!buffers || buffers->count == 0) return nullptr;
  for (uint32_t i = 0; i < buffers->count; ++i) {
    auto buffer = r.Follow(buffers->first + 4 * i);
    if (!buffer || !r.Field(*buffer, 0)) return nullptr;
  }

  std::unique_ptr<EchoModelFile> model(new EchoModelFile());
  model->subgraph_count_ = subgraphs->count;
  model->operator_code_count_ = codes->count;
  model->bytes_ = std::move(bytes);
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
