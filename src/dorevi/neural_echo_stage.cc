#include "dorevi/neural_echo_stage.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "dorevi/model_blob.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr int kFrame = 768;
constexpr int kFft = 1024;
constexpr int kBins = 513;
constexpr int kHop = 256;
constexpr int kRunWindow = 60;
constexpr float kPreemphasis = 0.92f;
constexpr float kInputScale = 1.0f / 32768.0f;
constexpr float kOutputScale = 32767.0f;
constexpr double kPi = 3.14159265358979323846;

double MonotonicMicros() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

float Power(Complex c) { return c.real() * c.real() + c.imag() * c.imag(); }

}  // namespace

NeuralEchoStage::NeuralEchoStage(int mode, int sample_rate_hz, float reset_factor, int budget_us)
    : mode_(mode), sample_rate_(sample_rate_hz), reset_factor_(reset_factor), budget_us_(budget_us),
      clock_(MonotonicMicros), fft_(kFft) {
  for (auto& h : history_) h.assign(kFrame, 0.0f);
  for (auto& f : features_) f.assign(kBins, 0.0f);
  for (auto* v : {&stored_, &error_spec_, &mic_spec_, &far_spec_, &masked_}) v->assign(kBins, Complex());
  frame_.assign(kFft, 0.0f);
  resynth_.assign(kFft, 0.0f);
  ola_.assign(kFrame, 0.0f);
  out_buf_.assign(kHop, 0.0f);
  window_.resize(kFrame);
  synthesis_.resize(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    window_[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / kFrame));
    // Analysis times synthesis window overlap-adds to 1 at a hop of 256.
    synthesis_[static_cast<size_t>(i)] = window_[static_cast<size_t>(i)] * (8.0f / 9.0f);
  }
  mask_.fill(1.0f);
}

NeuralEchoStage::~NeuralEchoStage() = default;

int NeuralEchoStage::load(std::unique_ptr<IResidualNetwork> engine, std::shared_ptr<const std::vector<char>> weights) {
  loaded_ = false;
  inactive_ = true;
  if (!engine || !weights || !ResidualNetworkBlobValid(weights->data(), weights->size())) {
    return AEC_WARN_AI_NLP_UNAVAILABLE;
  }
  if (engine->init(weights) != 0) return AEC_WARN_AI_NLP_UNAVAILABLE;
  engine_ = std::move(engine);
  weights_ = std::move(weights);
  loaded_ = true;
  inactive_ = false;
  return AEC_OK;
}

int NeuralEchoStage::reset(int frames) {
  if (!loaded_ || !(reset_factor_ >= 0.0f && reset_factor_ < 1.0f)) return -1;
  return engine_->clear(frames >= 1 && frames <= kYnetHistory ? frames : 0, reset_factor_);
}

int NeuralEchoStage::processBlock(const float* error, const float* mic, const float* far,
                                  const NeuralStageHooks& hooks, float* out) {
  if (!loaded_) {
    inactive_ = true;
    return 1;
  }
  const float* inputs[3] = {error, mic, far};
  for (size_t s = 0; s < 3; ++s) {
    std::vector<float>& h = history_[s];
    std::copy(h.begin() + kNeuralBlock, h.end(), h.begin());
    float previous = preemphasis_[s];
    for (int i = 0; i < kNeuralBlock; ++i) {
      const float v = inputs[s][i] * kInputScale;
      h[static_cast<size_t>(kFrame - kNeuralBlock + i)] = v - kPreemphasis * previous;
      previous = v;
    }
    preemphasis_[s] = previous;
  }
  ++block_counter_;
  if (block_counter_ % 4 == 0) {
    std::vector<Complex>* spectra[3] = {&error_spec_, &mic_spec_, &far_spec_};
    for (size_t s = 0; s < 3; ++s) {
      std::fill(frame_.begin(), frame_.end(), 0.0f);
      for (int i = 0; i < kFrame; ++i) frame_[static_cast<size_t>(i)] = history_[s][static_cast<size_t>(i)] * window_[static_cast<size_t>(i)];
      fft_.forward(frame_.data(), spectra[s]->data());
      std::vector<float>& f = features_[s];
      const std::vector<Complex>& x = *spectra[s];
      f[0] = std::log10(std::fabs(x[0].real()) + 1e-32f);
      f[kBins - 1] = std::log10(std::fabs(x[kBins - 1].real()) + 1e-32f);
      for (int k = 1; k < kBins - 1; ++k) f[static_cast<size_t>(k)] = 0.5f * std::log10(Power(x[static_cast<size_t>(k)]) + 1e-32f);
    }
    // The filter cannot add energy: where its output is louder than the
    // microphone, the microphone's bin stands for it.
    for (size_t k = 0; k < kBins; ++k) {
      if (features_[0][k] > features_[1][k]) {
        features_[0][k] = features_[1][k];
        error_spec_[k] = mic_spec_[k];
      }
    }
    if (!request(features_[0].data(), features_[1].data(), features_[2].data())) {
      declined_ = true;
      return 1;
    }
    declined_ = false;
    post(hooks);
  } else if (declined_) {
    // Until an analysis succeeds the buffer holds nothing current.
    return 1;
  }
  std::copy_n(out_buf_.begin(), kNeuralBlock, out);
  std::copy(out_buf_.begin() + kNeuralBlock, out_buf_.end(), out_buf_.begin());
  std::fill(out_buf_.end() - kNeuralBlock, out_buf_.end(), 0.0f);
  return 0;
}

bool NeuralEchoStage::request(const float* f_error, const float* f_mic, const float* f_far) {
  auto decline = [this] {
    inactive_ = true;
    return false;
  };
  ++run_counter_;
  const double t0 = clock_();
  if (t0 < 0) return decline();
  if (budget_us_ >= 1 && t0 < resume_at_us_) return decline();
  mask_.fill(1.0f);
  const int result = engine_->execute(f_error, f_mic, f_far, mask_.data());
  const double t1 = clock_();
  if (t1 < t0) return decline();
  run_times_[static_cast<size_t>(run_index_)] = t1 - t0;
  run_index_ = (run_index_ + 1) % kRunWindow;
  run_count_ = std::min(run_count_ + 1, kRunWindow);
  double worst = 0;
  for (int i = 0; i < run_count_; ++i) worst = std::max(worst, run_times_[static_cast<size_t>(i)]);
  const bool overheated = budget_us_ > 0 && worst > budget_us_;
  if (result != 0 || overheated) {
    resume_at_us_ = t1 + std::max(budget_us_, 0);
    return decline();
  }
  inactive_ = false;
  return true;
}

void NeuralEchoStage::capMask(const float* gains, int bins) {
  if (!gains) return;
  for (int k = 0; k < std::min(bins, kBins); ++k) mask_[static_cast<size_t>(k)] = std::min(mask_[static_cast<size_t>(k)], gains[k]);
}

void NeuralEchoStage::post(const NeuralStageHooks& hooks) {
  float ratio[kBins] = {};
  for (int k = 384; k < 512; ++k) {
    ratio[k] = std::sqrt(Power(error_spec_[static_cast<size_t>(k)]) / (Power(mic_spec_[static_cast<size_t>(k)]) + 1e-6f));
  }
  const float s2 = kOutputScale * kOutputScale;
  double total = 0, sum = 0, g = 0, a = 0, f = 0, e = 0, c = 0;
  for (int k = 1; k < 512; ++k) {
    const double y = Power(error_spec_[static_cast<size_t>(k)]) * s2;
    const double m2 = static_cast<double>(mask_[static_cast<size_t>(k)]) * mask_[static_cast<size_t>(k)];
    total += Power(mic_spec_[static_cast<size_t>(k)]) * s2;
    sum += y;
    g += y * m2;
    if (k >= 12 && k <= 73) {
      a += y * m2;
      f += y;
    }
    if (k >= 160 && k <= 223) e += y * m2;
    if (k >= 416 && k <= 479) c += y * m2;
  }
  // Echo alone: the network kept little speech-band energy.
  if ((sum <= 0.9 * total || g <= 0.9 * sum) && a < 0.01 * f && (e >= c || a >= c)) {
    for (int k = 1; k < 64; ++k) mask_[static_cast<size_t>(k)] *= 1.0f - 0.99f * static_cast<float>(k) / 64.0f;
    for (int k = 64; k < kBins; ++k) mask_[static_cast<size_t>(k)] *= 0.01f;
  }
  if (mode_ == 2) {
    const int h = hangover_--;
    const int lo = 204800 / sample_rate_, hi = 1024000 / sample_rate_;
    int count = 0;
    for (int k = lo; k < hi && k < kBins; ++k) {
      const float m = mask_[static_cast<size_t>(k)];
      if (std::log10(Power(stored_[static_cast<size_t>(k)]) * m * m + 1.0f) > 6.0f && m > 0.8f) ++count;
    }
    if (count >= 1) {
      hangover_ = 4;
      capMask(hooks.classic_gains, 614400 / sample_rate_);
    } else if (h >= 2) {
      capMask(hooks.classic_gains, 614400 / sample_rate_);
    } else {
      capMask(hooks.classic_gains, kBins);
    }
  }
  if (hooks.startup_mute) mask_.fill(0.0f);
  for (size_t k = 0; k < kBins; ++k) masked_[k] = stored_[k] * mask_[k];
  masked_[0] = Complex(masked_[0].real(), 0.0f);
  masked_[kBins - 1] = Complex(masked_[kBins - 1].real(), 0.0f);
  float high = 0;
  for (int k = 384; k < 512; ++k) high += ratio[k] * mask_[static_cast<size_t>(k)];
  high /= 128.0f;
  highband_gain_ = high < 0.5f ? high * (1.0f + 6.0f * high) / 4.0f : high;
  fft_.inverse(masked_.data(), resynth_.data());
  for (int i = 0; i < kFrame; ++i) {
    resynth_[static_cast<size_t>(i)] = resynth_[static_cast<size_t>(i)] * synthesis_[static_cast<size_t>(i)] + ola_[static_cast<size_t>(i)];
  }
  std::copy(resynth_.begin() + kHop, resynth_.begin() + kFrame, ola_.begin());
  std::fill(ola_.end() - kHop, ola_.end(), 0.0f);
  float v = deemphasis_;
  for (int j = 0; j < kHop; ++j) {
    v = kPreemphasis * v + resynth_[static_cast<size_t>(j)];
    out_buf_[static_cast<size_t>(j)] = v;
  }
  deemphasis_ = v;
  // This analysis's spectrum is masked by the next one: the network sees a
  // frame ahead.
  for (size_t k = 0; k < kBins; ++k) stored_[k] = error_spec_[k] * kOutputScale;
}

}  // namespace orvan::dorevi
