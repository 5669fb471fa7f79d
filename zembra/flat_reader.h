// Bounds-checked little-endian reads over a flat buffer held in memory: every
// offset that would leave the buffer gives nullopt instead of a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace orvan::zembra {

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
  std::optional<uint8_t> U8(size_t at) const {
    if (at >= bytes_.size()) return std::nullopt;
    return bytes_[at];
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

  // Scalar field `field` of `table`, or `fallback` when absent; nullopt when
  // the table is malformed. Builders align scalars to their size.
  std::optional<uint32_t> U32Field(size_t table, int field, uint32_t fallback) const {
    auto at = Field(table, field);
    if (!at) return std::nullopt;
    if (*at == 0) return fallback;
    return U32(*at);
  }
  std::optional<uint8_t> U8Field(size_t table, int field, uint8_t fallback) const {
    auto at = Field(table, field);
    if (!at) return std::nullopt;
    if (*at == 0) return fallback;
    return U8(*at);
  }

  // The vector referenced by field `field` of `table`: its element count and
  // first element; nullopt when absent or malformed.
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

}  // namespace orvan::zembra
