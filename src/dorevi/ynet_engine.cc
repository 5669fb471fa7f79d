#include "dorevi/ynet_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dorevi/model_blob.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr int kHidden = 128;
constexpr float kLeakySlope = 0.01f;
// Input normalisation vectors follow the 256-byte header: scale, offset
// and default frame of each of the three inputs.
constexpr size_t kHeaderBytes = 256;
constexpr size_t kVectorBytes = kYnetBins * 4;

enum Kind { kTranspose, kDepthwise, kConvolution, kLeaky, kMaxPool, kConcat, kReshape, kMatrix, kDense, kAdd, kGru,
            kDepthwiseTransposed, kSigmoid };

enum LayerIndex {
  L401, L402, L404, L405, L407, L408, L410, L411, L413, L414, L416, L417, L419, L420, L422, L423, L425, L426, L428,
  L429, L431, L432, L434, L435, L437, L438, L440, L441, L443, L444, L446, L447, L449, L450, L452, L453, L454, L455,
  L475, L495, L473I8, L473Scale, L473Offset, L474I8, L474Scale, L474Offset, L493I8, L493Scale, L493Offset, L494I8,
  L494Scale, L494Offset, L496I8, L496Scale, L496Offset, L499I8, L499Scale, L499Offset, L500I8, L500Scale, L500Offset,
  LSkip0Bias, LSkip0Weight, LSkip1Bias, LSkip1Weight, LSkip2Bias, LSkip2Weight, LSkip3Bias, LSkip3Weight, LFcRnnBias,
  LN0Bias, LN0Weight, LN1Bias, LN1Weight, LN2Bias, LN2Weight, LN3Bias, LN3Weight, LOut0Bias, LOut2Bias, LD0Bias,
  LD0Weight, LD1Bias, LD1Weight, LD2Bias, LD2Weight, LD3Bias, LD3Weight, LS0Bias, LS0Weight, LS1Bias, LS1Weight,
  LS2Bias, LS2Weight, LS3Bias, LS3Weight, LSt0Bias, LSt0Weight, LSt1Bias, LSt1Weight
};

constexpr YnetLayer L(const char* name, int d0, int d1, int d2, int d3, int type) {
  return YnetLayer{name, d0, d1, d2, d3, type, 0};
}

std::array<YnetLayer, kYnetLayers> MakeLayerTable() {
  std::array<YnetLayer, kYnetLayers> t = {{
      L("401", 16, 1, 1, 12, 1), L("402", 1, 1, 1, 16, 1), L("404", 16, 1, 1, 16, 1), L("405", 1, 1, 1, 16, 1),
      L("407", 32, 1, 1, 16, 1), L("408", 1, 1, 1, 32, 1), L("410", 32, 1, 1, 32, 1), L("411", 1, 1, 1, 32, 1),
      L("413", 16, 1, 1, 12, 1), L("414", 1, 1, 1, 16, 1), L("416", 16, 1, 1, 16, 1), L("417", 1, 1, 1, 16, 1),
      L("419", 32, 1, 1, 16, 1), L("420", 1, 1, 1, 32, 1), L("422", 32, 1, 1, 32, 1), L("423", 1, 1, 1, 32, 1),
      L("425", 64, 1, 1, 64, 1), L("426", 1, 1, 1, 64, 1), L("428", 64, 1, 1, 64, 1), L("429", 1, 1, 1, 64, 1),
      L("431", 64, 1, 1, 64, 1), L("432", 1, 1, 1, 64, 1), L("434", 64, 1, 1, 64, 1), L("435", 1, 1, 1, 64, 1),
      L("437", 64, 1, 1, 64, 1), L("438", 1, 1, 1, 64, 1), L("440", 64, 1, 1, 64, 1), L("441", 1, 1, 1, 64, 1),
      L("443", 32, 3, 1, 32, 1), L("444", 1, 1, 1, 32, 1), L("446", 16, 3, 1, 32, 1), L("447", 1, 1, 1, 16, 1),
      L("449", 16, 3, 1, 16, 1), L("450", 1, 1, 1, 16, 1), L("452", 1, 3, 1, 16, 1), L("453", 1, 1, 1, 1, 1),
      L("454", 1, 33, 33, 1, 1), L("455", 1, 33, 33, 1, 1), L("475", 1, 1, 1, 768, 1), L("495", 1, 1, 1, 768, 1),
      L("473_i8", 1, 1, 384, 2112, 3), L("473_scale", 1, 1, 1, 384, 0), L("473_offset", 1, 1, 1, 384, 3),
      L("474_i8", 1, 1, 384, 128, 3), L("474_scale", 1, 1, 1, 384, 0), L("474_offset", 1, 1, 1, 384, 3),
      L("493_i8", 1, 1, 384, 128, 3), L("493_scale", 1, 1, 1, 384, 0), L("493_offset", 1, 1, 1, 384, 3),
      L("494_i8", 1, 1, 384, 128, 3), L("494_scale", 1, 1, 1, 384, 0), L("494_offset", 1, 1, 1, 384, 3),
      L("496_i8", 1, 128, 1056, 1, 3), L("496_scale", 1, 1, 1, 1056, 0), L("496_offset", 1, 1, 1, 1056, 3),
      L("499_i8", 1, 513, 513, 1, 3), L("499_scale", 1, 1, 1, 513, 0), L("499_offset", 1, 1, 1, 513, 3),
      L("500_i8", 1, 513, 513, 1, 3), L("500_scale", 1, 1, 1, 513, 0), L("500_offset", 1, 1, 1, 513, 3),
      L("convskips.0.bias", 1, 1, 1, 32, 1), L("convskips.0.weight", 32, 1, 1, 32, 1),
      L("convskips.1.bias", 1, 1, 1, 32, 1), L("convskips.1.weight", 32, 1, 1, 32, 1),
      L("convskips.2.bias", 1, 1, 1, 16, 1), L("convskips.2.weight", 16, 1, 1, 16, 1),
      L("convskips.3.bias", 1, 1, 1, 16, 1), L("convskips.3.weight", 16, 1, 1, 16, 1),
      L("fc_rnn1.0.bias", 1, 1, 1, 1056, 1),
      L("nencoders.0.conv1.0.bias", 1, 1, 1, 12, 1), L("nencoders.0.conv1.0.weight", 12, 5, 1, 1, 1),
      L("nencoders.1.conv1.0.bias", 1, 1, 1, 16, 1), L("nencoders.1.conv1.0.weight", 16, 5, 1, 1, 1),
      L("nencoders.2.conv1.0.bias", 1, 1, 1, 16, 1), L("nencoders.2.conv1.0.weight", 16, 5, 1, 1, 1),
      L("nencoders.3.conv1.0.bias", 1, 1, 1, 32, 1), L("nencoders.3.conv1.0.weight", 32, 5, 1, 1, 1),
      L("outlayer1.0.bias", 1, 1, 1, 513, 1), L("outlayer1.2.bias", 1, 1, 1, 513, 1),
      L("sdecoders.0.conv.0.bias", 1, 1, 1, 32, 1), L("sdecoders.0.conv.0.weight", 32, 5, 1, 1, 1),
      L("sdecoders.1.conv.0.bias", 1, 1, 1, 32, 1), L("sdecoders.1.conv.0.weight", 32, 5, 1, 1, 1),
      L("sdecoders.2.conv.0.bias", 1, 1, 1, 16, 1), L("sdecoders.2.conv.0.weight", 16, 5, 1, 1, 1),
      L("sdecoders.3.conv.0.bias", 1, 1, 1, 16, 1), L("sdecoders.3.conv.0.weight", 16, 5, 1, 1, 1),
      L("sencoders.0.conv1.0.bias", 1, 1, 1, 12, 1), L("sencoders.0.conv1.0.weight", 12, 5, 1, 1, 1),
      L("sencoders.1.conv1.0.bias", 1, 1, 1, 16, 1), L("sencoders.1.conv1.0.weight", 16, 5, 1, 1, 1),
      L("sencoders.2.conv1.0.bias", 1, 1, 1, 16, 1), L("sencoders.2.conv1.0.weight", 16, 5, 1, 1, 1),
      L("sencoders.3.conv1.0.bias", 1, 1, 1, 32, 1), L("sencoders.3.conv1.0.weight", 32, 5, 1, 1, 1),
      L("stsbs.0.amp_conv1.0.bias", 1, 1, 1, 64, 1), L("stsbs.0.amp_conv1.0.weight", 64, 3, 1, 1, 1),
      L("stsbs.1.amp_conv1.0.bias", 1, 1, 1, 64, 1), L("stsbs.1.amp_conv1.0.weight", 64, 3, 1, 1, 1),
  }};
  // In table order after the normalisation vectors, each tensor starting on
  // a 4-byte boundary: with that alignment the last one ends exactly at the
  // blob's size.
  size_t offset = kYnetFirstTensorOffset;
  for (YnetLayer& layer : t) {
    offset = (offset + 3) & ~size_t{3};
    layer.offset = offset;
    offset += layer.bytes();
  }
  return t;
}

// The recurrent unit's rational tanh (order 7/6), argument clamped to +-4.
float RationalTanh(float y) {
  y = std::clamp(y, -4.0f, 4.0f);
  const float y2 = y * y;
  return y * (10395.0f + y2 * (1260.0f + 21.0f * y2)) / (10395.0f + y2 * (4725.0f + y2 * (210.0f + y2)));
}

float RationalSigmoid(float x) { return 0.5f + 0.5f * RationalTanh(std::clamp(x, -8.0f, 8.0f) * 0.5f); }

float LargestMagnitude(const float* x, size_t n, float floor) {
  float a = floor;
  for (size_t i = 0; i < n; ++i) a = std::max(a, std::fabs(x[i]));
  return a;
}

}  // namespace

struct YnetNode {
  Kind kind;
  int out, a, b;
  nn::Window win;
  float slope = 0;
  std::array<int, 4> dims{};
  std::array<int, 7> layers{-1, -1, -1, -1, -1, -1, -1};
};

namespace {

struct Builder {
  std::vector<YnetNode>* nodes;

  int push(YnetNode n) {
    n.out = 4 + static_cast<int>(nodes->size());
    nodes->push_back(n);
    return n.out;
  }
  int transpose(int in) { return push({kTranspose, 0, in, -1, {}, 0, {}, {}}); }
  int depthwise(int in, int weight, int bias, nn::Window w) {
    return push({kDepthwise, 0, in, -1, w, 0, {}, {weight, bias, -1, -1, -1, -1, -1}});
  }
  int conv(int in, int weight, int bias, nn::Window w = {}) {
    return push({kConvolution, 0, in, -1, w, 0, {}, {weight, bias, -1, -1, -1, -1, -1}});
  }
  int leaky(int in, float slope) { return push({kLeaky, 0, in, -1, {}, slope, {}, {}}); }
  int pool(int in, nn::Window w) { return push({kMaxPool, 0, in, -1, w, 0, {}, {}}); }
  int concat(int a, int b) { return push({kConcat, 0, a, b, {}, 0, {}, {}}); }
  int reshape(int in, std::array<int, 4> dims) { return push({kReshape, 0, in, -1, {}, 0, dims, {}}); }
  int matrix(int in, int m) { return push({kMatrix, 0, in, -1, {}, 0, {}, {m, -1, -1, -1, -1, -1, -1}}); }
  int add(int a, int b) { return push({kAdd, 0, a, b, {}, 0, {}, {}}); }
  int dense(int in, int scale, int zero, int weights, int bias) {
    return push({kDense, 0, in, -1, {}, 0, {}, {scale, zero, weights, bias, -1, -1, -1}});
  }
  int gru(int in, int state, std::array<int, 7> layers) { return push({kGru, 0, in, state, {}, 0, {}, layers}); }
  int deconv(int in, int weight, int bias, nn::Window w) {
    return push({kDepthwiseTransposed, 0, in, -1, w, 0, {}, {weight, bias, -1, -1, -1, -1, -1}});
  }
  int sigmoid(int in) { return push({kSigmoid, 0, in, -1, {}, 0, {}, {}}); }

  // Depthwise dilated convolution, 1x1 convolution, leaky rectifier and a
  // stride-2 pooling: the frequency axis halves.
  int encoder(int in, int dw_weight, int dw_bias, int weight, int bias) {
    nn::Window dilated;
    dilated.kh = 5;
    dilated.dilation_h = 2;
    dilated.pad_top = dilated.pad_bottom = 4;
    nn::Window pooling;
    pooling.kh = 5;
    pooling.stride_h = 2;
    pooling.pad_top = pooling.pad_bottom = 2;
    return pool(leaky(conv(depthwise(in, dw_weight, dw_bias, dilated), weight, bias), kLeakySlope), pooling);
  }
  // Skip path added, transposed convolution doubling the frequency axis,
  // then a 3-row convolution.
  int decoder(int in, int skip, int skip_weight, int skip_bias, int up_weight, int up_bias, int weight, int bias,
              float slope) {
    const int s = conv(skip, skip_weight, skip_bias);
    const int sum = add(in, s);
    nn::Window up;
    up.kh = 5;
    up.stride_h = 2;
    up.dilation_h = 2;
    up.pad_top = up.pad_bottom = 4;
    nn::Window rows;
    rows.kh = 3;
    rows.pad_top = rows.pad_bottom = 1;
    return leaky(conv(deconv(sum, up_weight, up_bias, up), weight, bias, rows), slope);
  }
};

// The network, node by node; a node's output is tensor 4 + its index.
std::vector<YnetNode> BuildNetwork() {
  std::vector<YnetNode> nodes;
  Builder b{&nodes};
  const int s_in = b.transpose(0);
  const int s1 = b.encoder(s_in, LS0Weight, LS0Bias, L401, L402);
  const int s2 = b.encoder(s1, LS1Weight, LS1Bias, L404, L405);
  const int s3 = b.encoder(s2, LS2Weight, LS2Bias, L407, L408);
  const int s4 = b.encoder(s3, LS3Weight, LS3Bias, L410, L411);
  const int n_in = b.transpose(1);
  const int n1 = b.encoder(n_in, LN0Weight, LN0Bias, L413, L414);
  const int n2 = b.encoder(n1, LN1Weight, LN1Bias, L416, L417);
  const int n3 = b.encoder(n2, LN2Weight, LN2Bias, L419, L420);
  const int n4 = b.encoder(n3, LN3Weight, LN3Bias, L422, L423);
  const int joined = b.concat(s4, n4);
  nn::Window rows;
  rows.kh = 3;
  rows.pad_top = rows.pad_bottom = 1;
  // Two mixing blocks across the 33 frequency positions, two across channels.
  int x = b.leaky(b.conv(joined, L425, L426), kLeakySlope);
  x = b.reshape(b.matrix(b.reshape(x, {1, 1, 33, 64}), L454), {1, 33, 1, 64});
  x = b.add(x, joined);
  x = b.leaky(b.conv(x, L428, L429), kLeakySlope);
  x = b.leaky(b.conv(b.depthwise(x, LSt0Weight, LSt0Bias, rows), L431, L432), kLeakySlope);
  const int mixed = b.add(x, joined);
  x = b.leaky(b.conv(mixed, L434, L435), kLeakySlope);
  x = b.reshape(b.matrix(b.reshape(x, {1, 1, 33, 64}), L455), {1, 33, 1, 64});
  x = b.add(x, mixed);
  x = b.leaky(b.conv(x, L437, L438), kLeakySlope);
  x = b.leaky(b.conv(b.depthwise(x, LSt1Weight, LSt1Bias, rows), L440, L441), 0.0f);
  x = b.reshape(x, {1, 1, 1, 2112});
  x = b.gru(x, 2, {L473Scale, L473Offset, L474Scale, L474Offset, L473I8, L474I8, L475});
  x = b.gru(x, 3, {L493Scale, L493Offset, L494Scale, L494Offset, L493I8, L494I8, L495});
  x = b.reshape(b.leaky(b.dense(x, L496Scale, L496Offset, L496I8, LFcRnnBias), kLeakySlope), {1, 33, 1, 32});
  x = b.decoder(x, s4, LSkip0Weight, LSkip0Bias, LD0Weight, LD0Bias, L443, L444, kLeakySlope);
  x = b.decoder(x, s3, LSkip1Weight, LSkip1Bias, LD1Weight, LD1Bias, L446, L447, kLeakySlope);
  x = b.decoder(x, s2, LSkip2Weight, LSkip2Bias, LD2Weight, LD2Bias, L449, L450, kLeakySlope);
  x = b.decoder(x, s1, LSkip3Weight, LSkip3Bias, LD3Weight, LD3Bias, L452, L453, 0.0f);
  x = b.reshape(x, {1, 1, 1, 513});
  x = b.leaky(b.dense(x, L499Scale, L499Offset, L499I8, LOut0Bias), 0.0f);
  b.sigmoid(b.dense(x, L500Scale, L500Offset, L500I8, LOut2Bias));
  return nodes;
}

const std::vector<YnetNode>& Network() {
  static const std::vector<YnetNode> nodes = BuildNetwork();
  return nodes;
}

}  // namespace

const std::array<YnetLayer, kYnetLayers>& YnetLayerTable() {
  static const std::array<YnetLayer, kYnetLayers> table = MakeLayerTable();
  return table;
}

YnetEngine::YnetEngine() = default;
YnetEngine::~YnetEngine() = default;

int YnetEngine::init(std::shared_ptr<const std::vector<char>> weights) {
  if (!weights || weights->size() != kResidualNetworkBytes) return 12050;
  if (blob_) return blob_ == weights ? 0 : 12001;
  const char* base = weights->data();
  for (const YnetLayer& entry : YnetLayerTable()) {
    layers_[static_cast<size_t>(&entry - YnetLayerTable().data())] =
        nn::ConvertStored(base + entry.offset, entry.type, entry.count());
  }
  for (int input = 0; input < 3; ++input) {
    for (int part = 0; part < 3; ++part) {
      auto& v = normalisation_[static_cast<size_t>(input)][static_cast<size_t>(part)];
      v.resize(kYnetBins);
      const char* src = base + kHeaderBytes + (static_cast<size_t>(part) * 3 + static_cast<size_t>(input)) * kVectorBytes;
      for (int k = 0; k < kYnetBins; ++k) {
        v[static_cast<size_t>(k)] = nn::ReadFloat(src + 4 * k);
      }
    }
    for (auto& frame : history_[static_cast<size_t>(input)]) frame = normalisation_[static_cast<size_t>(input)][2];
  }
  for (nn::Tensor& t : tensors_) t = nn::Tensor{};
  state_magnitude_valid_ = {false, false};
  blob_ = std::move(weights);
  return 0;
}

int YnetEngine::execute(const float* f1, const float* f2, const float* f3, float* mask) {
  if (!f1 || !f2 || !f3 || !mask || !blob_) return AEC_ERR_NULL;
  const float* inputs[3] = {f1, f2, f3};
  for (size_t i = 0; i < 3; ++i) {
    const auto& scale = normalisation_[i][0];
    const auto& offset = normalisation_[i][1];
    auto& newest = history_[i][kYnetHistory - 1];
    for (size_t k = 0; k < kYnetBins; ++k) newest[k] = inputs[i][k] * scale[k] + offset[k];
  }
  // Input tensors: six frames of one input followed by six of the next.
  for (int t = 0; t < 2; ++t) {
    nn::Tensor& in = tensors_[static_cast<size_t>(t)];
    in.shape(1, 2 * kYnetHistory, kYnetBins, 1);
    for (int f = 0; f < 2 * kYnetHistory; ++f) {
      const auto& frame = history_[static_cast<size_t>(t + f / kYnetHistory)][static_cast<size_t>(f % kYnetHistory)];
      std::copy(frame.begin(), frame.end(), in.data.begin() + static_cast<long>(f) * kYnetBins);
    }
  }
  const auto& network = Network();
  for (size_t i = 0; i < network.size(); ++i) {
    if (!runNode(static_cast<int>(i))) return -1;
  }
  const nn::Tensor& out = tensors_[kYnetTensors - 1];
  if (out.count() != kYnetBins) return -1;
  // A blob carrying infinities or NaN gives no usable mask.
  for (float v : out.data) {
    if (!std::isfinite(v)) return -1;
  }
  std::copy(out.data.begin(), out.data.end(), mask);
  for (auto& frames : history_) std::rotate(frames.begin(), frames.begin() + 1, frames.end());
  return 0;
}

bool YnetEngine::runNode(int index) {
  const YnetNode& n = Network()[static_cast<size_t>(index)];
  const nn::Tensor& a = tensors_[static_cast<size_t>(n.a)];
  nn::Tensor* out = &tensors_[static_cast<size_t>(n.out)];
  const auto& table = YnetLayerTable();
  switch (n.kind) {
    case kTranspose: return nn::Transpose(a, out);
    case kDepthwise: {
      nn::Window w = n.win;
      return a.c() == table[static_cast<size_t>(n.layers[0])].d0 &&
             nn::ConvolveDepthwise(a, layer(n.layers[0]), layer(n.layers[1]), w, out);
    }
    case kConvolution: {
      const YnetLayer& weight = table[static_cast<size_t>(n.layers[0])];
      // Weights are (out, in, kh, kw); the 1x3 entries list their rows second.
      const int in_channels = static_cast<int>(weight.count()) / (weight.d0 * n.win.kh * n.win.kw);
      return a.c() == in_channels && nn::Convolve(a, layer(n.layers[0]), layer(n.layers[1]), weight.d0, n.win, out);
    }
    case kLeaky: return nn::LeakyRectify(a, n.slope, out);
    case kMaxPool: return nn::MaxPool(a, n.win, out);
    case kConcat: return nn::Concatenate(a, tensors_[static_cast<size_t>(n.b)], out);
    case kReshape: return nn::Reshape(a, n.dims, out);
    case kMatrix: return nn::MatrixOverPositions(a, layer(n.layers[0]), table[static_cast<size_t>(n.layers[0])].d2, out);
    case kAdd: return nn::Add(a, tensors_[static_cast<size_t>(n.b)], out);
    case kDense: return runDense(n);
    case kGru: return runGru(n);
    case kDepthwiseTransposed:
      return a.c() == table[static_cast<size_t>(n.layers[0])].d0 &&
             nn::ConvolveDepthwiseTransposed(a, layer(n.layers[0]), layer(n.layers[1]), n.win, out);
    case kSigmoid: return nn::Sigmoid(a, out);
  }
  return false;
}

bool YnetEngine::runDense(const YnetNode& n) {
  const nn::Tensor& in = tensors_[static_cast<size_t>(n.a)];
  const YnetLayer& weights = YnetLayerTable()[static_cast<size_t>(n.layers[2])];
  const int k_count = weights.d1, outputs = weights.d2;
  if (in.count() != k_count) return false;
  nn::Tensor* out = &tensors_[static_cast<size_t>(n.out)];
  if (!out->shape(1, 1, 1, outputs)) return false;
  const float* scale = layer(n.layers[0]);
  const float* bias = layer(n.layers[3]);
  const float amax = LargestMagnitude(in.data.data(), in.data.size(), 0.1f);
  quantised_x_.resize(static_cast<size_t>(k_count));
  for (int k = 0; k < k_count; ++k) {
    quantised_x_[static_cast<size_t>(k)] =
        static_cast<int16_t>(std::clamp(nn::RoundAway(in.data[static_cast<size_t>(k)] * 8192.0f / amax), -8192L, 8192L));
  }
  // Weights are [input][output]: one row per output, made contiguous once.
  const std::vector<int16_t>& rows = centred(n.layers[2], n.layers[1], outputs, k_count, false);
  for (int o = 0; o < outputs; ++o) {
    const int64_t acc = nn::DotCentred(&rows[static_cast<size_t>(o) * k_count], quantised_x_.data(), k_count);
    out->data[static_cast<size_t>(o)] = static_cast<float>(acc) * (amax / 8192.0f) * scale[o] + bias[o];
  }
  return true;
}

bool YnetEngine::runGru(const YnetNode& n) {
  const nn::Tensor& in = tensors_[static_cast<size_t>(n.a)];
  nn::Tensor& state = tensors_[static_cast<size_t>(n.b)];
  const size_t which = static_cast<size_t>(n.b - 2);
  const YnetLayer& input_weights = YnetLayerTable()[static_cast<size_t>(n.layers[4])];
  const int k_count = input_weights.d3, rows = 3 * kHidden;
  if (in.count() != k_count || input_weights.d2 != rows) return false;
  if (state.data.empty() && !state.shape(1, 1, 1, kHidden)) return false;
  if (state.count() != kHidden) return false;
  nn::Tensor* out = &tensors_[static_cast<size_t>(n.out)];
  if (!out->shape(1, 1, 1, kHidden)) return false;
  const float* scale_ih = layer(n.layers[0]);
  const float* scale_hh = layer(n.layers[2]);
  const float* bias = layer(n.layers[6]);  // input side, then recurrent side

  const float a_x = LargestMagnitude(in.data.data(), in.data.size(), 0.1f);
  const float l_x = a_x > 1.0f ? 8192.0f : 127.0f;
  quantised_x_.resize(static_cast<size_t>(k_count));
  for (int i = 0; i < k_count; ++i) {
    const long q = nn::RoundAway(in.data[static_cast<size_t>(i)] * l_x / a_x);
    quantised_x_[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(q, -8192L, 8192L));
  }
  const float a_h = state_magnitude_valid_[which] ? state_magnitude_[which]
                                                  : LargestMagnitude(state.data.data(), state.data.size(), 0.1f);
  const float l_h = a_h > 1.0f ? 32767.0f : 127.0f;
  quantised_h_.resize(kHidden);
  for (int j = 0; j < kHidden; ++j) {
    const long q = nn::RoundAway(state.data[static_cast<size_t>(j)] * l_h / a_h);
    quantised_h_[static_cast<size_t>(j)] = static_cast<int16_t>(std::clamp(q, static_cast<long>(-l_h), static_cast<long>(l_h)));
  }
  gi_.resize(static_cast<size_t>(rows));
  gh_.resize(static_cast<size_t>(rows));
  const std::vector<int16_t>& input_rows = centred(n.layers[4], n.layers[1], rows, k_count, true);
  const std::vector<int16_t>& state_rows = centred(n.layers[5], n.layers[3], rows, kHidden, true);
  for (int r = 0; r < rows; ++r) {
    // Sums in 64 bits: 2112 inputs of up to 8192 times weights of up to 255
    // overflow 32 bits.
    const int64_t acc_x = nn::DotCentred(&input_rows[static_cast<size_t>(r) * k_count], quantised_x_.data(), k_count);
    const int64_t acc_h = nn::DotCentred(&state_rows[static_cast<size_t>(r) * kHidden], quantised_h_.data(), kHidden);
    gi_[static_cast<size_t>(r)] = static_cast<float>(acc_x) * (a_x / l_x) * scale_ih[r] + bias[r];
    gh_[static_cast<size_t>(r)] = static_cast<float>(acc_h) * (a_h / l_h) * scale_hh[r] + bias[rows + r];
  }
  for (int u = 0; u < kHidden; ++u) {
    const size_t U = static_cast<size_t>(u), H = kHidden;
    const float z = RationalSigmoid(gi_[U] + gh_[U]);
    const float reset = RationalSigmoid(gi_[H + U] + gh_[H + U]);
    const float candidate = RationalTanh(gi_[2 * H + U] + reset * gh_[2 * H + U]);
    out->data[U] = z * state.data[U] + (1.0f - z) * candidate;
  }
  state.data = out->data;
  state_magnitude_[which] = LargestMagnitude(out->data.data(), out->data.size(), 0.1f);
  state_magnitude_valid_[which] = true;
  return true;
}

const std::vector<int16_t>& YnetEngine::centred(int weights, int zero_points, int rows, int length, bool by_rows) {
  std::vector<int16_t>& c = centred_[static_cast<size_t>(weights)];
  if (c.empty()) c = nn::CentredRows(layer(weights), layer(zero_points), rows, length, by_rows);
  return c;
}

int YnetEngine::clear(int frames, float factor) {
  if (!blob_) return 12001;
  if (frames >= 1 && frames <= kYnetHistory) {
    for (size_t i = 0; i < 3; ++i) {
      for (int f = 0; f < frames; ++f) history_[i][static_cast<size_t>(f)] = normalisation_[i][2];
    }
  }
  if (factor >= 0.0f && factor < 1.0f) {
    for (int s = 2; s <= 3; ++s) {
      for (float& v : tensors_[static_cast<size_t>(s)].data) v *= factor;
    }
  }
  return 0;
}

}  // namespace orvan::dorevi
