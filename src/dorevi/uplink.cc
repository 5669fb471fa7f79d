// The aec_uplink_ functions: a configuration becomes a tree of nodes (leaf,
// stereo pair, channel array, mono-render wrapper) and every call walks it.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "dorevi/model_blob.h"
#include "dorevi/uplink_leaf.h"
#include "orvan/dorevi/aec_uplink.h"

using orvan::dorevi::RatePairAccepted;
using orvan::dorevi::UplinkLeaf;

enum class NodeKind { kLeaf, kPair, kArray, kWrapper };

struct aec_uplink {
  NodeKind kind = NodeKind::kLeaf;
  aec_uplink_config config{};
  std::unique_ptr<UplinkLeaf> leaf;
  std::vector<std::unique_ptr<aec_uplink>> children;  // pair: left, right
  int ans_mode = -1;
  std::vector<char> array_model;
  std::vector<int16_t> scratch_in, scratch_out;
};

namespace {

constexpr int kMaxStream = 3;
constexpr int kDefaultSampleRate = 16000;
constexpr int kDefaultFilterLength = 128;

int Create(const aec_uplink_config& config, std::unique_ptr<aec_uplink>* out);

// Children made from copies of the configuration; 12050 from any child is
// kept, any other failure returned.
int AddChild(aec_uplink* node, const aec_uplink_config& config, bool* unavailable) {
  std::unique_ptr<aec_uplink> child;
  const int result = Create(config, &child);
  if (result == AEC_WARN_AI_NLP_UNAVAILABLE) {
    *unavailable = true;
  } else if (result != AEC_OK) {
    return result;
  }
  node->children.push_back(std::move(child));
  return AEC_OK;
}

int Create(const aec_uplink_config& in, std::unique_ptr<aec_uplink>* out) {
  out->reset();
  aec_uplink_config config = in;
  if (config.nlp_mode != 0 && config.processing_rate_hz != 16000) config.processing_rate_hz = 16000;
  if (!RatePairAccepted(config.sample_rate_hz, config.processing_rate_hz)) return AEC_ERR_SAMPLE_RATE;
  if (config.render_channels < 1 || config.capture_channels < 1) return AEC_ERR_CHANNELS;
  auto node = std::make_unique<aec_uplink>();
  node->config = config;
  bool unavailable = false;
  if (config.render_channels > 2 || (config.render_channels == 2 && !config.stereo_render)) {
    node->kind = NodeKind::kWrapper;
    aec_uplink_config child = config;
    child.render_channels = 1;
    if (int r = AddChild(node.get(), child, &unavailable); r != AEC_OK) return r;
  } else if (config.capture_channels >= 2) {
    node->kind = config.capture_channels == 2 ? NodeKind::kPair : NodeKind::kArray;
    aec_uplink_config child = config;
    child.capture_channels = 1;
    for (int c = 0; c < config.capture_channels; ++c) {
      if (int r = AddChild(node.get(), child, &unavailable); r != AEC_OK) return r;
      if (node->kind == NodeKind::kArray && node->children.back()->leaf) {
        node->children.back()->leaf->setArrayChild(true);
      }
    }
  } else {
    node->kind = NodeKind::kLeaf;
    int result = AEC_OK;
    node->leaf = std::make_unique<UplinkLeaf>(config, &result);
    if (result == AEC_WARN_AI_NLP_UNAVAILABLE) {
      unavailable = true;
    } else if (result != AEC_OK) {
      return result;
    }
  }
  *out = std::move(node);
  return unavailable ? AEC_WARN_AI_NLP_UNAVAILABLE : AEC_OK;
}

// Visits every leaf in order; stops at the first non-zero result.
template <typename F>
int ForEachLeaf(aec_uplink* node, F&& f) {
  if (node->kind == NodeKind::kLeaf) return f(*node->leaf);
  for (auto& child : node->children) {
    if (int r = ForEachLeaf(child.get(), f); r != AEC_OK) return r;
  }
  return AEC_OK;
}

int Render(aec_uplink* node, int stream, const int16_t* samples, size_t frames) {
  const int rate_chunk = node->config.sample_rate_hz / 100;
  switch (node->kind) {
    case NodeKind::kLeaf:
      return node->leaf->processRender(stream, samples, frames);
    case NodeKind::kWrapper: {
      if (frames % static_cast<size_t>(rate_chunk) != 0) return AEC_ERR_ARGUMENT;
      const int channels = node->config.render_channels;
      node->scratch_in.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        int sum = 0;
        for (int c = 0; c < channels; ++c) sum += samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        node->scratch_in[i] = static_cast<int16_t>(sum / channels);  // toward zero
      }
      return Render(node->children[0].get(), stream, node->scratch_in.data(), frames);
    }
    case NodeKind::kPair:
    case NodeKind::kArray:
      for (auto& child : node->children) {
        if (int r = Render(child.get(), stream, samples, frames); r != AEC_OK) return r;
      }
      return AEC_OK;
  }
  return AEC_ERR_STATE;
}

int Capture(aec_uplink* node, const int16_t* in, int16_t* out, size_t frames, int flag) {
  switch (node->kind) {
    case NodeKind::kLeaf:
      return node->leaf->processCapture(in, out, frames);
    case NodeKind::kWrapper:
      return Capture(node->children[0].get(), in, out, frames, flag);
    case NodeKind::kPair:
    case NodeKind::kArray: {
      // An array: chunk by chunk, every channel in order, the later ones
      // steered by the first.
      const size_t channels = node->children.size();
      const size_t chunk = static_cast<size_t>(node->config.sample_rate_hz / 100);
      if (frames % chunk != 0) return AEC_ERR_ARGUMENT;
      if (node->kind == NodeKind::kPair && node->children[0]->leaf && node->children[1]->leaf) {
        UplinkLeaf& left = *node->children[0]->leaf;
        UplinkLeaf& right = *node->children[1]->leaf;
        // At 16 kHz a pair whose noise mode is negative suppresses its right
        // channel against the noise the left one hears.
        const bool borrow = node->config.sample_rate_hz == 16000 && node->ans_mode < 0;
        right.borrowNoiseReference(borrow ? &left : nullptr);
        return UplinkLeaf::ProcessCapturePair(left, right, in, out, frames);
      }
      node->scratch_in.resize(chunk);
      node->scratch_out.resize(chunk);
      UplinkLeaf* first = node->children[0]->leaf.get();
      const bool array = node->kind == NodeKind::kArray && first;
      const bool shared_noise = array && channels >= 2 && first->auxNoise() &&
                                node->children[1]->leaf && node->children[1]->leaf->auxNoise();
      if (array) first->deferNoiseStatistics(channels >= 2 && first->auxNoise());
      for (size_t at = 0; at < frames; at += chunk) {
        float noise[orvan::dorevi::AuxNoiseStatistics::kHandOverBins];
        const float first_voice = array ? first->voiceProbability() : 0.0f;
        if (shared_noise) first->auxNoise()->noise(noise);
        for (size_t c = 0; c < channels; ++c) {
          UplinkLeaf* leaf = node->children[c]->leaf.get();
          if (array && c > 0 && leaf) {
            // Later children follow the first one's talker and noise.
            if (shared_noise && leaf->auxNoise()) leaf->overrideNoiseEstimate(noise);
            leaf->overrideVoice(first_voice, first->voiceProbability());
          }
          for (size_t i = 0; i < chunk; ++i) node->scratch_in[i] = in[(at + i) * channels + c];
          if (int r = Capture(node->children[c].get(), node->scratch_in.data(), node->scratch_out.data(), chunk, flag);
              r != AEC_OK) {
            return r;
          }
          for (size_t i = 0; i < chunk; ++i) out[(at + i) * channels + c] = node->scratch_out[i];
        }
        if (array) {
          bool far_active = false;
          for (auto& child : node->children) {
            const auto* aec = child->leaf ? child->leaf->echoCanceller() : nullptr;
            far_active = far_active || (aec && aec->farLevelOver45());
          }
          first->feedDeferredNoise(far_active);
        }
      }
      return AEC_OK;
    }
  }
  return AEC_ERR_STATE;
}

// Exceptions (allocation above all) never cross the C boundary.
template <typename F>
int Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return AEC_ERR_ARGUMENT;
  } catch (...) {
    return AEC_ERR_STATE;
  }
}

}  // namespace

extern "C" {

int aec_uplink_default_config(aec_uplink_config* config) {
  if (!config) return AEC_ERR_NULL;
  *config = aec_uplink_config{};
  config->sample_rate_hz = kDefaultSampleRate;
  config->processing_rate_hz = kDefaultSampleRate;
  config->render_channels = 1;
  config->capture_channels = 1;
  config->filter_length = kDefaultFilterLength;
  config->nlp_level = 1;
  config->fixed_delay_ms = -1;
  config->aec_enabled = 1;
  config->ans_enabled = 1;
  config->agc_enabled = 1;
  return AEC_OK;
}

int aec_uplink_create(const aec_uplink_config* config, aec_uplink** out) {
  if (out) *out = nullptr;
  if (!config || !out) return AEC_ERR_NULL;
  return Guarded([&] {
    std::unique_ptr<aec_uplink> node;
    const int result = Create(*config, &node);
    if (result == AEC_OK || result == AEC_WARN_AI_NLP_UNAVAILABLE) *out = node.release();
    return result;
  });
}

aec_uplink* aec_uplink_destroy(aec_uplink* uplink) {
  delete uplink;
  return nullptr;
}

int aec_uplink_process_render_audio(aec_uplink* uplink, int stream, const int16_t* samples, size_t frames) {
  if (!uplink || !samples) return AEC_ERR_NULL;
  if (frames == 0 || frames % 160 != 0 || stream < 0 || stream > kMaxStream) return AEC_ERR_ARGUMENT;
  return Guarded([&] { return Render(uplink, stream, samples, frames); });
}

int aec_uplink_process_capture_audio(aec_uplink* uplink, const int16_t* in, int16_t* out, size_t frames, int flag) {
  if (!uplink || !in || !out) return AEC_ERR_NULL;
  if (frames == 0 || frames % static_cast<size_t>(uplink->config.sample_rate_hz / 100) != 0) return AEC_ERR_ARGUMENT;
  return Guarded([&] { return Capture(uplink, in, out, frames, flag); });
}

int aec_uplink_set_agc_mode(aec_uplink* uplink, int mode) {
  if (!uplink) return AEC_ERR_NULL;
  return ForEachLeaf(uplink, [mode](UplinkLeaf& leaf) {
    if (!leaf.gainControl()) return static_cast<int>(AEC_ERR_CHANNELS);
    return leaf.gainControl()->setMode(mode);
  });
}

int aec_uplink_set_ans_mode(aec_uplink* uplink, int mode) {
  if (!uplink) return AEC_ERR_NULL;
  const int result = ForEachLeaf(uplink, [mode](UplinkLeaf& leaf) {
    if (!leaf.noiseSuppressor()) return static_cast<int>(AEC_ERR_CHANNELS);
    return leaf.setNoiseMode(mode) ? static_cast<int>(AEC_OK) : static_cast<int>(AEC_ERR_CHANNELS);
  });
  if (result != AEC_OK) return result;
  if (uplink->kind == NodeKind::kPair || uplink->kind == NodeKind::kArray) uplink->ans_mode = mode;
  if (uplink->kind == NodeKind::kArray) {
    for (auto& child : uplink->children) {
      if (child->leaf) child->leaf->setNoiseBypass(mode >= 0);
    }
  }
  return AEC_OK;
}

int aec_uplink_set_ans_model(aec_uplink* uplink, const void* blob, size_t bytes) {
  if (!uplink) return AEC_ERR_NULL;
  if (!blob && bytes != 0) return AEC_ERR_NULL;
  if (blob && !orvan::dorevi::NoiseModelBlobValid(blob, bytes)) return AEC_ERR_ARGUMENT;
  // A mono-render wrapper hands the model to its child: a stereo pair
  // behind it still shares one network between its channels.
  if (uplink->kind == NodeKind::kWrapper) return aec_uplink_set_ans_model(uplink->children[0].get(), blob, bytes);
  return Guarded([&] {
    if (uplink->kind == NodeKind::kArray && uplink->children.size() != 3) {
      if (blob) {
        const char* b = static_cast<const char*>(blob);
        uplink->array_model.assign(b, b + bytes);
      } else {
        uplink->array_model.clear();
      }
      return static_cast<int>(AEC_OK);
    }
    if (uplink->kind == NodeKind::kPair) {
      // One network for the pair: the left channel runs it, the right one
      // takes its gains.
      UplinkLeaf* left = uplink->children[0]->leaf.get();
      UplinkLeaf* right = uplink->children[1]->leaf.get();
      if (!left || !right || !left->noiseSuppressor() || !right->noiseSuppressor()) {
        return static_cast<int>(AEC_ERR_CHANNELS);
      }
      if (!left->setNoiseModel(blob, bytes)) return static_cast<int>(AEC_ERR_ARGUMENT);
      right->followNoiseOf(blob ? left : nullptr);
      return static_cast<int>(AEC_OK);
    }
    return ForEachLeaf(uplink, [&](UplinkLeaf& leaf) {
      if (!leaf.noiseSuppressor()) return static_cast<int>(AEC_ERR_CHANNELS);
      return leaf.setNoiseModel(blob, bytes) ? static_cast<int>(AEC_OK) : static_cast<int>(AEC_ERR_ARGUMENT);
    });
  });
}

int aec_uplink_set_capture_level(aec_uplink* uplink, int level) {
  if (!uplink) return AEC_ERR_NULL;
  return ForEachLeaf(uplink, [level](UplinkLeaf& leaf) {
    if (!leaf.gainControl()) return static_cast<int>(AEC_ERR_CHANNELS);
    return leaf.gainControl()->setCaptureLevel(level);
  });
}

int aec_uplink_get_capture_level(aec_uplink* uplink, int* out) {
  if (!uplink || !out) return AEC_ERR_NULL;
  switch (uplink->kind) {
    case NodeKind::kLeaf:
      if (!uplink->leaf->gainControl()) return AEC_ERR_CHANNELS;
      *out = uplink->leaf->gainControl()->captureLevel();
      return AEC_OK;
    case NodeKind::kWrapper:
      return aec_uplink_get_capture_level(uplink->children[0].get(), out);
    case NodeKind::kPair:
    case NodeKind::kArray: {
      long sum = 0;
      for (auto& child : uplink->children) {
        int level = 0;
        if (int r = aec_uplink_get_capture_level(child.get(), &level); r != AEC_OK) return r;
        sum += level;
      }
      *out = uplink->children.empty() ? 0 : static_cast<int>(sum / static_cast<long>(uplink->children.size()));
      return AEC_OK;
    }
  }
  return AEC_ERR_STATE;
}

int aec_uplink_get_echo_stats(aec_uplink* uplink, aec_echo_stats* out) {
  if (!uplink || !out) return AEC_ERR_NULL;
  if (uplink->kind != NodeKind::kLeaf || !uplink->leaf->echoCanceller()) return AEC_ERR_STATE;
  uplink->leaf->echoCanceller()->stats(out);
  return AEC_OK;
}

int aec_uplink_set_residual_weights(const void* blob, size_t bytes) {
  return Guarded([&] { return orvan::dorevi::InstallResidualNetwork(blob, bytes); });
}

int aec_uplink_translate_aec_error(int code) {
  switch (code) {
    case AEC_OK: return 0;
    case AEC_ERR_STATE: return -4;
    case AEC_ERR_CHANNELS: return -6;
    case AEC_WARN_AI_NLP_UNAVAILABLE: return -13;
    default: return -1;
  }
}

}  // extern "C"
