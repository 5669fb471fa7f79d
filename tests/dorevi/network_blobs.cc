#include "network_blobs.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dorevi/ains_engine.h"
#include "dorevi/model_blob.h"
#include "dorevi/ynet_engine.h"

namespace orvan::dorevi::testing {
namespace {

void Store(char* at, int type, float v) {
  if (type == 0) {
    std::memcpy(at, &v, 4);
  } else if (type == 1) {
    const uint16_t h = FloatToHalf(v);
    std::memcpy(at, &h, 2);
  } else {
    at[0] = static_cast<char>(static_cast<int8_t>(std::lround(v)));
  }
}

int Width(int type) { return type == 0 ? 4 : type == 1 ? 2 : 1; }

// Small values: weights in [-1, 1) for floats, [-20, 20] for bytes.
float Pseudo(uint32_t* state, int type) {
  *state = *state * 1664525u + 1013904223u;
  const float unit = static_cast<float>(*state >> 8) / static_cast<float>(1u << 24);
  return type == 0 || type == 1 ? std::round((unit * 2 - 1) * 64) / 64 : std::round((unit * 2 - 1) * 20);
}

}  // namespace

uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const float magnitude = std::fabs(value);
  if (magnitude == 0) return sign;
  if (std::isinf(value)) return static_cast<uint16_t>(sign | 0x7c00u);
  if (std::isnan(value)) return static_cast<uint16_t>(sign | 0x7e00u);
  int exponent = 0;
  const float fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent, fraction in [0.5, 1)
  int e = exponent - 1 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  if (e <= 0) {  // subnormal
    const long m = std::lround(std::ldexp(magnitude, 24));
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(m));
  }
  long m = std::lround((fraction * 2 - 1) * 1024);
  if (m == 1024) {
    m = 0;
    ++e;
  }
  return static_cast<uint16_t>(sign | (e << 10) | m);
}

YnetBlob::YnetBlob() : bytes_(kResidualNetworkBytes, 0) {
  const char header[] = "v3_2 ynet_release_3.2.6 v3_2_f16_i8_01 1746928 ";
  std::memcpy(bytes_.data(), header, sizeof header - 1);
  for (int input = 0; input < 3; ++input) setInput(input, 0, [](size_t) { return 1.0f; });
}

YnetBlob& YnetBlob::set(const std::string& name, const std::function<float(size_t)>& value) {
  for (const YnetLayer& layer : YnetLayerTable()) {
    if (name != layer.name) continue;
    for (size_t i = 0; i < layer.count(); ++i) Store(&bytes_[layer.offset + i * Width(layer.type)], layer.type, value(i));
    return *this;
  }
  throw std::invalid_argument("no layer " + name);
}

YnetBlob& YnetBlob::setInput(int input, int part, const std::function<float(size_t)>& value) {
  const size_t base = 256 + (static_cast<size_t>(part) * 3 + static_cast<size_t>(input)) * kYnetBins * 4;
  for (size_t k = 0; k < kYnetBins; ++k) Store(&bytes_[base + 4 * k], 0, value(k));
  return *this;
}

YnetBlob& YnetBlob::randomise(uint32_t seed) {
  for (const YnetLayer& layer : YnetLayerTable()) {
    set(layer.name, [&](size_t) { return Pseudo(&seed, layer.type) * (layer.type == 0 ? 0.01f : 1.0f); });
  }
  return *this;
}

AinsBlob::AinsBlob() : bytes_(kNoiseModelBytes, 0) {
  std::memcpy(bytes_.data() + kNoiseModelMarkerOffset, kNoiseModelMarker, sizeof kNoiseModelMarker - 1);
  setScale([](size_t) { return 1.0f; });
}

AinsBlob& AinsBlob::set(const std::string& name, const std::function<float(size_t)>& value) {
  for (const AinsLayer& layer : AinsLayerTable()) {
    if (name != layer.name) continue;
    if (layer.offset == 0) throw std::invalid_argument("layer " + name + " is not stored");
    for (size_t i = 0; i < layer.count(); ++i) Store(&bytes_[layer.offset + i * Width(layer.type)], layer.type, value(i));
    return *this;
  }
  throw std::invalid_argument("no layer " + name);
}

AinsBlob& AinsBlob::setScale(const std::function<float(size_t)>& value) {
  for (size_t k = 0; k < kAinsBins; ++k) Store(&bytes_[256 + 4 * k], 0, value(k));
  return *this;
}

AinsBlob& AinsBlob::setOffset(const std::function<float(size_t)>& value) {
  for (size_t k = 0; k < kAinsBins; ++k) Store(&bytes_[2312 + 4 * k], 0, value(k));
  return *this;
}

AinsBlob& AinsBlob::randomise(uint32_t seed) {
  for (const AinsLayer& layer : AinsLayerTable()) {
    if (layer.offset == 0) continue;
    set(layer.name, [&](size_t) { return Pseudo(&seed, layer.type) * (layer.type == 0 ? 0.01f : 1.0f); });
  }
  return *this;
}

}  // namespace orvan::dorevi::testing
