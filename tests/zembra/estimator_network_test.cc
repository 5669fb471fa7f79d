// The estimator's network interpreter on synthetic models: what it runs
// gives the values the model's arithmetic says, what it cannot run is
// refused with the reason, and no damaged file gets past the reader and the
// interpreter together into a crash.
#include "estimator_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "echo_model_file.h"
#include "synthetic_model.h"

namespace {

using orvan::zembra::EchoModelFile;
using orvan::zembra::EstimatorError;
using orvan::zembra::EstimatorNetwork;
using orvan::zembra::kEstimatorBins;
using orvan::zembra::kEstimatorFeatures;
using orvan::zembra::ModelFileError;

std::vector<uint8_t> Take(uint8_t* bytes, size_t size) {
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

std::vector<uint8_t> EstimatorBytes(const synthetic_estimator& e) {
  size_t size = 0;
  uint8_t* bytes = synthetic_estimator_bytes(&e, &size);
  EXPECT_NE(bytes, nullptr);
  return bytes ? Take(bytes, size) : std::vector<uint8_t>();
}

// The network of bytes that the reader accepts, with its error.
std::unique_ptr<EstimatorNetwork> NetworkOf(std::vector<uint8_t> bytes, EstimatorError* error) {
  ModelFileError file_error;
  auto model = EchoModelFile::FromBytes(std::move(bytes), &file_error);
  EXPECT_NE(model, nullptr) << "the file itself is well formed";
  if (!model) return nullptr;
  return EstimatorNetwork::Create(*model, error);
}

float Logistic(float v) { return 1.f / (1.f + std::exp(-v)); }

struct RunCase {
  const char* name;
  float bias;
  float diagonal;
  int fused_activation;  // of the fully-connected operator
  int second_operator;
  int omit_bias;
  float (*expected)(float feature, float bias);
};

TEST(EstimatorNetworkTest, RunsTheArithmeticItsModelDescribes) {
  const RunCase cases[] = {
      {"logistic of the bias", 2.5f, 0.f, 0, 14, 0,
       [](float, float b) { return Logistic(b); }},
      {"logistic of feature plus bias", -1.f, 0.5f, 0, 14, 0,
       [](float x, float b) { return Logistic(0.5f * x + b); }},
      {"fused relu then tanh", -3.f, 1.f, 1, 28, 0,
       [](float x, float b) { return std::tanh(std::max(x + b, 0.f)); }},
      {"fused tanh then relu6", 0.f, 2.f, 4, 21, 0,
       [](float x, float) { return std::clamp(std::tanh(2.f * x), 0.f, 6.f); }},
      {"fused relu-1-1 then relu", 0.f, 1.f, 2, 19, 0,
       [](float x, float) { return std::max(std::clamp(x, -1.f, 1.f), 0.f); }},
      {"bias left out", 7.f, 1.f, 0, 22, 1, [](float x, float) { return x; }},
  };
  std::vector<float> features(kEstimatorFeatures);
  for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 13) - 6.f;

  for (const RunCase& c : cases) {
    synthetic_estimator e;
    synthetic_estimator_defaults(&e, c.bias);
    e.diagonal = c.diagonal;
    e.fused_activation = c.fused_activation;
    e.second_operator = c.second_operator;
    e.omit_bias = c.omit_bias;
    EstimatorError error;
    auto net = NetworkOf(EstimatorBytes(e), &error);
    ASSERT_NE(net, nullptr) << c.name << ": " << orvan::zembra::EstimatorErrorName(error);
    EXPECT_EQ(error, EstimatorError::kNone);
    std::vector<float> bins(kEstimatorBins, -100.f);
    net->Run(features.data(), bins.data());
    for (size_t u = 0; u < kEstimatorBins; ++u) {
      EXPECT_NEAR(bins[u], c.expected(features[u], c.bias), 1e-5f) << c.name << " bin " << u;
    }
  }
}

// The benchmark's hand-set model: bin u compares the linear echo's bin u
// with the linear-filter output's bin u.
TEST(EstimatorNetworkTest, EchoAgainstOutputWeighsTheFourthSpectrumAgainstTheThird) {
  synthetic_estimator e;
  synthetic_estimator_defaults(&e, 1.f);
  e.echo_against_output = 3.f;
  EstimatorError error;
  auto net = NetworkOf(EstimatorBytes(e), &error);
  ASSERT_NE(net, nullptr) << orvan::zembra::EstimatorErrorName(error);
  std::vector<float> features(kEstimatorFeatures);
  for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 7) * 0.5f;
  std::vector<float> bins(kEstimatorBins, -100.f);
  net->Run(features.data(), bins.data());
  for (size_t u = 0; u < kEstimatorBins; ++u) {
    const float echo = features[3 * kEstimatorBins + u], output = features[2 * kEstimatorBins + u];
    EXPECT_NEAR(bins[u], Logistic(3.f * (echo - output) + 1.f), 1e-5f) << "bin " << u;
  }
}

struct RefusedCase {
  const char* name;
  void (*spoil)(synthetic_estimator* e);
  EstimatorError error;
};

TEST(EstimatorNetworkTest, ModelsItCannotRunAreRefusedWithTheReason) {
  const RefusedCase cases[] = {
      {"64 features", [](synthetic_estimator* e) { e->features = 64; },
       EstimatorError::kFeatureCount},
      {"64 bins", [](synthetic_estimator* e) { e->bins = 64; }, EstimatorError::kBinCount},
      {"convolution", [](synthetic_estimator* e) { e->first_operator = 3; },
       EstimatorError::kUnsupportedOperator},
      {"softmax", [](synthetic_estimator* e) { e->second_operator = 25; },
       EstimatorError::kUnsupportedOperator},
      {"unknown fused activation", [](synthetic_estimator* e) { e->fused_activation = 5; },
       EstimatorError::kUnsupportedOperator},
      {"int8 features", [](synthetic_estimator* e) { e->input_type = 9; },
       EstimatorError::kTensorType},
      {"one weight short", [](synthetic_estimator* e) { e->weights_missing = 1; },
       EstimatorError::kConstantData},
      {"no weights at all",
       [](synthetic_estimator* e) { e->weights_missing = e->bins * e->features; },
       EstimatorError::kConstantData},
      {"reads its own output", [](synthetic_estimator* e) { e->reads_before_written = 1; },
       EstimatorError::kOrder},
      {"zero features", [](synthetic_estimator* e) { e->features = 0; },
       EstimatorError::kTensorShape},
  };
  for (const RefusedCase& c : cases) {
    synthetic_estimator e;
    synthetic_estimator_defaults(&e, 0.f);
    c.spoil(&e);
    EstimatorError error = EstimatorError::kNone;
    EXPECT_EQ(NetworkOf(EstimatorBytes(e), &error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name << ": got "
                              << orvan::zembra::EstimatorErrorName(error);
  }

  // The structural model: a well-formed file, but 64 features in and an
  // operator without weights.
  size_t size = 0;
  uint8_t* bytes = synthetic_model_bytes(SYNTHETIC_MODEL_VALID, &size);
  EstimatorError error = EstimatorError::kNone;
  EXPECT_EQ(NetworkOf(Take(bytes, size), &error), nullptr);
  EXPECT_EQ(error, EstimatorError::kFeatureCount);
}

// Networks a few kilobytes describe, larger than any per-block estimator:
// each would be runnable by the shape rules alone, and each is refused
// before its storage is taken.
std::vector<uint8_t> GraphBytes(const std::vector<synthetic_graph_tensor>& tensors,
                                const std::vector<synthetic_graph_op>& ops, int32_t output) {
  synthetic_graph g{static_cast<int>(tensors.size()), tensors.data(), static_cast<int>(ops.size()),
                    ops.data(), 0, output};
  size_t size = 0;
  uint8_t* bytes = synthetic_graph_bytes(&g, &size);
  EXPECT_NE(bytes, nullptr);
  return bytes ? Take(bytes, size) : std::vector<uint8_t>();
}

constexpr uint32_t kFeatures = static_cast<uint32_t>(kEstimatorFeatures);
constexpr uint32_t kBins = static_cast<uint32_t>(kEstimatorBins);

// Tensors 0 features and 1 the bins, with the operators that make the bins
// (features reshaped to 65 rows of 4, one weight per column) after `middle`
// and the tensors they add.
std::vector<uint8_t> EstimatorAround(std::vector<synthetic_graph_tensor> tensors,
                                     std::vector<synthetic_graph_op> middle,
                                     const std::vector<float>& column_weights) {
  const int32_t rows = static_cast<int32_t>(tensors.size());
  tensors.push_back({2, {kBins, 4}, nullptr, 0});
  tensors.push_back({2, {1, 4}, column_weights.data(), column_weights.size()});
  middle.push_back({22, 1, {0}, rows});
  middle.push_back({9, 2, {rows, rows + 1}, 1});
  return GraphBytes(tensors, middle, 1);
}

TEST(EstimatorNetworkTest, SmallFilesDescribingHugeNetworksAreRefused) {
  const std::vector<float> columns(4, 0.25f);
  std::vector<float> fan(1024, 1.f), square(32 * 32, 0.01f);
  struct Case {
    const char* name;
    std::vector<synthetic_graph_tensor> tensors;
    std::vector<synthetic_graph_op> ops;
    EstimatorError error;
  };
  std::vector<Case> cases;
  {
    // One weight per row fans the 260 features out to 266,240 values, which
    // 24 tanh steps then copy: 27 MB and 6.4 million steps a block.
    Case c{"fan-out then a tanh chain", {}, {}, EstimatorError::kNetworkSize};
    c.tensors = {{2, {1, kFeatures}, nullptr, 0}, {2, {1, kBins}, nullptr, 0},
                 {2, {kFeatures, 1}, nullptr, 0}, {2, {1024, 1}, fan.data(), fan.size()}};
    c.ops.push_back({22, 1, {0}, 2});
    for (int32_t i = 0; i < 25; ++i) {
      c.tensors.push_back({2, {kFeatures, 1024}, nullptr, 0});
      const int32_t out = static_cast<int32_t>(c.tensors.size()) - 1;
      c.ops.push_back(i == 0 ? synthetic_graph_op{9, 2, {2, 3}, out} : synthetic_graph_op{28, 1, {out - 1}, out});
    }
    cases.push_back(c);
  }
  {
    // One 32 x 32 matrix (4 KB) named by 60 operators, each over 32 rows:
    // 2 million multiply-adds a block.
    Case c{"one matrix named by many operators", {}, {}, EstimatorError::kWork};
    c.tensors = {{2, {1, kFeatures}, nullptr, 0}, {2, {1, kBins}, nullptr, 0},
                 {2, {32, 32}, square.data(), square.size()}};
    for (int32_t i = 0; i < 60; ++i) {
      c.tensors.push_back({2, {32, 32}, nullptr, 0});
      const int32_t out = static_cast<int32_t>(c.tensors.size()) - 1;
      c.ops.push_back(i == 0 ? synthetic_graph_op{9, 2, {2, 2}, out} : synthetic_graph_op{9, 2, {out - 1, 2}, out});
    }
    cases.push_back(c);
  }
  {
    // 20 tensors naming one 4 KB buffer, each to be copied on its own.
    Case c{"one buffer named by many tensors", {}, {}, EstimatorError::kNetworkSize};
    c.tensors = {{2, {1, kFeatures}, nullptr, 0}, {2, {1, kBins}, nullptr, 0}};
    for (int32_t i = 0; i < 20; ++i) {
      c.tensors.push_back({2, {32, 32}, fan.data(), fan.size()});
      c.tensors.push_back({1, {1024}, nullptr, 0});
      const int32_t out = static_cast<int32_t>(c.tensors.size()) - 1;
      c.ops.push_back({22, 1, {out - 1}, out});
    }
    cases.push_back(c);
  }
  for (Case& c : cases) {
    const std::vector<uint8_t> bytes = EstimatorAround(c.tensors, c.ops, columns);
    EXPECT_LT(bytes.size(), 24u * 1024) << c.name;
    EstimatorError error = EstimatorError::kNone;
    EXPECT_EQ(NetworkOf(bytes, &error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name << ": got " << orvan::zembra::EstimatorErrorName(error);
  }

  // The same shapes at the shipped model's size run.
  synthetic_estimator e;
  synthetic_estimator_defaults(&e, 0.f);
  EstimatorError error = EstimatorError::kNone;
  EXPECT_NE(NetworkOf(EstimatorBytes(e), &error), nullptr) << orvan::zembra::EstimatorErrorName(error);
}

// Cut anywhere, the file is refused by the reader or by the interpreter;
// damaged anywhere outside its weights, it either runs or is refused, and a
// run stays inside the network's storage (the address sanitizer sees that).
TEST(EstimatorNetworkTest, TruncatedOrDamagedModelsNeverRunPastTheirData) {
  synthetic_estimator e;
  synthetic_estimator_defaults(&e, 1.f);
  const std::vector<uint8_t> whole = EstimatorBytes(e);
  ASSERT_FALSE(whole.empty());
  std::vector<float> features(kEstimatorFeatures, 1.f), bins(kEstimatorBins);

  auto runs = [&](std::vector<uint8_t> bytes) {
    ModelFileError file_error;
    auto model = EchoModelFile::FromBytes(std::move(bytes), &file_error);
    if (!model) return false;
    EstimatorError error;
    auto net = EstimatorNetwork::Create(*model, &error);
    if (!net) return false;
    net->Run(features.data(), bins.data());
    return true;
  };

  // The weights fill the middle of the file: cut at every byte of its
  // tables and at a stride through the weights.
  for (size_t n = 0; n < whole.size(); n += (n > 2048 && n + 2048 < whole.size()) ? 61 : 1) {
    EXPECT_FALSE(runs({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)})) << n;
  }
  ASSERT_TRUE(runs(whole));

  const uint8_t replacements[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  int refused = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    // Skip the weights themselves: any float there is a valid weight.
    if (at > 2048 && at + 2048 < whole.size()) at = whole.size() - 2048;
    for (uint8_t r : replacements) {
      std::vector<uint8_t> damaged = whole;
      damaged[at] = r;
      if (!runs(std::move(damaged))) ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
