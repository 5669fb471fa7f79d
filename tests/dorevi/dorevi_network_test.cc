// The two network interpreters and the neural residual-echo stage, on
// synthetic blobs of the exact formats: layer tables that fill the blobs,
// single operations on hand-worked examples, whole networks whose weights
// make the answer computable by hand, blob refusals, state and reset rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "dorevi/ains_audio.h"
#include "dorevi/ains_statistics.h"
#include "dorevi/noise_statistics.h"
#include "dorevi/ains_engine.h"
#include "dorevi/model_blob.h"
#include "dorevi/neural_echo_stage.h"
#include "dorevi/nn_ops.h"
#include "dorevi/ynet_engine.h"
#include "network_blobs.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

using testing::AinsBlob;
using testing::FloatToHalf;
using testing::YnetBlob;

std::shared_ptr<const std::vector<char>> Shared(const std::vector<char>& bytes) {
  return std::make_shared<const std::vector<char>>(bytes);
}

float Half(float v) { return nn::HalfToFloat(FloatToHalf(v)); }

TEST(NetworkLayoutTest, LayerTablesFillTheBlobsExactly) {
  const auto& ynet = YnetLayerTable();
  // Residual-echo weights: table order, each tensor on a 4-byte boundary.
  EXPECT_EQ(ynet.front().offset, kYnetFirstTensorOffset);
  for (size_t i = 1; i < ynet.size(); ++i) {
    EXPECT_EQ(ynet[i].offset, (ynet[i - 1].offset + ynet[i - 1].bytes() + 3) / 4 * 4) << ynet[i].name;
  }
  EXPECT_EQ(ynet.back().offset + ynet.back().bytes(), kResidualNetworkBytes);
  EXPECT_EQ(ynet[40].offset % 4, 0u);

  // Noise model: the listed offsets, each the previous end on an 8-byte boundary.
  const auto& ains = AinsLayerTable();
  size_t end = 4368;
  for (const AinsLayer& layer : ains) {
    if (layer.offset == 0) continue;  // supplied by the library
    EXPECT_EQ(layer.offset, (end + 7) / 8 * 8) << layer.name;
    end = layer.offset + layer.bytes();
  }
  EXPECT_EQ(end, kNoiseModelBytes);
}

TEST(NetworkLayoutTest, HalfFloatsConvertWithEveryClass) {
  struct Case {
    uint16_t half;
    float expected;
  };
  const std::vector<Case> cases = {{0x3c00, 1.0f},  {0xc000, -2.0f},       {0x3555, 0.333251953125f},
                                   {0x0001, 5.960464477539063e-08f},       {0x03ff, 6.097555160522461e-05f},
                                   {0x7bff, 65504.0f}, {0x8000, -0.0f},     {0x7c00, INFINITY},
                                   {0xfc00, -INFINITY}};
  for (const Case& c : cases) {
    const float got = nn::HalfToFloat(c.half);
    EXPECT_EQ(got, c.expected) << std::hex << c.half;
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << std::hex << c.half;
  }
  EXPECT_TRUE(std::isnan(nn::HalfToFloat(0x7e00)));
}

nn::Tensor Make(std::array<int, 4> dims, std::vector<float> values) {
  nn::Tensor t;
  t.shape(dims[0], dims[1], dims[2], dims[3]);
  t.data = std::move(values);
  return t;
}

// Small cases worked out on paper.
TEST(NetworkOperationsTest, EachOperationMatchesAWorkedExample) {
  nn::Tensor out;
  {
    ASSERT_TRUE(nn::Transpose(Make({1, 2, 3, 1}, {0, 1, 2, 3, 4, 5}), &out));
    EXPECT_EQ(out.dims, (std::array<int, 4>{1, 3, 1, 2}));
    EXPECT_EQ(out.data, (std::vector<float>{0, 3, 1, 4, 2, 5}));
  }
  const std::vector<float> w = {1, 10, 100};
  const float bias = 0.5f;
  {
    nn::Window win;
    win.kh = 3;
    win.dilation_h = 2;
    win.pad_top = win.pad_bottom = 2;
    ASSERT_TRUE(nn::ConvolveDepthwise(Make({1, 5, 1, 1}, {1, 2, 3, 4, 5}), w.data(), &bias, win, &out));
    EXPECT_EQ(out.data, (std::vector<float>{310.5f, 420.5f, 531.5f, 42.5f, 53.5f}));
  }
  {
    nn::Window win;
    win.kh = 3;
    win.stride_h = 2;
    win.pad_top = win.pad_bottom = 1;
    ASSERT_TRUE(nn::ConvolveDepthwiseTransposed(Make({1, 3, 1, 1}, {1, 2, 3}), w.data(), nullptr, win, &out));
    EXPECT_EQ(out.data, (std::vector<float>{10, 102, 20, 203, 30}));
  }
  {
    nn::Window win;
    win.kh = 3;
    win.stride_h = 2;
    win.pad_top = win.pad_bottom = 1;
    ASSERT_TRUE(nn::MaxPool(Make({1, 5, 1, 1}, {1, NAN, 7, 2, 5}), win, &out));
    EXPECT_EQ(out.data, (std::vector<float>{1, 7, 5}));
  }
  {
    const std::vector<float> weights = {1, 2, 10, 20};
    const std::vector<float> biases = {0.5f, -1};
    ASSERT_TRUE(nn::Convolve(Make({1, 1, 1, 2}, {3, 5}), weights.data(), biases.data(), 2, nn::Window{}, &out));
    EXPECT_EQ(out.data, (std::vector<float>{13.5f, 129}));
  }
  {
    nn::Window rows;
    rows.kh = 3;
    rows.pad_top = rows.pad_bottom = 1;
    const std::vector<float> weights = {1, 2, 3, 10, 20, 30};  // [out 0][channel][row]
    ASSERT_TRUE(nn::Convolve(Make({1, 2, 1, 2}, {1, 2, 3, 4}), weights.data(), nullptr, 1, rows, &out));
    EXPECT_EQ(out.data, (std::vector<float>{171, 107}));
  }
  {
    const std::vector<float> m = {1, 2, 3, 4};
    ASSERT_TRUE(nn::MatrixOverPositions(Make({1, 1, 2, 1}, {2, 3}), m.data(), 2, &out));
    EXPECT_EQ(out.data, (std::vector<float>{11, 16}));
  }
  {
    ASSERT_TRUE(nn::Concatenate(Make({1, 2, 1, 1}, {1, 2}), Make({1, 2, 1, 2}, {3, 4, 5, 6}), &out));
    EXPECT_EQ(out.data, (std::vector<float>{1, 3, 4, 2, 5, 6}));
  }
  {
    ASSERT_TRUE(nn::Reshape(Make({1, 2, 1, 3}, {1, 2, 3, 4, 5, 6}), {1, -1, 1, 2}, &out));
    EXPECT_EQ(out.dims, (std::array<int, 4>{1, 3, 1, 2}));
    EXPECT_FALSE(nn::Reshape(Make({1, 2, 1, 3}, {1, 2, 3, 4, 5, 6}), {1, 4, 1, 2}, &out));
    EXPECT_FALSE(nn::Add(Make({1, 2, 1, 1}, {1, 2}), Make({1, 3, 1, 1}, {1, 2, 3}), &out));
    EXPECT_FALSE(out.shape(1, 1001, 1000, 1));  // over the element limit
  }
}

// The residual-echo network's recurrent unit as the engine must evaluate it.
float PadeTanh(float y) {
  y = std::clamp(y, -4.0f, 4.0f);
  const float y2 = y * y;
  return y * (10395 + 1260 * y2 + 21 * y2 * y2) / (10395 + 4725 * y2 + 210 * y2 * y2 + y2 * y2 * y2);
}
float PadeSigmoid(float x) { return 0.5f + 0.5f * PadeTanh(std::clamp(x, -8.0f, 8.0f) / 2); }
long Away(float x) { return std::lround(x); }

// All convolutions zero: the mask comes from the output layers alone and
// the recurrent states from their biases, so both can be worked out.
struct HandYnet {
  static float W499(size_t k, size_t n) { return static_cast<float>(static_cast<int>((k + 2 * n) % 7) - 3); }
  static float Z499(size_t n) { return static_cast<float>(static_cast<int>(n % 5) - 2); }
  static float S499(size_t n) { return 0.001f * static_cast<float>(1 + n % 3); }
  static float B499(size_t n) { return -0.25f + 0.125f * static_cast<float>(n % 4); }
  static float W500(size_t k, size_t n) { return static_cast<float>(static_cast<int>((3 * k + n) % 5) - 2); }
  static float Z500(size_t n) { return static_cast<float>(static_cast<int>(n % 3) - 1); }
  static float B500(size_t n) { return 0.25f * (static_cast<float>(n % 8) - 4); }

  static YnetBlob Blob() {
    YnetBlob b;
    b.set("453", [](size_t) { return 0.5f; });
    b.set("499_i8", [](size_t i) { return W499(i / 513, i % 513); });
    b.set("499_offset", Z499).set("499_scale", S499).set("outlayer1.0.bias", B499);
    b.set("500_i8", [](size_t i) { return W500(i / 513, i % 513); });
    b.set("500_offset", Z500).set("500_scale", [](size_t) { return 0.0005f; }).set("outlayer1.2.bias", B500);
    // Recurrent biases: update, reset, candidate rows; input side then recurrent side.
    b.set("475", [](size_t i) {
      const float in[3] = {0.5f, -0.25f, 0.75f}, rec[3] = {0.25f, 0.5f, -1.0f};
      return i < 384 ? in[i / 128] : rec[(i - 384) / 128];
    });
    b.set("495", [](size_t i) {
      const float in[3] = {-0.5f, 0.125f, 0.25f}, rec[3] = {0.0f, 0.25f, 0.5f};
      return i < 384 ? in[i / 128] : rec[(i - 384) / 128];
    });
    b.set("493_i8", [](size_t) { return 1.0f; }).set("493_scale", [](size_t) { return 0.01f; });
    return b;
  }

  static std::vector<float> Mask() {
    // Node 83 gives relu(0.5) everywhere; 8192 per input after quantisation.
    std::vector<float> hidden(513);
    for (size_t n = 0; n < 513; ++n) {
      double acc = 0;
      for (size_t k = 0; k < 513; ++k) acc += (W499(k, n) - Z499(n)) * 8192.0;
      hidden[n] = std::max(0.0f, static_cast<float>(acc) * (0.5f / 8192) * S499(n) + B499(n));
    }
    const float amax = std::max(0.1f, *std::max_element(hidden.begin(), hidden.end()));
    std::vector<float> mask(513);
    for (size_t n = 0; n < 513; ++n) {
      double acc = 0;
      for (size_t k = 0; k < 513; ++k) {
        acc += (W500(k, n) - Z500(n)) * static_cast<double>(std::clamp(Away(hidden[k] * 8192 / amax), -8192L, 8192L));
      }
      const float y = static_cast<float>(acc) * (amax / 8192) * 0.0005f + B500(n);
      mask[n] = 1.0f / (1.0f + std::exp(-y));
    }
    return mask;
  }

  // The first unit's state: one step from zero, with `input` the unit's
  // input-side sums (zero weights give none).
  static float Step(float h, const float bi[3], const float bh[3], float input) {
    const float z = PadeSigmoid(bi[0] + input + bh[0]);
    const float r = PadeSigmoid(bi[1] + input + bh[1]);
    const float n = PadeTanh(bi[2] + input + r * bh[2]);
    return z * h + (1 - z) * n;
  }
};

TEST(YnetEngineTest, AHandWorkedNetworkGivesItsMaskAndStates) {
  YnetEngine engine;
  ASSERT_EQ(engine.init(Shared(HandYnet::Blob().bytes())), 0);
  std::vector<float> f(513, 3.0f), mask(513, -1);
  ASSERT_EQ(engine.execute(f.data(), f.data(), f.data(), mask.data()), 0);
  const std::vector<float> expected = HandYnet::Mask();
  for (size_t n = 0; n < 513; ++n) ASSERT_NEAR(mask[n], expected[n], 2e-5) << n;

  const float bi1[3] = {0.5f, -0.25f, 0.75f}, bh1[3] = {0.25f, 0.5f, -1.0f};
  const float h1 = HandYnet::Step(0, bi1, bh1, 0);
  ASSERT_EQ(engine.state(0).size(), 128u);
  EXPECT_NEAR(engine.state(0)[0], h1, 1e-6);
  EXPECT_NEAR(engine.state(0)[127], h1, 1e-6);
  // The second layer sees 128 inputs of h1 quantised to +-127 of its scale.
  const float a_x = std::max(0.1f, std::fabs(h1));
  const float sum = 128.0f * static_cast<float>(Away(h1 * 127 / a_x)) * (a_x / 127) * 0.01f;
  const float bi2[3] = {-0.5f, 0.125f, 0.25f}, bh2[3] = {0.0f, 0.25f, 0.5f};
  const float h2 = HandYnet::Step(0, bi2, bh2, sum);
  EXPECT_NEAR(engine.state(1)[5], h2, 1e-5);

  // A second step carries the state: z h + (1 - z) n.
  ASSERT_EQ(engine.execute(f.data(), f.data(), f.data(), mask.data()), 0);
  EXPECT_NEAR(engine.state(0)[3], HandYnet::Step(h1, bi1, bh1, 0), 1e-5);
}

TEST(YnetEngineTest, InitRefusesForeignBlobsAndClearRewinds) {
  const auto blob = Shared(YnetBlob().randomise(7).bytes());
  YnetEngine engine;
  EXPECT_EQ(engine.init(nullptr), 12050);
  auto shorter = std::make_shared<const std::vector<char>>(blob->begin(), blob->end() - 1);
  EXPECT_EQ(engine.init(shorter), 12050);
  EXPECT_EQ(engine.clear(0, 0.5f), 12001);  // nothing loaded yet
  ASSERT_EQ(engine.init(blob), 0);
  EXPECT_EQ(engine.init(blob), 0);  // the same blob again
  EXPECT_EQ(engine.init(Shared(*blob)), 12001);

  std::vector<float> a(513), b(513), first(513), again(513);
  for (size_t k = 0; k < 513; ++k) {
    a[k] = std::sin(0.05f * static_cast<float>(k)) * 3;
    b[k] = std::cos(0.03f * static_cast<float>(k)) * 2 - 4;
  }
  YnetEngine fresh;
  ASSERT_EQ(fresh.init(blob), 0);
  ASSERT_EQ(fresh.execute(a.data(), b.data(), a.data(), first.data()), 0);
  for (float m : first) {
    ASSERT_TRUE(m >= 0 && m <= 1) << m;  // a sigmoid, saturating in float
  }
  EXPECT_NE(*std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()));
  // Another input moves the histories and states; a full clear with factor
  // 0 makes the engine answer as a fresh one.
  ASSERT_EQ(engine.execute(b.data(), a.data(), b.data(), again.data()), 0);
  EXPECT_NE(again, first);
  const std::vector<float> state = engine.state(0);
  ASSERT_EQ(engine.clear(0, 0.5f), 0);
  for (size_t i = 0; i < state.size(); ++i) ASSERT_FLOAT_EQ(engine.state(0)[i], state[i] * 0.5f);
  ASSERT_EQ(engine.clear(6, 0.0f), 0);
  ASSERT_EQ(engine.execute(a.data(), b.data(), a.data(), again.data()), 0);
  EXPECT_EQ(again, first);
}

// Weights at the extremes: 2112 inputs of 8192 against weights 255 apart
// overflow a 32-bit sum; the gate must still see the true sign.
TEST(YnetEngineTest, LargeRecurrentSumsDoNotWrap) {
  YnetBlob blob;
  blob.set("473_i8", [](size_t) { return 127.0f; }).set("473_offset", [](size_t) { return -128.0f; });
  blob.set("473_scale", [](size_t) { return 1e-6f; });
  blob.set("441", [](size_t) { return 2.0f; });  // node 56's bias: every input of the first recurrent layer is 2
  YnetEngine engine;
  ASSERT_EQ(engine.init(Shared(blob.bytes())), 0);
  std::vector<float> f(513, 1.0f), mask(513);
  ASSERT_EQ(engine.execute(f.data(), f.data(), f.data(), mask.data()), 0);
  // Every gate row sums 2112 * 255 * 8192 = 4.4e9, times 2/8192 * 1e-6: +1.05
  // before the bias; wrapped 32-bit sums would come out negative.
  const float g = 2112.0f * 255 * 8192 * (2.0f / 8192) * 1e-6f;
  const float z = PadeSigmoid(g), r = PadeSigmoid(g);
  const float n = PadeTanh(g + r * 0);
  EXPECT_NEAR(engine.state(0)[0], (1 - z) * n, 1e-5);
}

struct HandAins {
  static float W(size_t k, size_t n) { return static_cast<float>(static_cast<int>((k + n) % 5) - 2); }
  static float Z(size_t n) { return static_cast<float>(static_cast<int>(n % 3) - 1); }
  static float B(size_t n) { return 0.5f * static_cast<float>(n % 4); }
  static constexpr float kDenseBias = 0.0078125f;
  static constexpr float kQ = 0.00047511383f;

  static AinsBlob Blob() {
    AinsBlob b;
    // Gates: input, output, forget, cell input; input side then recurrent side.
    b.set("B0__50", [](size_t i) {
      const float in[4] = {0.5f, 1.0f, 2.0f, 0.5f}, rec[4] = {0.25f, 0.0f, 0.0f, 0.25f};
      return i < 1024 ? in[i / 256] : rec[(i - 1024) / 256];
    });
    b.set("B0__68", [](size_t i) {
      const float in[4] = {-1.0f, 0.5f, 0.0f, 1.5f}, rec[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      return i < 1024 ? in[i / 256] : rec[(i - 1024) / 256];
    });
    b.set("StatefulPartitionedCall/se_model/dense/BiasAdd/ReadVariableOp_0", [](size_t) { return kDenseBias; });
    b.set("StatefulPartitionedCall/se_model/dense_1/Tensordot/ReadVariableOp_0_i8",
          [](size_t i) { return W(i / 1026, i % 1026); });
    b.set("matmul1_w_offset", Z).set("matmul1_w_scale", [](size_t) { return 0.25f; });
    b.set("StatefulPartitionedCall/se_model/dense_1/BiasAdd/ReadVariableOp_0", B);
    return b;
  }
  static float Sig(float x) { return 1.0f / (1.0f + std::exp(-x)); }
  static float Round127(float h) { return static_cast<float>(Away(h * 127)) / 127; }
};

TEST(AinsEngineTest, AHandWorkedModelGivesItsOutputAndStates) {
  const AinsBlob blob = HandAins::Blob();
  auto engine = AinsEngine::Create(blob.bytes().data(), blob.bytes().size());
  ASSERT_TRUE(engine);
  std::vector<float> features(513, 2.0f), out(1026);
  ASSERT_EQ(engine->execute(features.data(), out.data()), 0);
  const float h1 = HandAins::Round127(HandAins::Sig(1.0f) * std::tanh(HandAins::Sig(0.75f) * std::tanh(0.75f)));
  const float h2 = HandAins::Round127(HandAins::Sig(0.5f) * std::tanh(HandAins::Sig(-1.0f) * std::tanh(1.5f)));
  EXPECT_NEAR(engine->hidden(0)[17], h1, 1e-6);
  EXPECT_NEAR(engine->hidden(1)[200], h2, 1e-6);
  const float dense = Half(HandAins::kDenseBias);
  const long q = Away(HandAins::kQ * static_cast<float>(Away(dense / HandAins::kQ)) / HandAins::kQ);
  for (size_t n = 0; n < 1026; n += 37) {
    double acc = 0;
    for (size_t k = 0; k < 512; ++k) acc += (HandAins::W(k, n) - HandAins::Z(n)) * static_cast<double>(q);
    EXPECT_NEAR(out[n], HandAins::B(n) + static_cast<float>(acc) * HandAins::kQ * 0.25f, 1e-4) << n;
  }
}

TEST(AinsEngineTest, ModelsAreCheckedAndStatesStayOnTheirGrid) {
  const AinsBlob blob = AinsBlob().randomise(11);
  const std::vector<char>& bytes = blob.bytes();
  EXPECT_FALSE(AinsEngine::Create(nullptr, bytes.size()));
  EXPECT_FALSE(AinsEngine::Create(bytes.data(), bytes.size() - 1));
  std::vector<char> marked = bytes;
  marked[30] = 'x';
  EXPECT_FALSE(AinsEngine::Create(marked.data(), marked.size()));
  auto engine = AinsEngine::Create(bytes.data(), bytes.size());
  auto fresh = AinsEngine::Create(bytes.data(), bytes.size());
  ASSERT_TRUE(engine && fresh);

  std::vector<float> a(513), b(513), first(1026), out(1026), ordered(1026);
  for (size_t k = 0; k < 513; ++k) {
    a[k] = std::sin(0.07f * static_cast<float>(k)) * 20 - 10;
    b[k] = std::cos(0.02f * static_cast<float>(k)) * 15;
  }
  ASSERT_EQ(fresh->execute(a.data(), first.data()), 0);
  for (int step = 0; step < 4; ++step) {
    ASSERT_EQ(engine->execute(step % 2 ? a.data() : b.data(), out.data()), 0);
    for (int layer = 0; layer < 2; ++layer) {
      for (float h : engine->hidden(layer)) ASSERT_NEAR(h * 127, std::round(h * 127), 1e-3) << h;
    }
  }
  engine->clear();
  ASSERT_EQ(engine->execute(a.data(), out.data()), 0);
  EXPECT_EQ(out, first);

  engine->clear();
  engine->setOrderedAccumulation(true);
  ASSERT_EQ(engine->execute(a.data(), ordered.data()), 0);
  for (size_t n = 0; n < 1026; ++n) ASSERT_NEAR(ordered[n], first[n], 1e-3 * (1 + std::fabs(first[n]))) << n;
}

// A network that answers a fixed mask, or fails, and whose runs take as
// long as the test says on the stage's clock.
class ScriptedNetwork : public IResidualNetwork {
 public:
  float value = 1.0f;
  int result = 0;
  double run_us = 0;
  int runs = 0;
  int clears = 0;
  float last_factor = -1;
  static double now;

  int init(std::shared_ptr<const std::vector<char>>) override { return 0; }
  int execute(const float*, const float*, const float*, float* mask) override {
    ++runs;
    now += run_us;
    std::fill(mask, mask + 513, value);
    return result;
  }
  int clear(int, float factor) override {
    ++clears;
    last_factor = factor;
    return 0;
  }
};
double ScriptedNetwork::now = 1000;
double ScriptedClock() { return ScriptedNetwork::now; }

std::shared_ptr<const std::vector<char>> AnyWeights() { return Shared(YnetBlob().bytes()); }

TEST(NeuralEchoStageTest, AUnitMaskGivesTheFilterOutputBack960SamplesLater) {
  NeuralEchoStage stage(1, 16000, 0.9f, 0);
  auto network = std::make_unique<ScriptedNetwork>();
  ASSERT_EQ(stage.load(std::move(network), AnyWeights()), 0);
  std::vector<float> in(16000 * 2), out(in.size());
  uint32_t seed = 5;
  for (float& v : in) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<float>(static_cast<int>(seed >> 16) % 4000 - 2000);
  }
  for (size_t at = 0; at < in.size(); at += kNeuralBlock) {
    ASSERT_EQ(stage.processBlock(&in[at], &in[at], &in[at], NeuralStageHooks{}, &out[at]), 0) << at;
  }
  EXPECT_FALSE(stage.inactive());
  // Past the start-up, out[n] is in[n - 960] (up to 32767/32768).
  double error = 0, power = 0;
  for (size_t n = 4000; n < in.size(); ++n) {
    error += std::pow(out[n] - in[n - kNeuralLatency] * (32767.0 / 32768.0), 2);
    power += std::pow(in[n - kNeuralLatency], 2);
  }
  EXPECT_LT(error / power, 1e-6);
}

TEST(NeuralEchoStageTest, FailuresAndOverrunsDeclineAndResetsFollowTheFactor) {
  ScriptedNetwork::now = 1000;
  std::vector<float> block(kNeuralBlock, 100.0f), out(kNeuralBlock);
  {
    NeuralEchoStage stage(1, 16000, 0.9f, 0);
    EXPECT_EQ(stage.processBlock(block.data(), block.data(), block.data(), {}, out.data()), 1);  // nothing loaded
    EXPECT_EQ(stage.load(nullptr, AnyWeights()), AEC_WARN_AI_NLP_UNAVAILABLE);
    std::vector<char> unmarked = YnetBlob().bytes();
    std::fill(unmarked.begin(), unmarked.begin() + 256, 0);
    EXPECT_EQ(stage.load(std::make_unique<ScriptedNetwork>(), Shared(unmarked)), AEC_WARN_AI_NLP_UNAVAILABLE);
    EXPECT_TRUE(stage.inactive());
  }
  {
    // A failing run: that analysis and the three blocks after it decline
    // (the buffer holds nothing current), the next good analysis delivers.
    NeuralEchoStage stage(1, 16000, 0.9f, 0);
    auto owned = std::make_unique<ScriptedNetwork>();
    ScriptedNetwork* network = owned.get();
    ASSERT_EQ(stage.load(std::move(owned), AnyWeights()), 0);
    network->result = -1;
    std::vector<int> results;
    for (int b = 0; b < 8; ++b) {
      if (b == 4) network->result = 0;
      results.push_back(stage.processBlock(block.data(), block.data(), block.data(), {}, out.data()));
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 0}));
  }
  {
    // Budget 1000 us: one 1500 us run keeps the stage declining while it is
    // among the last 60 runs, and no run starts within 1000 us of the last.
    NeuralEchoStage stage(1, 16000, 0.9f, 1000);
    stage.setClockForTesting(ScriptedClock);
    auto owned = std::make_unique<ScriptedNetwork>();
    ScriptedNetwork* network = owned.get();
    ASSERT_EQ(stage.load(std::move(owned), AnyWeights()), 0);
    network->run_us = 1500;
    int declined = 0;
    for (int b = 0; b < 4; ++b) declined += stage.processBlock(block.data(), block.data(), block.data(), {}, out.data());
    EXPECT_EQ(declined, 1);
    EXPECT_EQ(network->runs, 1);
    network->run_us = 10;
    for (int b = 0; b < 4; ++b) stage.processBlock(block.data(), block.data(), block.data(), {}, out.data());
    EXPECT_EQ(network->runs, 1);  // within 1000 us of the slow run's end
    int analyses = 0, good = 0;
    for (int b = 0; b < 4 * 80; ++b) {
      ScriptedNetwork::now += 4000;  // one block of real time
      const int r = stage.processBlock(block.data(), block.data(), block.data(), {}, out.data());
      if ((b + 1) % 4 == 0) {
        ++analyses;
        good += r == 0;
      }
    }
    // 59 fast runs still share the window with the slow one; after it
    // leaves, every analysis delivers.
    EXPECT_EQ(network->runs, 81);
    EXPECT_EQ(good, 80 - 59);
  }
  {
    NeuralEchoStage stage(1, 16000, 1.0f, 0);
    auto owned = std::make_unique<ScriptedNetwork>();
    ScriptedNetwork* network = owned.get();
    ASSERT_EQ(stage.load(std::move(owned), AnyWeights()), 0);
    EXPECT_EQ(stage.reset(0), -1);
    EXPECT_EQ(network->clears, 0);
    NeuralEchoStage kept(1, 16000, 0.9f, 0);
    auto second = std::make_unique<ScriptedNetwork>();
    ScriptedNetwork* n2 = second.get();
    ASSERT_EQ(kept.load(std::move(second), AnyWeights()), 0);
    EXPECT_EQ(kept.reset(0), 0);
    EXPECT_FLOAT_EQ(n2->last_factor, 0.9f);
  }
}


AinsBlob ConstantMaskModel(float bias) {
  AinsBlob b;
  b.set("StatefulPartitionedCall/se_model/dense_1/BiasAdd/ReadVariableOp_0", [bias](size_t) { return bias; });
  return b;
}

std::vector<float> Tone(size_t n, double hz, double amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000));
  return x;
}

TEST(NeuralNoiseSuppressorTest, MaskOneGivesTheInputBackAndMaskZeroTheFloor) {
  const AinsBlob pass = ConstantMaskModel(1.0f), block = ConstantMaskModel(0.0f);
  auto open = NeuralNoiseSuppressor::Create(pass.bytes().data(), pass.bytes().size());
  auto shut = NeuralNoiseSuppressor::Create(block.bytes().data(), block.bytes().size());
  ASSERT_TRUE(open && shut);
  EXPECT_FALSE(NeuralNoiseSuppressor::Create(pass.bytes().data(), pass.bytes().size() - 1));
  const std::vector<float> in = Tone(16000, 437, 5000);
  std::vector<float> a(in.size()), b(in.size());
  for (size_t at = 0; at < in.size(); at += kNeuralNoiseChunk) {
    ASSERT_EQ(open->process(&in[at], &a[at], 1), 0) << at;
    ASSERT_EQ(shut->process(&in[at], &b[at], 2), 0) << at;
    if (at == 0) {
      EXPECT_EQ(*std::max_element(a.begin(), a.begin() + kNeuralNoiseChunk), 0.0f);  // the initial delay
    }
  }
  double error = 0, power = 0, floor_power = 0;
  for (size_t n = 4000; n < in.size(); ++n) {
    error += std::pow(a[n] - in[n - kNeuralNoiseLatency], 2);
    power += std::pow(in[n - kNeuralNoiseLatency], 2);
    floor_power += std::pow(b[n], 2);
  }
  EXPECT_LT(error / power, 1e-4);
  // The floor: 0.01 of each bin (a little more in the lifted upper bins).
  EXPECT_NEAR(10 * std::log10(floor_power / power), -40.0, 1.0);
  EXPECT_EQ(open->process(in.data(), a.data(), 0), -1);  // not a neural mode
}

// Through the C API at 16 kHz: a model makes modes 1 and 2 run the network;
// mode -1 and removing the model bring the classic suppressor back.
TEST(NeuralNoiseSuppressorTest, UplinkRunsAnInstalledModelInModesOneAndTwo) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.agc_enabled = 0;
  c.aec_enabled = 0;
  aec_uplink* u = nullptr;
  ASSERT_EQ(aec_uplink_create(&c, &u), AEC_OK);
  std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)> owner(u, aec_uplink_destroy);
  const AinsBlob shut = ConstantMaskModel(0.0f);
  // Syllable-like bursts (200 ms on, 100 ms off): the noise estimates of the
  // classic core and of the spectral gate keep to the pauses, so neither
  // takes the tone for noise over the passes.
  std::vector<float> tone = Tone(16000 * 2, 523, 6000);
  for (size_t i = 0; i < tone.size(); ++i) {
    if ((i / 1600) % 3 == 2) tone[i] = 0.0f;
  }
  auto level = [&](int mode) {
    EXPECT_EQ(aec_uplink_set_ans_mode(u, mode), AEC_OK);
    std::vector<int16_t> in(160), out(160), far(160, 0);
    double in_power = 0, out_power = 0;
    for (size_t at = 0; at < tone.size(); at += 160) {
      for (size_t i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(tone[at + i]);
      aec_uplink_process_render_audio(u, 0, far.data(), 160);
      EXPECT_EQ(aec_uplink_process_capture_audio(u, in.data(), out.data(), 160, 0), AEC_OK);
      if (at < 8000) continue;
      for (size_t i = 0; i < 160; ++i) {
        in_power += static_cast<double>(in[i]) * in[i];
        out_power += static_cast<double>(out[i]) * out[i];
      }
    }
    return 10 * std::log10((out_power + 1) / in_power);
  };
  // The classic core's first 2 s are its start-up (no time-domain factor yet).
  level(-1);
  const double classic = level(-1);
  ASSERT_EQ(aec_uplink_set_ans_model(u, shut.bytes().data(), shut.bytes().size()), AEC_OK);
  EXPECT_LT(level(1), classic - 25);
  EXPECT_LT(level(2), classic - 25);
  EXPECT_NEAR(level(-1), classic, 3.0);
  ASSERT_EQ(aec_uplink_set_ans_model(u, nullptr, 0), AEC_OK);
  EXPECT_GT(level(1), classic - 25);
}

// Through the C API: installed weights let nlp_mode 1 and 2 run the network
// on the microphone; without them both create with 12050 and the classic
// suppressor stands. A network that masks everything silences the output;
// one that masks nothing gives the talker back.
TEST(UplinkNeuralStageTest, InstalledWeightsMakeNlpModesRunTheNetwork) {
  EXPECT_EQ(aec_uplink_set_residual_weights(nullptr, 5), AEC_ERR_NULL);
  const std::vector<char> good = YnetBlob().bytes();
  EXPECT_EQ(aec_uplink_set_residual_weights(good.data(), good.size() - 1), AEC_ERR_ARGUMENT);
  std::vector<char> unmarked = good;
  std::fill(unmarked.begin(), unmarked.begin() + 256, 0);
  EXPECT_EQ(aec_uplink_set_residual_weights(unmarked.data(), unmarked.size()), AEC_ERR_ARGUMENT);

  auto level_db = [](float bias, int nlp_mode, int* created, aec_echo_stats* stats) {
    aec_uplink_config c;
    aec_uplink_default_config(&c);
    c.sample_rate_hz = 48000;
    c.nlp_mode = nlp_mode;
    c.ans_enabled = 0;
    c.agc_enabled = 0;
    if (!std::isnan(bias)) {
      const std::vector<char> blob = YnetBlob().set("outlayer1.2.bias", [bias](size_t) { return bias; }).bytes();
      EXPECT_EQ(aec_uplink_set_residual_weights(blob.data(), blob.size()), AEC_OK);
    } else {
      EXPECT_EQ(aec_uplink_set_residual_weights(nullptr, 0), AEC_OK);
    }
    aec_uplink* u = nullptr;
    *created = aec_uplink_create(&c, &u);
    if (!u) return 0.0;
    // A talker alone: tone bursts with a little hiss, 3 s.
    std::vector<int16_t> far(480, 0), in(480), out(480);
    double in_power = 0, out_power = 0;
    uint32_t seed = 3;
    for (int chunk = 0; chunk < 300; ++chunk) {
      for (int i = 0; i < 480; ++i) {
        const int n = chunk * 480 + i;
        seed = seed * 1664525u + 1013904223u;
        const double burst = (n / 9600) % 2 == 0 ? 6000 * std::sin(2 * 3.14159265 * 440 * n / 48000.0) : 0;
        in[static_cast<size_t>(i)] = static_cast<int16_t>(burst + static_cast<int>(seed >> 24) - 128);
      }
      aec_uplink_process_render_audio(u, 0, far.data(), 480);
      EXPECT_EQ(aec_uplink_process_capture_audio(u, in.data(), out.data(), 480, 0), AEC_OK);
      if (chunk >= 100) {
        for (int i = 0; i < 480; ++i) {
          in_power += static_cast<double>(in[static_cast<size_t>(i)]) * in[static_cast<size_t>(i)];
          out_power += static_cast<double>(out[static_cast<size_t>(i)]) * out[static_cast<size_t>(i)];
        }
      }
    }
    aec_uplink_get_echo_stats(u, stats);
    aec_uplink_destroy(u);
    return 10 * std::log10((out_power + 1) / (in_power + 1));
  };
  int created = -1;
  aec_echo_stats stats{};
  const double muted = level_db(-20.0f, 1, &created, &stats);
  EXPECT_EQ(created, AEC_OK);
  EXPECT_EQ(stats.ai_inactive, 0);
  EXPECT_LT(muted, -30.0);
  const double passed = level_db(20.0f, 1, &created, &stats);
  EXPECT_EQ(created, AEC_OK);
  EXPECT_NEAR(passed, 0.0, 3.0);
  level_db(20.0f, 2, &created, &stats);
  EXPECT_EQ(created, AEC_OK);
  EXPECT_EQ(stats.ai_inactive, 0);
  const double classic = level_db(NAN, 2, &created, &stats);
  EXPECT_EQ(created, AEC_WARN_AI_NLP_UNAVAILABLE);
  EXPECT_EQ(stats.ai_inactive, 1);
  EXPECT_NEAR(classic, 0.0, 3.0);
}

// Magnitudes of steady noise: every bin near `level`, jittered by a few dB.
std::vector<float> NoiseMagnitudes(size_t bins, float level, uint32_t* seed) {
  std::vector<float> m(bins);
  for (float& v : m) {
    *seed = *seed * 1664525u + 1013904223u;
    v = level * (0.6f + 0.8f * static_cast<float>(*seed >> 8) / 16777216.0f);
  }
  return m;
}

TEST(NoiseStatisticsTest, LearnsSteadyNoiseFreezesOnVoiceAndGainsFollowTheSnr) {
  const NoiseStatisticsParams params{1.1f, 1.8f, 0.0f, 1.4f, 0.99f, 0.9f, 0.25f, 8000, 32000};
  NoiseStatistics stats(NeuralNoiseStatistics::kBins, NeuralNoiseStatistics::kHop, params);
  stats.setVadMode(true);
  stats.setPriorSmoothing(false);
  std::vector<float> gains(NeuralNoiseStatistics::kBins);
  uint32_t seed = 11;
  for (int f = 0; f < 300; ++f) {
    const std::vector<float> m = NoiseMagnitudes(gains.size(), 200, &seed);
    stats.process(m.data(), m.data(), gains.data());
  }
  // The estimate sits near the noise (its lower part: a low quantile).
  const float mean_noise = std::accumulate(stats.noise().begin(), stats.noise().end(), 0.0f) / gains.size();
  EXPECT_GT(mean_noise, 200 * 0.4f);
  EXPECT_LT(mean_noise, 200 * 1.3f);
  // Noise alone gets low gains; a bin 30 dB above it gets through.
  const float noise_gain = std::accumulate(gains.begin() + 20, gains.begin() + 400, 0.0f) / 380;
  EXPECT_LT(noise_gain, 0.6f);
  std::vector<float> tone = NoiseMagnitudes(gains.size(), 200, &seed);
  for (int f = 0; f < 5; ++f) {
    tone[100] = 200 * 31.6f;
    stats.process(tone.data(), tone.data(), gains.data());
  }
  EXPECT_GT(gains[100], 0.95f);

  // A voice probability above 0.55 (or the far flag) freezes the estimate,
  // 0.55 does not: a jump of the noise moves it only then.
  struct Case {
    const char* name;
    float voice;
    bool far;
    bool moves;
  };
  const Case cases[] = {{"voice 0.56", 0.56f, false, false},
                        {"voice 0.55", 0.55f, false, true},
                        {"far end", 0.0f, true, false}};
  for (const Case& c : cases) {
    NoiseStatistics s(NeuralNoiseStatistics::kBins, NeuralNoiseStatistics::kHop, params);
    s.setVadMode(true);
    s.setNoGain(true);
    for (int f = 0; f < 200; ++f) {
      const std::vector<float> m = NoiseMagnitudes(gains.size(), 200, &seed);
      s.process(m.data(), m.data(), nullptr);
    }
    const std::vector<float> before = s.noise();
    s.setVoiceProbability(c.voice);
    s.setFarFlag(c.far);
    for (int f = 0; f < 20; ++f) {
      const std::vector<float> m = NoiseMagnitudes(gains.size(), 200 * 0.3f, &seed);
      s.process(m.data(), m.data(), nullptr);
    }
    const bool moved = s.noise() != before;
    EXPECT_EQ(moved, c.moves) << c.name;
  }
}

// Mode 2 caps the network's mask with noise statistics: steady noise under
// a mask that keeps a little of everything is taken down further than in
// mode 1, while loud tone bursts keep about what mode 1 gives them.
TEST(NeuralNoiseSuppressorTest, ModeTwoCapsTheMaskWhereTheStatisticsSeeOnlyNoise) {
  // Each output pair gives a mask of sqrt(2) x 0.15 = 0.21: a coverage
  // under 0.1, so the statistics keep learning the noise.
  const AinsBlob low_mask = ConstantMaskModel(0.15f);
  uint32_t seed = 5;
  std::vector<float> noise(16000 * 12);
  for (float& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int>(seed >> 20) - 2048) * 0.5f;  // about -36 dBFS
  }
  // Tone bursts (400 ms on, 400 ms off): not steady, so not noise.
  std::vector<float> tone_over_noise = Tone(noise.size(), 1000, 8000);
  for (size_t i = 0; i < noise.size(); ++i) {
    if ((i / 6400) % 2 == 1) tone_over_noise[i] = 0;
    tone_over_noise[i] += noise[i];
  }
  auto output_db = [&](const std::vector<float>& in, int mode) {
    auto ns = NeuralNoiseSuppressor::Create(low_mask.bytes().data(), low_mask.bytes().size());
    EXPECT_TRUE(ns);
    std::vector<float> out(in.size());
    for (size_t at = 0; at < in.size(); at += kNeuralNoiseChunk) {
      EXPECT_EQ(ns->process(&in[at], &out[at], mode), 0);
    }
    double power = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) power += static_cast<double>(out[i]) * out[i];
    return 10 * std::log10(power / static_cast<double>(out.size() / 2) + 1e-9);
  };
  const double noise1 = output_db(noise, 1), noise2 = output_db(noise, 2);
  const double tone1 = output_db(tone_over_noise, 1), tone2 = output_db(tone_over_noise, 2);
  std::printf("noise: mode 1 %.1f dB, mode 2 %.1f dB; tone over noise: mode 1 %.1f dB, mode 2 %.1f dB\n", noise1,
              noise2, tone1, tone2);
  EXPECT_LT(noise2, noise1 - 4);
  EXPECT_NEAR(tone2, tone1, 2.0);
}

// A stereo pair runs one network, on its left channel, and the right
// channel gets the same gains. In mode 2 those gains carry the left
// channel's noise statistics: with only hiss on the left, tone bursts on
// the right are held down as the left's noise is, where the right channel
// on its own would keep them.
TEST(NeuralNoiseSuppressorTest, AStereoPairAppliesTheLeftChannelsGainsToTheRight) {
  const AinsBlob model = ConstantMaskModel(0.15f);
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.aec_enabled = 0;
  c.agc_enabled = 0;
  auto make = [&](int channels) {
    c.capture_channels = channels;
    aec_uplink* u = nullptr;
    EXPECT_EQ(aec_uplink_create(&c, &u), AEC_OK);
    EXPECT_EQ(aec_uplink_set_ans_model(u, model.bytes().data(), model.bytes().size()), AEC_OK);
    EXPECT_EQ(aec_uplink_set_ans_mode(u, 2), AEC_OK);
    return std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>(u, aec_uplink_destroy);
  };
  auto pair = make(2);
  auto mono = make(1);
  uint32_t seed = 9;
  const size_t total = 16000 * 10;
  std::vector<int16_t> right(total), right_out(total), stereo(2 * total), stereo_out(2 * total);
  for (size_t n = 0; n < total; ++n) {
    seed = seed * 1664525u + 1013904223u;
    const int hiss = static_cast<int>(seed >> 22) - 512;
    const double burst = (n / 6400) % 2 ? 0.0 : 8000 * std::sin(2 * 3.14159265358979 * 1000 * static_cast<double>(n) / 16000);
    right[n] = static_cast<int16_t>(std::lround(burst + hiss));
    stereo[2 * n] = static_cast<int16_t>(hiss);
    stereo[2 * n + 1] = right[n];
  }
  std::vector<int16_t> far(320, 0);
  for (size_t at = 0; at < total; at += 160) {
    ASSERT_EQ(aec_uplink_process_render_audio(pair.get(), 0, far.data(), 160), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(pair.get(), &stereo[2 * at], &stereo_out[2 * at], 160, 0), AEC_OK);
    ASSERT_EQ(aec_uplink_process_render_audio(mono.get(), 0, far.data(), 160), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(mono.get(), &right[at], &right_out[at], 160, 0), AEC_OK);
  }
  double in_pair = 0, alone = 0;
  for (size_t n = total / 2; n < total; ++n) {
    in_pair += static_cast<double>(stereo_out[2 * n + 1]) * stereo_out[2 * n + 1];
    alone += static_cast<double>(right_out[n]) * right_out[n];
  }
  const double drop_db = 10 * std::log10(alone / (in_pair + 1));
  std::printf("right channel: alone %.1f dB above its level in the pair\n", drop_db);
  EXPECT_GT(drop_db, 6.0);
  // Removing the model takes both channels back to the classic suppressor.
  ASSERT_EQ(aec_uplink_set_ans_model(pair.get(), nullptr, 0), AEC_OK);
  ASSERT_EQ(aec_uplink_process_capture_audio(pair.get(), stereo.data(), stereo_out.data(), 160, 0), AEC_OK);
}

}  // namespace
}  // namespace orvan::dorevi
