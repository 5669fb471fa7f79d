// The model-file reader on bytes from outside: the synthetic model is
// accepted, and no truncation or damaged byte of it can crash the reader or
// read outside the buffer (run under the address sanitizer to see the
// latter); every variant is either accepted whole or refused.
#include "echo_model_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(EchoModelFileTest, MissingFileAndFolderAreUnreadable) {
  ModelFileError error;
  EXPECT_EQ(EchoModelFile::Load("/nonexistent/zembra/model.tflite", &error), nullptr);
  EXPECT_EQ(error, ModelFileError::kUnreadable);
  EXPECT_EQ(EchoModelFile::Load("/tmp", &error), nullptr);
  EXPECT_EQ(error, ModelFileError::kUnreadable);
}

}  // namespace
