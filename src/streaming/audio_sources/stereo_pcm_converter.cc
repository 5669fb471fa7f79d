#include "streaming/audio_sources/stereo_pcm_converter.h"

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvan::internal {
namespace {

// A rate this close to 48000 is labelled 48000 and not resampled.
constexpr double kRateTolerance = 0.5;

}  // namespace

StereoPcmConverter::StereoPcmConverter() = default;

StereoPcmConverter::~StereoPcmConverter() { freeResampler(); }

void StereoPcmConverter::freeResampler() {
  if (resampler_ != nullptr) swr_free(&resampler_);
}

bool StereoPcmConverter::configure(const AudioStreamFormat& input) {
  freeResampler();
  if (input.sampleRate <= 0 || input.channels <= 0) return false;
  input_ = input;
  if (std::abs(static_cast<double>(input.sampleRate) - kOutputRate) <= kRateTolerance) return true;

  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* context = nullptr;
  if (swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &stereo,
                          AV_SAMPLE_FMT_S16, input.sampleRate, 0, nullptr) < 0 ||
      context == nullptr) {
    return false;
  }
  if (swr_init(context) < 0) {
    swr_free(&context);
    return false;
  }
  resampler_ = context;
  return true;
}

int32_t StereoPcmConverter::convert(const int16_t* pcm, int32_t frames) {
  if (pcm == nullptr || frames <= 0) return 0;
  const size_t count = static_cast<size_t>(frames) * kOutputChannels;
  if (stereo_.size() < count) stereo_.resize(count);
  const int32_t channels = input_.channels;
  for (int32_t f = 0; f < frames; ++f) {
    const int16_t* in = pcm + static_cast<size_t>(f) * channels;
    stereo_[2 * f] = in[0];
    stereo_[2 * f + 1] = channels > 1 ? in[1] : in[0];
  }
  if (resampler_ == nullptr) {
    if (output_.size() < count) output_.resize(count);
    std::copy(stereo_.begin(), stereo_.begin() + static_cast<std::ptrdiff_t>(count),
              output_.begin());
    return frames;
  }
  const int capacity = swr_get_out_samples(resampler_, frames);
  if (capacity < 0) return -1;
  const size_t needed = static_cast<size_t>(capacity) * kOutputChannels;
  if (output_.size() < needed) output_.resize(needed);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(output_.data())};
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(stereo_.data())};
  const int produced = swr_convert(resampler_, out, capacity, in, frames);
  return produced < 0 ? -1 : produced;
}

void StereoPcmConverter::reset() {
  if (resampler_ != nullptr) configure(input_);
}

}  // namespace orvan::internal
