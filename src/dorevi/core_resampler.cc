#include "dorevi/core_resampler.h"

#include <algorithm>
#include <new>

#include "dorevi/native_resampler.h"

namespace orvan::dorevi {
namespace {

constexpr int kOk = 0, kArgument = 12000, kState = 12001, kNull = 12002, kRatePair = 12003;
constexpr int kTaps = 61;
constexpr int kHistory = kTaps - 1;
constexpr int kMaxInput = 480;
constexpr int kStaging = 960;
constexpr int kOutputRate = 16000;

enum Mode : uint8_t { kConvert = 0, kCopy = 1, kHalve = 2, kThird = 3 };

// First halves (taps 0..30) of the symmetric decimation filters.
constexpr float kHalfBy2[31] = {0,           1.84267e-05, -9.57065e-05, -0.000190791, 0.000385783, 0.000603098,
                                -0.000866976, -0.00133323, 0.00152575,   0.00246852,   -0.00233872, -0.00411019,
                                0.0032737,    0.0063829,   -0.00429118,  -0.00945387,  0.0053463,   0.0135718,
                                -0.00639115,  -0.0191503,  0.00737724,   0.0269633,    -0.00825807, -0.0386784,
                                0.00899162,   0.0586662,   -0.00954257,  -0.103047,    0.00988423,  0.317281,
                                0.49f};
constexpr float kHalfBy3[31] = {0,            -2.3165e-05, 1.55678e-05, 0.000261046, 0.000446834, 0,
                                -0.00106934,  -0.00160822, -0.000299999, 0.00240716, 0.00378413,  0.00123587,
                                -0.00418233,  -0.00728422, -0.00327904, 0.0062366,   0.0125317,   0.00712421,
                                -0.00836391,  -0.0203134,  -0.0140323,  0.0103363,   0.0326181,   0.0271306,
                                -0.0119336,   -0.0564903,  -0.058665,   0.0129728,   0.142434,    0.268022,
                                0.32f};

}  // namespace

struct aec_resampler {
  int in_rate = 0, out_rate = 0;
  Mode mode = kCopy;
  aec_native_resampler* converter = nullptr;  // made on first use
  float taps[kTaps] = {};
  float history[kHistory] = {};
  float staged_in[kStaging] = {};
  int staged_in_count = 0;
  float staged_out[kStaging] = {};
  int staged_out_count = 0;
};

int aec_resampler_create(int in_rate, int out_rate, aec_resampler** out) {
  if (!out) return kNull;
  *out = nullptr;
  if (in_rate <= 0 || out_rate <= 0) return kArgument;
  Mode mode;
  if (in_rate == out_rate) {
    mode = kCopy;
  } else if (out_rate == kOutputRate && in_rate == 32000) {
    mode = kHalve;
  } else if (out_rate == kOutputRate && in_rate == 48000) {
    mode = kThird;
  } else if (out_rate == kOutputRate && in_rate == 24000) {
    mode = kConvert;
  } else {
    return kRatePair;
  }
  auto* r = new (std::nothrow) aec_resampler;
  if (!r) return kArgument;
  r->in_rate = in_rate;
  r->out_rate = out_rate;
  r->mode = mode;
  const float* half = mode == kThird ? kHalfBy3 : kHalfBy2;
  for (int k = 0; k <= 30; ++k) r->taps[k] = r->taps[kTaps - 1 - k] = half[k];
  *out = r;
  return kOk;
}

void aec_resampler_destroy(aec_resampler* r) {
  if (!r) return;
  aec_native_resampler_destroy(r->converter);
  delete r;
}

int aec_resampler_process_frame(aec_resampler* r, const float* in, int n, float* out, int* out_count) {
  if (!r || !in || !out || !out_count) return kNull;
  *out_count = 0;
  if (n < 0 || r->staged_in_count + n > kStaging) return kArgument;
  std::copy_n(in, n, r->staged_in + r->staged_in_count);
  r->staged_in_count += n;
  const int frame = r->in_rate / 100;
  if (r->staged_in_count < frame) return kOk;
  if (!r->converter) {
    r->converter = aec_native_resampler_create(r->in_rate, r->out_rate);
    if (!r->converter) return kState;
  }
  if (aec_native_resampler_process(r->converter, r->staged_in, out) != 0) return kState;
  *out_count = r->out_rate / 100;
  std::copy(r->staged_in + frame, r->staged_in + r->staged_in_count, r->staged_in);
  r->staged_in_count -= frame;
  return kOk;
}

int aec_resampler_process(aec_resampler* r, const float* in, int n, float* out, int capacity, int* out_count) {
  if (!r || !in || !out || !out_count) return kNull;
  *out_count = 0;
  if (n > kMaxInput || n < 0 || capacity < 0) return kArgument;
  switch (r->mode) {
    case kCopy:
      if (capacity < n) return kArgument;
      std::copy_n(in, n, out);
      *out_count = n;
      return kOk;
    case kHalve:
    case kThird: {
      const int a = r->mode == kHalve ? 2 : 3;
      if (n % a != 0 || capacity < n / a) return kArgument;
      float z[kHistory + kMaxInput];
      std::copy_n(r->history, kHistory, z);
      std::copy_n(in, n, z + kHistory);
      for (int i = 0; i < n / a; ++i) {
        const float* x = z + a * i;
        float sum = 0;
        for (int k = 0; k < kTaps; ++k) sum += r->taps[k] * x[k];
        out[i] = sum;
      }
      std::copy_n(z + n, kHistory, r->history);
      *out_count = n / a;
      return kOk;
    }
    case kConvert: {
      if (n % 3 != 0 || capacity < 2 * n / 3) return kArgument;
      float frame[kStaging];
      int made = 0;
      if (int result = aec_resampler_process_frame(r, in, n, frame, &made); result != kOk) return result;
      if (r->staged_out_count + made > kStaging) return kState;
      std::copy_n(frame, made, r->staged_out + r->staged_out_count);
      r->staged_out_count += made;
      const int want = 2 * n / 3;
      if (r->staged_out_count < want) return kOk;
      std::copy_n(r->staged_out, want, out);
      std::copy(r->staged_out + want, r->staged_out + r->staged_out_count, r->staged_out);
      r->staged_out_count -= want;
      *out_count = want;
      return kOk;
    }
  }
  return kArgument;
}

}  // namespace orvan::dorevi
