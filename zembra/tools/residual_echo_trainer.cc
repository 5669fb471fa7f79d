// Trains the residual echo estimator's network on synthetic rooms and writes
// it as a model file libzembra runs.
//
//   zembra-model-trainer OUT.tflite [--rooms N] [--epochs N] [--hidden N]
//       [--seed N] [--threads N] [--examples FILE] [--over-weight W]
//       [--log-weight W] [--far-murmur P] [--shift S]...
//   zembra-model-trainer --evaluate MODEL [--rooms N] [--seed N]
//
// The rooms: espeak-ng speech (voices and texts of the trainer's own), now
// and then a murmur (modulated noise) as the near talker, or with
// --far-murmur P as the far end of that share of rooms; loudspeakers driven
// from clean to hard, echo paths of random delay, gain, length and colour,
// changes of path, near-end talkers, noise of several colours and levels.
// AEC3 runs on each room with a recorder in place of the estimator, giving
// the network's features block by block. The target per bin: the share of
// the linear filter's output the suppressor may take away, everything but
// the near-end talker, and the room's noise where no echo covers it. The
// parts come from runs of AEC3 on each part of the capture alone (no far
// end, so the spectra are the part's own in the same blocks). Only blocks
// whose linear estimate AEC3 can use are learnt from: the estimator answers
// only there.
//
// The network: features -> hidden (RELU) -> bins (logistic), trained with
// cross-entropy; --over-weight makes calling the near talker echo cost more
// than missing echo, --log-weight adds an error on the share's logarithm.
// --examples keeps the rooms' examples in FILE (made when it is missing), so
// that other networks train on the same rooms without AEC3 again. Each
// --shift S is added to the output logits of one written file (the first to
// OUT, the next to OUT.shift1, ...), each evaluated.
//
// The evaluation runs libzembra with the model and without it on rooms of
// another seed: single-talk ERLE, the output level against the near talker
// in double talk, and how much of the talker the output keeps.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "api/scoped_refptr.h"
#include "dense_model_writer.h"
#include "estimator_features.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/aec3/neural_residual_echo_estimator.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "support/echo/echo_scenario.h"
#include "support/echo/speech.h"
#include "zembra/zembra.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = kRate / 100;
using orvan::zembra::kEstimatorBins;
using orvan::zembra::kEstimatorFeatures;
constexpr double kFullScale = 32768.0;
constexpr double kRoomSeconds = 14.0;

// ---------------------------------------------------------------- speech

struct Voice {
  const char* name;
  int words_per_minute;
};

// Voices and texts of the trainer's own.
constexpr Voice kVoices[] = {
    {"en-gb+m3", 160},          {"en-gb-scotland+f2", 150}, {"en-029+m1", 170},
    {"en-gb-x-rp+f4", 145},     {"de+m2", 155},             {"fr+f1", 165},
    {"es+m4", 175},             {"nl+f5", 150},             {"it+m6", 160},
    {"en-us-nyc+f1", 180},      {"en-gb-x-gbcwmd+m7", 140}, {"pl+f2", 155},
    {"sv+m1", 150},             {"en-gb+f5", 185},          {"pt+m3", 160},
    {"en-gb-x-gbclan+croak", 150},
};
constexpr const char* kTexts[] = {
    "Could you send me the slides after the meeting? I would like to read them again tonight.",
    "The weather turned cold this week, so we moved the garden party to the hall next door.",
    "Four hundred and twelve people signed up, which is more than we had hoped for in spring.",
    "If the train is late again, take a taxi from the airport and keep the receipt for me.",
    "She said the printer on the second floor has been broken since Monday afternoon.",
    "Let me share my screen. Can everyone see the chart with the monthly figures now?",
    "Our team finished the first version, but testing will take another two weeks at least.",
    "Turn left at the bakery, walk past the old church, and the office is on your right.",
};

std::vector<int16_t> Speak(const Voice& voice, const char* text) {
  // Fixed voices and texts only: nothing from outside reaches the command.
  return orvan::test::Spoken(voice.name, voice.words_per_minute, text, kRate);
}

// ---------------------------------------------------------------- rooms

struct Room {
  std::vector<double> render, echo, speech, noise;
  double near_from_s = -1;  // negative: no near talker (single talk)
};

double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i) sum += x[i] * x[i];
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

void ScaleTo(std::vector<double>& x, double dbfs) {
  const double now = Rms(x);
  if (now <= 0) return;
  const double want = kFullScale * std::pow(10.0, dbfs / 20);
  for (double& v : x) v *= want / now;
}

// Random clips of one talker with pauses between them.
std::vector<double> Talk(const std::vector<std::vector<int16_t>>& clips, size_t count,
                         std::mt19937& random) {
  std::vector<double> x(count, 0.0);
  std::uniform_int_distribution<size_t> pick(0, clips.size() - 1);
  std::uniform_real_distribution<double> pause(0.05, 0.9);
  size_t at = static_cast<size_t>(pause(random) * kRate);
  while (at < count) {
    const auto& clip = clips[pick(random)];
    for (size_t i = 0; i < clip.size() && at < count; ++i) x[at++] = clip[i];
    at += static_cast<size_t>(pause(random) * kRate);
  }
  return x;
}

// A talker that is no voice: low-passed noise whose loudness rises and falls
// like syllables, with pauses (speech-like signals of other sources).
std::vector<double> Murmur(size_t count, std::mt19937& random) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  const double a = std::exp(-2 * M_PI * (800 + 3200 * u(random)) / kRate);
  const double rate_hz = 2.5 + 3.5 * u(random);
  std::vector<double> x(count);
  double low = 0, phase = 2 * M_PI * u(random);
  bool talking = true;
  size_t next_turn = static_cast<size_t>((1 + 3 * u(random)) * kRate);
  for (size_t i = 0; i < count; ++i) {
    if (i == next_turn) {
      talking = !talking;
      next_turn += static_cast<size_t>((talking ? 1 + 3 * u(random) : 0.2 + 0.8 * u(random)) * kRate);
    }
    low = (1 - a) * gauss(random) + a * low;
    phase += 2 * M_PI * rate_hz / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(phase + std::sin(0.31 * phase));
    x[i] = talking ? low * envelope : 0.0;
  }
  return x;
}

struct Path {
  size_t delay = 0;
  std::vector<double> taps;
};

Path RandomPath(std::mt19937& random) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  Path p;
  p.delay = static_cast<size_t>((5 + 245 * u(random)) * kRate / 1000);
  const size_t tail = static_cast<size_t>((15 + 185 * u(random)) * kRate / 1000);
  const double time_constant = (3 + 57 * u(random)) * kRate / 1000;
  const double direct = 0.4 + 0.6 * u(random);
  p.taps.resize(tail);
  for (size_t k = 0; k < tail; ++k) {
    p.taps[k] = (k == 0 ? direct : 0.3 * gauss(random)) * std::exp(-static_cast<double>(k) / time_constant);
  }
  // Colour: a one-pole low-pass (small loudspeakers, covered microphones)
  // or none.
  if (u(random) < 0.6) {
    const double cutoff = 1500 + 6500 * u(random);
    const double a = std::exp(-2 * M_PI * cutoff / kRate);
    double state = 0;
    for (double& t : p.taps) {
      state = (1 - a) * t + a * state;
      t = state;
    }
  }
  double energy = 0;
  for (double t : p.taps) energy += t * t;
  const double gain = std::pow(10.0, (-16 + 16 * u(random)) / 20) / std::sqrt(energy);
  for (double& t : p.taps) t *= gain;
  return p;
}

// In-place radix-2 FFT (inverse when `inverse`, unscaled).
void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The echo of what the loudspeaker played, through one path or another;
// `played` is transformed once for paths that need the same FFT size.
class Echoes {
 public:
  explicit Echoes(const std::vector<double>& played) : played_(played) {}

  // Adds the echo through `path` to out[from, to).
  void Add(const Path& path, size_t from, size_t to, std::vector<double>& out) {
    size_t n = 1;
    while (n < played_.size() + path.taps.size()) n <<= 1;
    if (played_spectrum_.size() != n) {
      played_spectrum_.assign(n, 0.0);
      for (size_t i = 0; i < played_.size(); ++i) played_spectrum_[i] = played_[i];
      Fft(played_spectrum_, false);
    }
    std::vector<std::complex<double>> x(n), h(n);
    for (size_t i = 0; i < path.taps.size(); ++i) h[i] = path.taps[i];
    Fft(h, false);
    for (size_t i = 0; i < n; ++i) x[i] = played_spectrum_[i] * h[i];
    Fft(x, true);
    for (size_t i = std::max(from, path.delay); i < to; ++i) {
      out[i] += x[i - path.delay].real() / static_cast<double>(n);
    }
  }

 private:
  const std::vector<double>& played_;
  std::vector<std::complex<double>> played_spectrum_;
};

std::vector<double> Noise(size_t count, std::mt19937& random) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> x(count);
  const int colour = static_cast<int>(u(random) * 3);  // white, pink-ish, low rumble
  double a = 0, b = 0;
  for (size_t i = 0; i < count; ++i) {
    const double w = gauss(random);
    if (colour == 0) {
      x[i] = w;
    } else if (colour == 1) {
      a = 0.97 * a + 0.25 * w;
      x[i] = a + 0.3 * w;
    } else {
      b = 0.995 * b + 0.1 * w;
      x[i] = b + 0.05 * w;
    }
  }
  ScaleTo(x, -82 + 37 * u(random));
  return x;
}

// Share of rooms whose far end is a murmur rather than a voice.
float far_murmur = 0;

// kind: -1 any, 0 single talk throughout, 1 double talk.
Room MakeRoom(const std::vector<std::vector<std::vector<int16_t>>>& talkers, uint32_t seed,
              int kind = -1) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const size_t count = static_cast<size_t>(kRoomSeconds * kRate);
  std::uniform_int_distribution<size_t> pick(0, talkers.size() - 1);
  const size_t far_talker = pick(random);
  size_t near_talker = pick(random);
  if (near_talker == far_talker) near_talker = (near_talker + 1) % talkers.size();

  Room room;
  room.render = u(random) < far_murmur ? Murmur(count, random) : Talk(talkers[far_talker], count, random);
  ScaleTo(room.render, -32 + 18 * u(random));
  const double shape = kind >= 0 ? 1.0 : u(random);
  if (shape < 0.1) {
    std::fill(room.render.begin(), room.render.end(), 0.0);  // nobody far away
  } else if (shape < 0.25) {
    const size_t stop = static_cast<size_t>((6 + 6 * u(random)) * kRate);
    std::fill(room.render.begin() + static_cast<long>(stop), room.render.end(), 0.0);
  }
  for (double& v : room.render) v = std::clamp(std::round(v), -kFullScale, kFullScale - 1);

  // The loudspeaker: clean, or bending peaks, sometimes lopsided.
  std::vector<double> played = room.render;
  if (u(random) > 0.2) {
    const double drive = 0.3 + 2.7 * u(random);
    const double lopsided = u(random) < 0.3 ? 0.2 * u(random) : 0;
    for (double& v : played) {
      const double x = v / kFullScale;
      v = (std::tanh(drive * x) / drive + lopsided * x * x) * kFullScale;
    }
  }
  room.echo.assign(count, 0.0);
  const Path path = RandomPath(random);
  const size_t change = u(random) < 0.25 ? static_cast<size_t>((5 + 5 * u(random)) * kRate) : count;
  Echoes echoes(played);
  echoes.Add(path, 0, change, room.echo);
  if (change < count) echoes.Add(RandomPath(random), change, count, room.echo);

  room.speech.assign(count, 0.0);
  const bool talks = u(random) < 0.55;
  if (kind == 1 || (kind < 0 && (talks || shape < 0.1))) {
    room.near_from_s = 2 + 7 * u(random);
    room.speech = u(random) < 0.2 ? Murmur(count, random) : Talk(talkers[near_talker], count, random);
    ScaleTo(room.speech, -38 + 20 * u(random));
    std::fill(room.speech.begin(),
              room.speech.begin() + static_cast<long>(room.near_from_s * kRate), 0.0);
  }
  room.noise = Noise(count, random);
  return room;
}

std::vector<int16_t> Pcm(const std::vector<double>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -kFullScale, kFullScale - 1)));
  }
  return out;
}

std::vector<int16_t> Sum(std::initializer_list<const std::vector<double>*> parts) {
  std::vector<double> x((*parts.begin())->size(), 0.0);
  for (const auto* p : parts) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += (*p)[i];
  }
  return Pcm(x);
}

// ---------------------------------------------------------------- AEC3 runs

struct BlockRecord {
  std::array<float, kEstimatorFeatures> features;  // formed where usable, as the estimator does
  std::array<float, kEstimatorBins> capture, output;
  bool usable = false;
};

class Recorder final : public webrtc::NeuralResidualEchoEstimator {
 public:
  explicit Recorder(std::vector<BlockRecord>* blocks) : blocks_(blocks) {}
  void Estimate(const BlockSpectra& block, MutableSpectra, MutableSpectra) override {
    BlockRecord r{};
    r.usable = block.linear_estimate_usable;
    if (r.usable) orvan::zembra::FormFeatures(block, 0, r.features);
    r.capture = block.capture[0];
    r.output = block.linear_output[0];
    blocks_->push_back(r);
  }

 private:
  std::vector<BlockRecord>* blocks_;
};

class RecordingFactory final : public webrtc::EchoControlFactory {
 public:
  explicit RecordingFactory(std::vector<BlockRecord>* blocks) : blocks_(blocks) {}
  std::unique_ptr<webrtc::EchoControl> Create(int rate, int render_channels,
                                              int capture_channels) override {
    blocks_->clear();  // a canceller made again starts over
    auto canceller = std::make_unique<webrtc::EchoCanceller3>(
        webrtc::EchoCanceller3Config(), absl::nullopt, rate, static_cast<size_t>(render_channels),
        static_cast<size_t>(capture_channels));
    canceller->SetNeuralResidualEchoEstimator(std::make_unique<Recorder>(blocks_));
    return canceller;
  }

 private:
  std::vector<BlockRecord>* blocks_;
};

// AEC3 as libzembra's plain, untuned instance sets it up, with the recorder:
// every block's spectra.
std::vector<BlockRecord> Record(const std::vector<int16_t>& render,
                                const std::vector<int16_t>& capture) {
  std::vector<BlockRecord> blocks;
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 32000;
  config.echo_canceller.enabled = true;
  config.echo_canceller.enforce_high_pass_filtering = true;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(std::make_unique<RecordingFactory>(&blocks));
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  const webrtc::StreamConfig stream(kRate, 1);
  std::vector<int16_t> render_out(kFrame), out(kFrame);
  for (size_t at = 0; at + kFrame <= capture.size(); at += kFrame) {
    apm->ProcessReverseStream(render.data() + at, stream, stream, render_out.data());
    apm->ProcessStream(capture.data() + at, stream, stream, out.data());
  }
  apm = nullptr;
  return blocks;
}

struct Examples {
  std::vector<float> features;  // kEstimatorFeatures per example
  std::vector<float> targets;   // kEstimatorBins per example
  size_t Count() const { return targets.size() / kEstimatorBins; }
};

// One room's examples: features as the estimator forms them, and the target.
Examples RoomExamples(const Room& room) {
  const std::vector<int16_t> render = Pcm(room.render);
  const std::vector<double> nothing(room.render.size(), 0.0);
  const std::vector<int16_t> silence = Pcm(nothing);
  const auto full = Record(render, Sum({&room.echo, &room.speech, &room.noise}));
  const auto speech = Record(silence, Pcm(room.speech));
  const auto noise = Record(silence, Pcm(room.noise));
  const auto echo = Record(silence, Pcm(room.echo));
  Examples e;
  const size_t blocks = std::min({full.size(), speech.size(), noise.size(), echo.size()});
  for (size_t b = 0; b < blocks; ++b) {
    const BlockRecord& r = full[b];
    // The estimator answers only where AEC3's linear estimate is usable.
    if (!r.usable) continue;
    e.features.insert(e.features.end(), r.features.begin(), r.features.end());
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      const double output = std::max(static_cast<double>(r.output[k]), 1e-3);
      // The room's noise may go where the echo stands above it (the
      // suppressor's comfort noise takes its place); elsewhere it stays.
      const bool covered = echo[b].capture[k] > noise[b].capture[k];
      const double keep = speech[b].capture[k] + (covered ? 0.0 : noise[b].capture[k]);
      e.targets.push_back(static_cast<float>(std::clamp(1.0 - keep / output, 0.0, 1.0)));
    }
  }
  return e;
}

bool SaveExamples(const std::string& path, const Examples& data, const Examples& check) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const Examples* e : {&data, &check}) {
    const uint64_t count = e->Count();
    ok = ok && std::fwrite(&count, sizeof count, 1, f) == 1 &&
         std::fwrite(e->features.data(), sizeof(float), e->features.size(), f) == e->features.size() &&
         std::fwrite(e->targets.data(), sizeof(float), e->targets.size(), f) == e->targets.size();
  }
  return std::fclose(f) == 0 && ok;
}

bool LoadExamples(const std::string& path, Examples& data, Examples& check) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  for (Examples* e : {&data, &check}) {
    uint64_t count = 0;
    ok = ok && std::fread(&count, sizeof count, 1, f) == 1 && count < (uint64_t{1} << 26);
    if (!ok) break;
    e->features.resize(count * kEstimatorFeatures);
    e->targets.resize(count * kEstimatorBins);
    ok = std::fread(e->features.data(), sizeof(float), e->features.size(), f) == e->features.size() &&
         std::fread(e->targets.data(), sizeof(float), e->targets.size(), f) == e->targets.size();
  }
  std::fclose(f);
  return ok;
}

// ---------------------------------------------------------------- network

struct Network {
  std::vector<int> sizes;  // kEstimatorFeatures, hidden..., kEstimatorBins
  std::vector<std::vector<float>> w, b;
  std::vector<float> mean, scale;  // input normalisation, folded in at export

  void Init(const std::vector<int>& s, std::mt19937& random) {
    sizes = s;
    w.clear();
    b.clear();
    for (size_t l = 0; l + 1 < sizes.size(); ++l) {
      std::normal_distribution<float> g(0.f, std::sqrt(2.f / static_cast<float>(sizes[l])));
      std::vector<float> wl(static_cast<size_t>(sizes[l]) * sizes[l + 1]);
      for (float& v : wl) v = g(random);
      w.push_back(wl);
      b.emplace_back(static_cast<size_t>(sizes[l + 1]), 0.f);
    }
  }
  size_t Layers() const { return w.size(); }
};

// Forward pass of one example; acts[l] are the layer inputs (acts[0] the
// normalised features), the last the logits.
void Forward(const Network& net, const float* features, std::vector<std::vector<float>>& acts) {
  acts.resize(net.Layers() + 1);
  acts[0].resize(kEstimatorFeatures);
  for (size_t i = 0; i < kEstimatorFeatures; ++i) {
    acts[0][i] = (features[i] - net.mean[i]) * net.scale[i];
  }
  for (size_t l = 0; l < net.Layers(); ++l) {
    const int in = net.sizes[l], out = net.sizes[l + 1];
    acts[l + 1].resize(static_cast<size_t>(out));
    for (int o = 0; o < out; ++o) {
      const float* row = net.w[l].data() + static_cast<size_t>(o) * in;
      float sum = net.b[l][o];
      for (int i = 0; i < in; ++i) sum += row[i] * acts[l][i];
      acts[l + 1][o] = (l + 1 < net.Layers()) ? std::max(sum, 0.f) : sum;
    }
  }
}

float Sigmoid(float z) { return 1.f / (1.f + std::exp(-z)); }

// Cross-entropy of the logistic of logit z against target t, in a form that
// neither overflows nor loses precision for large |z|.
float CrossEntropy(float z, float t) {
  return std::max(z, 0.f) - z * t + std::log1p(std::exp(-std::fabs(z)));
}

// The least share the logarithmic error tells apart.
constexpr float kLogFloor = 0.005f;

// Cross-entropy gradients of a batch slice added into gw, gb; the loss summed.
double Backward(const Network& net, const Examples& data, const size_t* order, size_t count,
                float log_weight, float over_weight, std::vector<std::vector<float>>& gw,
                std::vector<std::vector<float>>& gb) {
  std::vector<std::vector<float>> acts, delta(net.Layers() + 1);
  double loss = 0;
  for (size_t n = 0; n < count; ++n) {
    const size_t e = order[n];
    Forward(net, data.features.data() + e * kEstimatorFeatures, acts);
    const float* t = data.targets.data() + e * kEstimatorBins;
    const size_t top = net.Layers();
    delta[top].resize(kEstimatorBins);
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      const float z = acts[top][k];
      const float p = Sigmoid(z);
      // Calling the near talker echo costs more than leaving some echo: the
      // suppressor takes away a talker for a share well below 1.
      const float weight = p > t[k] ? 1 + over_weight * (1 - t[k]) : 1;
      loss += weight * CrossEntropy(z, t[k]);
      delta[top][k] = weight * (p - t[k]);
      if (log_weight > 0) {
        // The suppressor judges the echo against the output on a level
        // scale: shares of 0.01 and 0.1 are as far apart as 0.1 and 1.
        const float gap = std::log(std::max(p, kLogFloor)) - std::log(std::max(t[k], kLogFloor));
        loss += log_weight * gap * gap;
        if (p > kLogFloor) delta[top][k] += log_weight * 2 * gap * (1 - p);
      }
    }
    for (size_t l = top; l-- > 0;) {
      const int in = net.sizes[l], out = net.sizes[l + 1];
      if (l > 0) delta[l].assign(static_cast<size_t>(in), 0.f);
      for (int o = 0; o < out; ++o) {
        const float d = delta[l + 1][o];
        if (d == 0.f) continue;
        float* g = gw[l].data() + static_cast<size_t>(o) * in;
        const float* a = acts[l].data();
        for (int i = 0; i < in; ++i) g[i] += d * a[i];
        gb[l][o] += d;
        if (l > 0) {
          const float* row = net.w[l].data() + static_cast<size_t>(o) * in;
          for (int i = 0; i < in; ++i) delta[l][i] += d * row[i];
        }
      }
      if (l > 0) {
        for (int i = 0; i < in; ++i) {
          if (acts[l][i] <= 0.f) delta[l][i] = 0.f;
        }
      }
    }
  }
  return loss;
}

void Train(Network& net, const Examples& data, const Examples& check, int epochs, int threads,
           float log_weight, float over_weight, std::mt19937& random) {
  // Normalisation from the training data.
  const size_t count = data.Count();
  net.mean.assign(kEstimatorFeatures, 0.f);
  net.scale.assign(kEstimatorFeatures, 1.f);
  std::vector<double> sum(kEstimatorFeatures, 0), square(kEstimatorFeatures, 0);
  for (size_t e = 0; e < count; ++e) {
    for (size_t i = 0; i < kEstimatorFeatures; ++i) {
      const double v = data.features[e * kEstimatorFeatures + i];
      sum[i] += v;
      square[i] += v * v;
    }
  }
  for (size_t i = 0; i < kEstimatorFeatures; ++i) {
    const double m = sum[i] / count;
    const double var = std::max(square[i] / count - m * m, 1e-4);
    net.mean[i] = static_cast<float>(m);
    net.scale[i] = static_cast<float>(1 / std::sqrt(var));
  }

  const size_t layers = net.Layers();
  std::vector<std::vector<float>> mw, vw, mb, vb;
  for (size_t l = 0; l < layers; ++l) {
    mw.emplace_back(net.w[l].size(), 0.f);
    vw.emplace_back(net.w[l].size(), 0.f);
    mb.emplace_back(net.b[l].size(), 0.f);
    vb.emplace_back(net.b[l].size(), 0.f);
  }
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  constexpr size_t kBatch = 256;
  const float beta1 = 0.9f, beta2 = 0.999f;
  long step = 0;
  using Grads = std::vector<std::vector<float>>;
  std::vector<Grads> gw(static_cast<size_t>(threads)), gb(static_cast<size_t>(threads));
  for (int epoch = 0; epoch < epochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), random);
    const float rate = 1e-3f * (epoch < epochs / 2 ? 1.f : epoch < 3 * epochs / 4 ? 0.3f : 0.1f);
    double epoch_loss = 0;
    for (size_t start = 0; start + kBatch <= count; start += kBatch) {
      std::vector<double> losses(static_cast<size_t>(threads), 0);
      std::vector<std::thread> workers;
      const size_t share = kBatch / static_cast<size_t>(threads);
      for (int t = 0; t < threads; ++t) {
        auto& w = gw[static_cast<size_t>(t)];
        auto& b = gb[static_cast<size_t>(t)];
        w.resize(layers);
        b.resize(layers);
        for (size_t l = 0; l < layers; ++l) {
          w[l].assign(net.w[l].size(), 0.f);
          b[l].assign(net.b[l].size(), 0.f);
        }
        const size_t from = start + static_cast<size_t>(t) * share;
        const size_t n = t + 1 == threads ? start + kBatch - from : share;
        workers.emplace_back([&, from, n, t] {
          losses[static_cast<size_t>(t)] =
              Backward(net, data, order.data() + from, n, log_weight, over_weight, gw[static_cast<size_t>(t)],
                       gb[static_cast<size_t>(t)]);
        });
      }
      for (auto& w : workers) w.join();
      ++step;
      const float c1 = 1 - std::pow(beta1, static_cast<float>(step));
      const float c2 = 1 - std::pow(beta2, static_cast<float>(step));
      for (size_t l = 0; l < layers; ++l) {
        auto update = [&](std::vector<float>& p, std::vector<float>& m, std::vector<float>& v,
                          bool weights) {
          for (size_t i = 0; i < p.size(); ++i) {
            float g = 0;
            for (int t = 0; t < threads; ++t) {
              g += weights ? gw[static_cast<size_t>(t)][l][i] : gb[static_cast<size_t>(t)][l][i];
            }
            g /= kBatch;
            m[i] = beta1 * m[i] + (1 - beta1) * g;
            v[i] = beta2 * v[i] + (1 - beta2) * g * g;
            p[i] -= rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + 1e-8f);
          }
        };
        update(net.w[l], mw[l], vw[l], true);
        update(net.b[l], mb[l], vb[l], false);
      }
      for (double x : losses) epoch_loss += x;
    }
    // Held-out loss.
    double check_loss = 0;
    std::vector<std::vector<float>> acts;
    for (size_t e = 0; e < check.Count(); ++e) {
      Forward(net, check.features.data() + e * kEstimatorFeatures, acts);
      for (size_t k = 0; k < kEstimatorBins; ++k) {
        check_loss += CrossEntropy(acts.back()[k], check.targets[e * kEstimatorBins + k]);
      }
    }
    std::printf("epoch %d: loss %.4f, held out %.4f\n", epoch + 1,
                epoch_loss / (count / kBatch * kBatch) / kEstimatorBins,
                check.Count() ? check_loss / check.Count() / kEstimatorBins : 0.0);
    std::fflush(stdout);
  }
}

// shift: added to every output logit (below 0 calls less of the output echo).
std::vector<orvan::zembra::tools::DenseLayer> Export(const Network& net, float shift) {
  std::vector<orvan::zembra::tools::DenseLayer> layers;
  for (size_t l = 0; l < net.Layers(); ++l) {
    orvan::zembra::tools::DenseLayer d;
    d.inputs = net.sizes[l];
    d.outputs = net.sizes[l + 1];
    d.weights = net.w[l];
    d.bias = net.b[l];
    if (l == 0) {
      // (x - mean) * scale folded into the first layer.
      for (int o = 0; o < d.outputs; ++o) {
        float* row = d.weights.data() + static_cast<size_t>(o) * d.inputs;
        for (int i = 0; i < d.inputs; ++i) {
          d.bias[o] -= row[i] * net.scale[i] * net.mean[i];
          row[i] *= net.scale[i];
        }
      }
    }
    if (l + 1 == net.Layers()) {
      for (float& b : d.bias) b += shift;
    }
    layers.push_back(std::move(d));
  }
  return layers;
}

// ---------------------------------------------------------------- evaluation

std::vector<int16_t> RunZembra(const char* model, const std::vector<int16_t>& render,
                               const std::vector<int16_t>& capture) {
  zembra* z = zembra_create(kRate, 1, model, 1);
  if (!z) return {};
  std::vector<int16_t> out(capture.size());
  for (size_t at = 0; at + kFrame <= capture.size(); at += kFrame) {
    if (zembra_feed_render(z, render.data() + at, kFrame) != 0 ||
        zembra_process_capture(z, capture.data() + at, out.data() + at, kFrame) != 0) {
      zembra_destroy(z);
      return {};
    }
  }
  zembra_destroy(z);
  return out;
}

double Energy(const std::vector<int16_t>& x, double from_s, double to_s) {
  double sum = 0;
  const size_t to = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  for (size_t i = static_cast<size_t>(from_s * kRate); i < to; ++i) sum += double(x[i]) * x[i];
  return sum;
}

// How much of the near-end talker the output keeps, in dB: the least-squares
// gain of the talker in the output over [from_s, to_s) at the best lag up to
// 30 ms (residual echo and noise, uncorrelated with the talker, do not count).
double TalkerKeptDb(const std::vector<int16_t>& out, const std::vector<int16_t>& near,
                    double from_s, double to_s) {
  const size_t from = static_cast<size_t>(from_s * kRate);
  const size_t to = std::min(near.size(), static_cast<size_t>(to_s * kRate));
  double best = 0, power = 0;
  for (size_t i = from; i < to; ++i) power += double(near[i]) * near[i];
  for (size_t lag = 0; lag <= 3 * kRate / 100; ++lag) {
    double cross = 0;
    for (size_t i = from; i < to && i + lag < out.size(); ++i) cross += double(out[i + lag]) * near[i];
    best = std::max(best, cross);
  }
  return 20 * std::log10(std::max(best / std::max(power, 1.0), 1e-6));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints `label` and the spread over the rooms of with[i] - without[i]
// (nothing when there are no rooms).
void PrintDifferences(const std::string& label, const std::vector<double>& with,
                      const std::vector<double>& without) {
  std::vector<double> d;
  for (size_t i = 0; i < with.size(); ++i) d.push_back(with[i] - without[i]);
  if (d.empty()) return;
  std::sort(d.begin(), d.end());
  std::printf("%smin %+.1f median %+.1f max %+.1f dB\n", label.c_str(), d.front(), Median(d),
              d.back());
}

// An evaluation room through libzembra, measured.
struct Figures {
  double erle_db = 0;  // from 4 s on
  double near_db = 0;  // double talk: the output against the near talker's level
  double kept_db = 0;  // double talk: how much of the talker the output keeps
};

// Without a model an evaluation room's figures are the same for every model
// evaluated on it: kept by the room's seed and kind.
using AloneFigures = std::map<std::pair<uint32_t, int>, Figures>;

// Single-talk ERLE from 4 s and, in double talk, the output level against the
// near talker's from a second after it starts; with and without the model.
void Evaluate(const char* model, const std::vector<std::vector<std::vector<int16_t>>>& talkers,
              int rooms, uint32_t seed, AloneFigures& alone_figures) {
  std::vector<double> erle_model, erle_alone, near_model, near_alone, kept_model, kept_alone;
  for (int r = 0; r < rooms; ++r) {
    const uint32_t room_seed = seed + static_cast<uint32_t>(r);
    const std::pair<uint32_t, int> key(room_seed, r % 2);
    const Room room = MakeRoom(talkers, key.first, key.second);
    const std::vector<int16_t> render = Pcm(room.render);
    const std::vector<int16_t> capture = Sum({&room.echo, &room.speech, &room.noise});
    const std::vector<int16_t> near = Pcm(room.speech);
    const double near_from = room.near_from_s + 1;
    const bool double_talk = room.near_from_s >= 0;
    const bool talker_measured = double_talk && near_from < kRoomSeconds - 2;
    auto measure = [&](const char* with_model, Figures* f) {
      const std::vector<int16_t> out = RunZembra(with_model, render, capture);
      if (out.empty()) return false;
      f->erle_db = orvan::test::ErleDb(capture, out, kRate, 4, kRoomSeconds);
      if (talker_measured) {
        f->near_db = 10 * std::log10(std::max(Energy(out, near_from, kRoomSeconds), 1.0) /
                                     Energy(near, near_from, kRoomSeconds));
        f->kept_db = TalkerKeptDb(out, near, near_from, kRoomSeconds);
      }
      return true;
    };
    Figures with;
    bool made = measure(model, &with);
    if (made && alone_figures.count(key) == 0) {
      Figures alone;
      made = measure(nullptr, &alone);
      if (made) alone_figures[key] = alone;
    }
    if (!made) {
      std::fprintf(stderr, "libzembra failed\n");
      return;
    }
    const Figures& without = alone_figures[key];
    if (std::getenv("ZEMBRA_TRAINER_VERBOSE")) {
      std::printf(
          "room %u: far %.1f dBFS, echo %.1f, near %.1f from %.1f s, noise %.1f; ERLE %.1f "
          "with the model, %.1f without\n",
          room_seed, 20 * std::log10(Rms(room.render) / kFullScale + 1e-12),
          20 * std::log10(Rms(room.echo) / kFullScale + 1e-12),
          20 * std::log10(Rms(room.speech) / kFullScale + 1e-12), room.near_from_s,
          20 * std::log10(Rms(room.noise) / kFullScale + 1e-12), with.erle_db, without.erle_db);
    }
    if (!double_talk) {
      erle_model.push_back(with.erle_db);
      erle_alone.push_back(without.erle_db);
    } else if (talker_measured) {
      near_model.push_back(with.near_db);
      near_alone.push_back(without.near_db);
      kept_model.push_back(with.kept_db);
      kept_alone.push_back(without.kept_db);
    }
  }
  std::printf("single talk (%zu rooms): ERLE median %.1f dB with the model, %.1f without\n",
              erle_model.size(), Median(erle_model), Median(erle_alone));
  PrintDifferences("  ERLE gain: ", erle_model, erle_alone);
  std::printf("double talk (%zu rooms): output over near talker median %+.1f dB with the model, "
              "%+.1f without\n",
              near_model.size(), Median(near_model), Median(near_alone));
  PrintDifferences("  with minus without: ", near_model, near_alone);
  char kept[160];
  std::snprintf(
      kept, sizeof kept,
      "  talker kept: median %+.1f dB with the model, %+.1f without; with minus without: ",
      Median(kept_model), Median(kept_alone));
  PrintDifferences(kept, kept_model, kept_alone);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, evaluate, examples;
  int rooms = 96, epochs = 12, hidden = 64, threads = 4;
  std::vector<float> shifts;
  float log_weight = 0, over_weight = 0;
  uint32_t seed = 1000;
  bool unknown = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--rooms") rooms = std::atoi(next());
    else if (a == "--epochs") epochs = std::atoi(next());
    else if (a == "--hidden") hidden = std::atoi(next());
    else if (a == "--threads") threads = std::max(1, std::atoi(next()));
    else if (a == "--seed") seed = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--evaluate") evaluate = next();
    else if (a == "--examples") examples = next();
    else if (a == "--shift") shifts.push_back(std::strtof(next(), nullptr));
    else if (a == "--log-weight") log_weight = std::strtof(next(), nullptr);
    else if (a == "--over-weight") over_weight = std::strtof(next(), nullptr);
    else if (a == "--far-murmur") far_murmur = std::strtof(next(), nullptr);
    else if (a.rfind("-", 0) == 0) unknown = true;  // an unknown option, or --help
    else out = a;
  }
  if (unknown || (out.empty() && evaluate.empty())) {
    std::fprintf(stderr, "usage: %s OUT.tflite [--rooms N] [--epochs N] [--hidden N] [--seed N] "
                         "[--threads N] [--shift X] [--log-weight X] [--over-weight X] [--far-murmur X] [--examples FILE] | "
                         "--evaluate MODEL [--rooms N] [--seed N]\n", argv[0]);
    return 2;
  }
  // Each talker: one voice reading every text (made in parallel).
  constexpr size_t kVoiceCount = sizeof kVoices / sizeof kVoices[0];
  constexpr size_t kTextCount = sizeof kTexts / sizeof kTexts[0];
  std::vector<std::vector<int16_t>> spoken(kVoiceCount * kTextCount);
  {
    std::atomic<size_t> next_clip{0};
    std::vector<std::thread> speakers;
    for (int t = 0; t < threads; ++t) {
      speakers.emplace_back([&] {
        for (size_t c; (c = next_clip++) < spoken.size();) {
          spoken[c] = Speak(kVoices[c / kTextCount], kTexts[c % kTextCount]);
        }
      });
    }
    for (auto& s : speakers) s.join();
  }
  std::vector<std::vector<std::vector<int16_t>>> talkers;
  for (size_t v = 0; v < kVoiceCount; ++v) {
    std::vector<std::vector<int16_t>> clips;
    for (size_t t = 0; t < kTextCount; ++t) {
      if (!spoken[v * kTextCount + t].empty()) clips.push_back(std::move(spoken[v * kTextCount + t]));
    }
    if (!clips.empty()) talkers.push_back(std::move(clips));
  }
  if (talkers.size() < 2) {
    std::fprintf(stderr, "espeak-ng and ffmpeg are needed for the rooms' speech\n");
    return 1;
  }
  std::printf("%zu talkers\n", talkers.size());
  if (!evaluate.empty()) {
    AloneFigures alone;
    Evaluate(evaluate.c_str(), talkers, rooms, seed + 500000, alone);
    return 0;
  }

  // Rooms in parallel; every tenth held out for the loss check.
  Examples data, check;
  if (examples.empty() || !LoadExamples(examples, data, check)) {
    data = check = Examples();
    std::mutex lock;
    std::atomic<int> next_room{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int r; (r = next_room++) < rooms;) {
          Examples e = RoomExamples(MakeRoom(talkers, seed + static_cast<uint32_t>(r)));
          std::lock_guard<std::mutex> hold(lock);
          Examples& to = r % 10 == 9 ? check : data;
          to.features.insert(to.features.end(), e.features.begin(), e.features.end());
          to.targets.insert(to.targets.end(), e.targets.begin(), e.targets.end());
        }
      });
    }
    for (auto& w : workers) w.join();
    if (!examples.empty() && !SaveExamples(examples, data, check)) {
      std::fprintf(stderr, "cannot write %s\n", examples.c_str());
    }
  }
  std::printf("%zu training blocks, %zu held out\n", data.Count(), check.Count());
  std::fflush(stdout);

  std::mt19937 random(seed);
  Network net;
  net.Init({static_cast<int>(kEstimatorFeatures), hidden, static_cast<int>(kEstimatorBins)},
           random);
  Train(net, data, check, epochs, threads, log_weight, over_weight, random);
  // The file with the first shift; every shift evaluated.
  if (shifts.empty()) shifts.push_back(0.f);
  AloneFigures alone;
  for (size_t i = 0; i < shifts.size(); ++i) {
    const std::string path = i == 0 ? out : out + ".shift" + std::to_string(i);
    if (!orvan::zembra::tools::WriteDenseModel(Export(net, shifts[i]), path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("wrote %s (shift %+.2f)\n", path.c_str(), shifts[i]);
    Evaluate(path.c_str(), talkers, 24, seed + 500000, alone);
  }
  return 0;
}
