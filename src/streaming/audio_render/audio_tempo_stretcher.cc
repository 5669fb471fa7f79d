#include "streaming/audio_render/audio_tempo_stretcher.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace orvan::internal {
namespace {

constexpr double kRateEpsilon = 1e-6;
constexpr double kMinRate = 0.01;  // below: taken as 1.0
constexpr int kReceiveFrames = 1024;
constexpr float kFullScale = 32768.0f;

int16_t ToInt16(float v) {
  const float scaled = std::round(v * kFullScale);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

AudioTempoStretcher::AudioTempoStretcher() = default;
AudioTempoStretcher::~AudioTempoStretcher() = default;

void AudioTempoStretcher::setRate(double rate) {
  if (rate < kMinRate) rate = 1.0;
  if (std::fabs(rate - rate_) < kRateEpsilon) return;
  rate_ = rate;
  reset();
}

void AudioTempoStretcher::reset() {
  if (processor_) processor_->clear();
  started_ = false;
  basePts_ = 0;
  outputFrames_ = 0;
}

void AudioTempoStretcher::process(const int16_t* samples, int frames, int channels,
                                  int sampleRate, int64_t ptsNs, std::vector<Block>& out) {
  out.clear();
  if (samples == nullptr || frames <= 0 || channels <= 0 || sampleRate <= 0) return;
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  if (std::fabs(rate_ - 1.0) < kRateEpsilon) {
    out.push_back(Block{std::vector<int16_t>(samples, samples + count), channels, sampleRate,
                        ptsNs});
    return;
  }
  if (!processor_) processor_ = std::make_unique<soundtouch::SoundTouch>();
  if (channels != channels_ || sampleRate != sampleRate_) {
    processor_->setSampleRate(static_cast<unsigned>(sampleRate));
    processor_->setChannels(static_cast<unsigned>(channels));
    processor_->clear();
    channels_ = channels;
    sampleRate_ = sampleRate;
    appliedTempo_ = -1.0;
    started_ = false;
    outputFrames_ = 0;
  }
  if (std::fabs(appliedTempo_ - rate_) > kRateEpsilon) {
    processor_->setTempo(rate_);
    appliedTempo_ = rate_;
  }
  if (!started_) {
    basePts_ = ptsNs;
    outputFrames_ = 0;
    started_ = true;
  }
  if (input_.size() < count) input_.resize(count);
  for (size_t i = 0; i < count; ++i) input_[i] = static_cast<float>(samples[i]) / kFullScale;
  processor_->putSamples(input_.data(), static_cast<unsigned>(frames));
  collect(out);
}

void AudioTempoStretcher::drain(std::vector<Block>& out) {
  out.clear();
  if (!processor_ || !started_ || std::fabs(rate_ - 1.0) < kRateEpsilon) return;
  processor_->flush();
  collect(out);
}

void AudioTempoStretcher::collect(std::vector<Block>& out) {
  received_.resize(static_cast<size_t>(kReceiveFrames) * channels_);
  while (true) {
    const unsigned n = processor_->receiveSamples(received_.data(), kReceiveFrames);
    if (n == 0) break;
    Block block;
    block.channels = channels_;
    block.sampleRate = sampleRate_;
    // Each output second carries `rate` seconds of the source.
    block.pts = basePts_ + static_cast<int64_t>(rate_ * static_cast<double>(outputFrames_) /
                                                sampleRate_ * 1e9);
    block.samples.resize(static_cast<size_t>(n) * channels_);
    for (size_t i = 0; i < block.samples.size(); ++i) block.samples[i] = ToInt16(received_[i]);
    out.push_back(std::move(block));
    outputFrames_ += n;
  }
}

}  // namespace orvan::internal
