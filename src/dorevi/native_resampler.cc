#include "dorevi/native_resampler.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {
namespace {

// Taps per polyphase branch and the Kaiser window's beta: some 70 dB of
// stop band with a transition of about a twelfth of the lower Nyquist
// frequency.
constexpr int kTapsPerPhase = 48;
constexpr double kKaiserBeta = 7.0;
// Pass band edge as a fraction of the lower Nyquist frequency.
constexpr double kCutoff = 0.91;

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

struct aec_native_resampler {
  bool pcm16 = false;
  int in_frames = 0, out_frames = 0;
  int up = 1, down = 1;                 // L and M of the rational ratio
  std::vector<float> taps;              // up * kTapsPerPhase, gain up
  std::vector<float> history;           // kTapsPerPhase - 1 inputs, then the block
  std::vector<float> in_block, out_block;
};

namespace {

aec_native_resampler* Create(int in_rate, int out_rate, bool pcm16) {
  if (in_rate <= 0 || out_rate <= 0 || in_rate % 100 != 0 || out_rate % 100 != 0) return nullptr;
  auto* r = new (std::nothrow) aec_native_resampler;
  if (!r) return nullptr;
  const int g = std::gcd(in_rate, out_rate);
  r->pcm16 = pcm16;
  r->up = out_rate / g;
  r->down = in_rate / g;
  r->in_frames = in_rate / 100;
  r->out_frames = out_rate / 100;
  // Prototype at in_rate * up, cut below the lower of the two Nyquist rates.
  const int count = r->up * kTapsPerPhase;
  const double cutoff = kCutoff * std::min(in_rate, out_rate) / (2.0 * in_rate * r->up);  // cycles per sample
  const double middle = (count - 1) / 2.0;
  r->taps.resize(static_cast<size_t>(count));
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const double t = i - middle;
    const double sinc = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
    const double ratio = t / (middle + 1);
    const double w = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - ratio * ratio))) / BesselI0(kKaiserBeta);
    r->taps[static_cast<size_t>(i)] = static_cast<float>(sinc * w);
    sum += sinc * w;
  }
  // Unity gain at 0 Hz after the zero stuffing.
  for (float& t : r->taps) t = static_cast<float>(t * r->up / sum);
  r->history.assign(kTapsPerPhase - 1, 0.0f);
  r->in_block.resize(static_cast<size_t>(r->in_frames));
  r->out_block.resize(static_cast<size_t>(r->out_frames));
  return r;
}

// Converts r->in_block into r->out_block.
void Convert(aec_native_resampler* r) {
  const size_t keep = kTapsPerPhase - 1;
  r->history.resize(keep);
  r->history.insert(r->history.end(), r->in_block.begin(), r->in_block.end());
  const float* x = r->history.data() + keep;  // x[i] is input i of this block
  for (int m = 0; m < r->out_frames; ++m) {
    // Output m sits at up-sampled time m * down: input i, branch p.
    const long t = static_cast<long>(m) * r->down;
    const long i = t / r->up;
    const int p = static_cast<int>(t % r->up);
    float sum = 0;
    for (int j = 0; j < kTapsPerPhase; ++j) sum += r->taps[static_cast<size_t>(p + j * r->up)] * x[i - j];
    r->out_block[static_cast<size_t>(m)] = sum;
  }
  r->history.erase(r->history.begin(), r->history.end() - static_cast<long>(keep));
}

}  // namespace

aec_native_resampler* aec_native_resampler_create(int in_rate, int out_rate) { return Create(in_rate, out_rate, false); }

aec_native_resampler* aec_native_resampler_create_i16(int in_rate, int out_rate) {
  return Create(in_rate, out_rate, true);
}

int aec_native_resampler_process(aec_native_resampler* r, const float* in, float* out) {
  if (!r || !in || !out || r->pcm16) return -1;
  std::copy_n(in, r->in_frames, r->in_block.begin());
  Convert(r);
  std::copy(r->out_block.begin(), r->out_block.end(), out);
  return 0;
}

int aec_native_resampler_process_i16(aec_native_resampler* r, const int16_t* in, int16_t* out) {
  if (!r || !in || !out || !r->pcm16) return -1;
  for (int i = 0; i < r->in_frames; ++i) r->in_block[static_cast<size_t>(i)] = in[i];
  Convert(r);
  aec_dsp_float_to_i16(r->out_block.data(), out, r->out_frames);
  return r->out_frames;
}

void aec_native_resampler_destroy(aec_native_resampler* r) { delete r; }

int aec_native_resampler_input_frames(const aec_native_resampler* r) { return r ? r->in_frames : 0; }
int aec_native_resampler_output_frames(const aec_native_resampler* r) { return r ? r->out_frames : 0; }

}  // namespace orvan::dorevi
