// The model-file reader on bytes from outside: the synthetic model is
// accepted, and no truncation or damaged byte of it can crash the reader or
// read outside the buffer (run under the address sanitizer to see the
// latter); every variant is either accepted whole or refused.
#include "echo_model_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "synthetic_model.h"

namespace {

using orvan::zembra::EchoModelFile;
using orvan::zembra::ModelFileError;

std::vector<uint8_t> SyntheticBytes(synthetic_model_kind kind) {
  size_t size = 0;
  uint8_t* bytes = synthetic_model_bytes(kind, &size);
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

TEST(EchoModelFileTest, SyntheticModelIsReadWithItsShape) {
  ModelFileError error;
  auto model = EchoModelFile::FromBytes(SyntheticBytes(SYNTHETIC_MODEL_VALID), &error);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(error, ModelFileError::kNone);
  EXPECT_EQ(model->subgraph_count(), 1u);
  EXPECT_EQ(model->operator_code_count(), 1u);
}

TEST(EchoModelFileTest, BrokenVariantsAreRefusedAsMalformed) {
  for (int kind = 0; kind < SYNTHETIC_MODEL_KIND_COUNT; ++kind) {
    if (kind == SYNTHETIC_MODEL_VALID) continue;
    ModelFileError error;
    auto model = EchoModelFile::FromBytes(SyntheticBytes(static_cast<synthetic_model_kind>(kind)),
                                          &error);
    EXPECT_EQ(model, nullptr) << synthetic_model_name(static_cast<synthetic_model_kind>(kind));
    EXPECT_EQ(error, ModelFileError::kMalformed);
  }
}

TEST(EchoModelFileTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = SyntheticBytes(SYNTHETIC_MODEL_VALID);
  for (size_t n = 0; n < whole.size(); ++n) {
    ModelFileError error;
    // The synthetic model ends with data an offset points into, so every
    // shorter copy leaves some offset pointing past its end.
    EXPECT_EQ(EchoModelFile::FromBytes({whole.begin(), whole.begin() + n}, &error), nullptr) << n;
  }
}

TEST(EchoModelFileTest, DamagedBytesNeverCrashTheReader) {
  const std::vector<uint8_t> whole = SyntheticBytes(SYNTHETIC_MODEL_VALID);
  const uint8_t replacements[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  int refused = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (uint8_t r : replacements) {
      std::vector<uint8_t> damaged = whole;
      damaged[at] = r;
      ModelFileError error;
      if (!EchoModelFile::FromBytes(std::move(damaged), &error)) ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

// A flat buffer written front to back: every offset points forward, each
// table's vtable sits just before it, every field is four bytes.
class FlatFileWriter {
 public:
  FlatFileWriter() {
    U32(0);  // the root table's offset, linked later
    for (char c : {'T', 'F', 'L', '3'}) bytes_.push_back(static_cast<uint8_t>(c));
  }
  // A table with one slot per entry of `present`; returns its position.
  size_t Table(const std::vector<bool>& present) {
    const size_t vtable = bytes_.size();
    U16(static_cast<uint16_t>(4 + 2 * present.size()));
    U16(static_cast<uint16_t>(4 + 4 * present.size()));
    for (size_t i = 0; i < present.size(); ++i) U16(present[i] ? static_cast<uint16_t>(4 + 4 * i) : 0);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    const size_t table = bytes_.size();
    U32(static_cast<uint32_t>(table - vtable));
    for (size_t i = 0; i < present.size(); ++i) U32(0);
    return table;
  }
  static size_t Field(size_t table, int field) { return table + 4 + 4 * static_cast<size_t>(field); }
  // A vector of `count` four-byte elements; returns the position of its count.
  size_t Vector(uint32_t count) {
    const size_t at = bytes_.size();
    U32(count);
    for (uint32_t i = 0; i < count; ++i) U32(0);
    return at;
  }
  static size_t Element(size_t vector, size_t index) { return vector + 4 + 4 * index; }
  void Set(size_t at, uint32_t value) { std::memcpy(bytes_.data() + at, &value, 4); }
  void Link(size_t at, size_t target) { Set(at, static_cast<uint32_t>(target - at)); }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  void U32(uint32_t v) { for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
  void U16(uint16_t v) { for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
  std::vector<uint8_t> bytes_;
};

// A well-formed model whose subgraph list names one subgraph `listings`
// times; that subgraph's tensor list names one tensor `references` times,
// and the tensor has a shape of `dims` dimensions.
std::vector<uint8_t> SharingModel(uint32_t dims, uint32_t references, uint32_t listings) {
  FlatFileWriter w;
  const size_t root = w.Table({true, true, true, false, true});
  w.Link(0, root);
  w.Set(FlatFileWriter::Field(root, 0), 3);
  const size_t codes = w.Vector(1);
  w.Link(FlatFileWriter::Field(root, 1), codes);
  const size_t code = w.Table({true, false, false, true});
  w.Link(FlatFileWriter::Element(codes, 0), code);
  w.Set(FlatFileWriter::Field(code, 0), 9);
  w.Set(FlatFileWriter::Field(code, 3), 9);
  const size_t buffers = w.Vector(1);
  w.Link(FlatFileWriter::Field(root, 4), buffers);
  w.Link(FlatFileWriter::Element(buffers, 0), w.Table({false}));
  const size_t subgraphs = w.Vector(listings);
  w.Link(FlatFileWriter::Field(root, 2), subgraphs);
  const size_t subgraph = w.Table({true, true, true, true});
  for (uint32_t i = 0; i < listings; ++i) w.Link(FlatFileWriter::Element(subgraphs, i), subgraph);
  const size_t tensors = w.Vector(references);
  w.Link(FlatFileWriter::Field(subgraph, 0), tensors);
  const size_t tensor = w.Table({true, true, true});
  for (uint32_t i = 0; i < references; ++i) w.Link(FlatFileWriter::Element(tensors, i), tensor);
  const size_t shape = w.Vector(dims);
  w.Link(FlatFileWriter::Field(tensor, 0), shape);
  for (uint32_t d = 0; d < dims; ++d) w.Set(FlatFileWriter::Element(shape, d), 1);
  for (int field : {1, 2}) w.Link(FlatFileWriter::Field(subgraph, field), w.Vector(1));
  w.Link(FlatFileWriter::Field(subgraph, 3), w.Vector(0));
  return w.Take();
}

// Tables that share what they point to cost what the file's bytes allow and
// no more: a shape behind every tensor or one subgraph listed thousands of
// times is refused instead of copied or read over and over; a little
// sharing is still read.
TEST(EchoModelFileTest, SharedTablesCostNoMoreThanTheFileSize) {
  const struct {
    uint32_t dims, references, listings;
    bool accepted;
  } cases[] = {
      {4, 10, 1, true},
      {1, 1, 3, true},
      {5000, 5000, 1, false},   // 40 KB naming 25 million dimensions
      {20000, 60000, 1, false}, // 320 KB naming 1.2 billion
      {1, 4000, 20000, false},  // 96 KB: one subgraph of 4000 tensors read 20000 times
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = SharingModel(c.dims, c.references, c.listings);
    const size_t size = bytes.size();
    ModelFileError error;
    auto model = EchoModelFile::FromBytes(std::move(bytes), &error);
    EXPECT_EQ(model != nullptr, c.accepted) << c.dims << " dims, " << c.references << " references, " << size << " bytes";
    if (!model) {
      EXPECT_EQ(error, ModelFileError::kMalformed);
      continue;
    }
    EXPECT_EQ(model->subgraph_count(), c.listings);
    ASSERT_EQ(model->tensors().size(), c.references);
    size_t dimensions = 0;
    for (const auto& tensor : model->tensors()) dimensions += tensor.shape.size();
    EXPECT_EQ(dimensions, size_t{c.dims} * c.references);
    EXPECT_LE(dimensions, size);
  }
}

TEST(EchoModelFileTest, MissingFileAndFolderAreUnreadable) {
  ModelFileError error;
  EXPECT_EQ(EchoModelFile::Load("/nonexistent/zembra/model.tflite", &error), nullptr);
  EXPECT_EQ(error, ModelFileError::kUnreadable);
  EXPECT_EQ(EchoModelFile::Load("/tmp", &error), nullptr);
  EXPECT_EQ(error, ModelFileError::kUnreadable);
}

}  // namespace
