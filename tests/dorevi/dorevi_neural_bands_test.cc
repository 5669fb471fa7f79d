// The neural noise suppressor above the 16 kHz band: at 32 and 48 kHz a
// model whose mask is the same in every bin gives gains that can be worked
// out by hand, so tones placed on bin centres show the gain each bin of the
// 8-16 kHz and 16-24 kHz bands gets, for a leaf and for both channels of a
// stereo pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include "dorevi/ains_audio.h"
#include "dorevi/nn_ops.h"
#include "network_blobs.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

using testing::AinsBlob;
using testing::FloatToHalf;

constexpr double kPi = 3.14159265358979323846;

// Each output pair (bias b, b) makes the mask sqrt(2) b in every bin.
AinsBlob UniformMaskModel(float pair_value) {
  AinsBlob b;
  b.set("StatefulPartitionedCall/se_model/dense_1/BiasAdd/ReadVariableOp_0",
        [pair_value](size_t) { return pair_value; });
  return b;
}

float MaskOf(float pair_value) {
  return std::min(1.0f, std::sqrt(2.0f) * nn::HalfToFloat(FloatToHalf(pair_value)));
}

// The settled gains of a uniform mask m: the low band's bin k (weight w),
// h from the top quarter (weight 1.12), the 8-16 kHz band's bin j.
struct ExpectedGains {
  explicit ExpectedGains(float m) : m_(m) {
    top_ = Low(1.12f);
    const double t = (std::tanh(2 * top_ - 1) + 1) / 2;
    h = std::clamp(top_ >= 0.5 ? 0.75 * top_ + 0.25 * t : 0.5 * top_ + 0.5 * t, 0.008, 1.0);
  }
  double Low(double weight) const {
    return std::clamp(weight * (0.01 + 0.99 * std::clamp((m_ - 0.01) / 0.89, 0.0, 1.0)), 0.008, 1.0);
  }
  double BandOne(int j) const {
    return std::clamp(std::pow(10.0, std::min(std::log10(h), 0.0) * (1 + 2.0 / 513 * j)), 0.008, 1.0);
  }
  double m_, top_, h = 0;
};

std::vector<float> ToneAt(size_t n, double hz, int rate, double amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
  return x;
}

double Rms(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(n));
}

// The suppressor alone, with the upper part given at the full rate: a tone
// on the centre of bin j of a band comes out with that bin's gain, exactly
// 1248 x factor samples late; the 8-16 kHz band falls from h at its bottom
// to about h^3 at its top, the 16-24 kHz band keeps h.
TEST(NeuralBandsTest, EachUpperBinGetsItsOwnGain) {
  const float pair_value = 0.3535f;
  const AinsBlob model = UniformMaskModel(pair_value);
  const ExpectedGains expected(MaskOf(pair_value));
  struct Case {
    int factor;
    double hz;    // a bin centre of 15.625 Hz bins
    double gain;  // worked out from the mask
  };
  const Case cases[] = {
      {3, 9000, expected.BandOne(64)},   {3, 12000, expected.BandOne(256)}, {3, 15000, expected.BandOne(448)},
      {3, 20000, expected.h},            {2, 9000, expected.BandOne(64)},   {2, 12000, expected.BandOne(256)},
      {2, 15500, expected.BandOne(480)},
  };
  // The band-one gains are distinct enough to tell one bin from another.
  ASSERT_GT(expected.BandOne(64) - expected.BandOne(256), 0.1);
  ASSERT_GT(expected.BandOne(256) - expected.BandOne(448), 0.1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.factor << "x at " << c.hz << " Hz");
    auto ns = NeuralNoiseSuppressor::Create(model.bytes().data(), model.bytes().size());
    ASSERT_TRUE(ns);
    ns->setUpperFactor(c.factor);
    ASSERT_EQ(ns->upperFactor(), c.factor);
    const int rate = 16000 * c.factor;
    const size_t chunks = 200;
    const std::vector<float> low(kNeuralNoiseChunk, 0.0f);
    const std::vector<float> in = ToneAt(chunks * kNeuralNoiseChunk * c.factor, c.hz, rate, 8000);
    std::vector<float> out(in.size()), low_out(kNeuralNoiseChunk);
    const size_t step = static_cast<size_t>(kNeuralNoiseChunk * c.factor);
    for (size_t k = 0; k < chunks; ++k) {
      ASSERT_EQ(ns->process(low.data(), low_out.data(), 1, nullptr, nullptr, &in[k * step], &out[k * step]), 0);
    }
    // Missing upper buffers are refused.
    EXPECT_EQ(ns->process(low.data(), low_out.data(), 1), -1);
    const size_t delay = static_cast<size_t>(kNeuralNoiseLatency * c.factor);
    const size_t from = out.size() / 2;
    const double ratio = Rms(&out[from], out.size() - from) / Rms(&in[from - delay], out.size() - from);
    EXPECT_NEAR(ratio, c.gain, 0.02 * c.gain);
    double error = 0, power = 0;
    for (size_t n = from; n < out.size(); ++n) {
      const double want = c.gain * in[n - delay];
      error += (out[n] - want) * (out[n] - want);
      power += want * want;
    }
    EXPECT_LT(error / power, 1e-3);
    EXPECT_NEAR(ns->upperGain(), expected.h, 1e-3);
  }
  // Only 32 and 48 kHz have bands above.
  auto ns = NeuralNoiseSuppressor::Create(model.bytes().data(), model.bytes().size());
  for (int factor : {1, 4}) {
    ns->setUpperFactor(factor);
    EXPECT_EQ(ns->upperFactor(), 1) << factor;
  }
  // The low band itself: a tone of bin 64 (1 kHz) gets the low band's gain.
  ns->setUpperFactor(3);
  const std::vector<float> in = ToneAt(200 * kNeuralNoiseChunk, 1000, 16000, 8000);
  std::vector<float> out(in.size()), upper(3 * kNeuralNoiseChunk, 0.0f), upper_out(upper.size());
  for (size_t at = 0; at < in.size(); at += kNeuralNoiseChunk) {
    ASSERT_EQ(ns->process(&in[at], &out[at], 1, nullptr, nullptr, upper.data(), upper_out.data()), 0);
  }
  const size_t from = in.size() / 2;
  EXPECT_NEAR(Rms(&out[from], in.size() - from) / Rms(&in[from], in.size() - from), expected.Low(1.0), 0.01);
}

// A network that never gives usable gains (one output is infinite): each
// chunk with a frame reports the failure, yet its output still leaves 1248 samples
// behind the input, in both bands: the queues neither stall nor pile up.
TEST(NeuralBandsTest, FailedFramesKeepTheDelay) {
  AinsBlob broken;
  broken.set("StatefulPartitionedCall/se_model/dense_1/BiasAdd/ReadVariableOp_0",
             [](size_t i) { return i == 0 ? INFINITY : 1.0f; });
  auto ns = NeuralNoiseSuppressor::Create(broken.bytes().data(), broken.bytes().size());
  ASSERT_TRUE(ns);
  ns->setUpperFactor(2);
  const size_t chunks = 100;
  const std::vector<float> low = ToneAt(chunks * kNeuralNoiseChunk, 1000, 16000, 8000);
  const std::vector<float> upper = ToneAt(chunks * kNeuralNoiseChunk * 2, 12000, 32000, 8000);
  std::vector<float> low_out(low.size(), NAN), upper_out(upper.size(), NAN);
  for (size_t k = 0; k < chunks; ++k) {
    const int result = ns->process(&low[k * kNeuralNoiseChunk], &low_out[k * kNeuralNoiseChunk], 1, nullptr, nullptr,
                                   &upper[k * 2 * kNeuralNoiseChunk], &upper_out[k * 2 * kNeuralNoiseChunk]);
    // A chunk that completes a hop of 256 runs a frame, and fails.
    const bool framed = (k + 1) * kNeuralNoiseChunk / 256 > k * kNeuralNoiseChunk / 256;
    EXPECT_EQ(result, framed ? -1 : 0) << k;
  }
  // The gains stay near their start (1 below 8 kHz, h of a full mask
  // above): the signal comes through, scaled and delayed.
  for (auto [in, out, delay] : {std::tuple{&low, &low_out, kNeuralNoiseLatency},
                                std::tuple{&upper, &upper_out, 2 * kNeuralNoiseLatency}}) {
    double cross = 0, power = 0;
    for (size_t n = out->size() / 2; n < out->size(); ++n) {
      const double want = (*in)[n - static_cast<size_t>(delay)];
      cross += (*out)[n] * want;
      power += want * want;
    }
    const double gain = cross / power;
    EXPECT_GT(gain, 0.85);
    double error = 0;
    for (size_t n = out->size() / 2; n < out->size(); ++n) {
      const double want = gain * (*in)[n - static_cast<size_t>(delay)];
      error += ((*out)[n] - want) * ((*out)[n] - want);
    }
    EXPECT_LT(error / (gain * gain * power), 1e-3);
  }
}

using Uplink = std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>;

Uplink MakeUplink(int rate, int channels, const AinsBlob* model, int mode, bool echo_canceller = false,
                  int render_channels = 1) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = rate;
  c.capture_channels = channels;
  c.render_channels = render_channels;
  c.aec_enabled = echo_canceller ? 1 : 0;
  c.agc_enabled = 0;
  aec_uplink* u = nullptr;
  EXPECT_EQ(aec_uplink_create(&c, &u), AEC_OK);
  if (model) {
    EXPECT_EQ(aec_uplink_set_ans_model(u, model->bytes().data(), model->bytes().size()), AEC_OK);
  }
  EXPECT_EQ(aec_uplink_set_ans_mode(u, mode), AEC_OK);
  return Uplink(u, aec_uplink_destroy);
}

// Interleaved channels through the uplink in 10 ms chunks.
std::vector<int16_t> RunChunks(aec_uplink* u, int rate, int channels, const std::vector<std::vector<float>>& in) {
  const size_t chunk = static_cast<size_t>(rate / 100);
  const size_t frames = in[0].size();
  std::vector<int16_t> pcm(frames * static_cast<size_t>(channels)), out(pcm.size());
  for (size_t n = 0; n < frames; ++n) {
    for (int ch = 0; ch < channels; ++ch) pcm[n * channels + ch] = static_cast<int16_t>(std::lround(in[ch][n]));
  }
  std::vector<int16_t> far(chunk * 2, 0);
  for (size_t at = 0; at < frames; at += chunk) {
    EXPECT_EQ(aec_uplink_process_render_audio(u, 0, far.data(), chunk), AEC_OK);
    EXPECT_EQ(aec_uplink_process_capture_audio(u, &pcm[at * channels], &out[at * channels], chunk, 0), AEC_OK);
  }
  return out;
}

double ChannelRms(const std::vector<int16_t>& x, int channels, int ch, size_t from) {
  double sum = 0;
  size_t count = 0;
  for (size_t n = from; n < x.size() / channels; ++n, ++count) {
    sum += static_cast<double>(x[n * channels + ch]) * x[n * channels + ch];
  }
  return std::sqrt(sum / static_cast<double>(count));
}

// Through the C API: a 48 kHz leaf scales the 8-16 kHz band per bin, the
// 16-24 kHz band by h; under a mask of 1, h is a little below 1 and the
// 8-16 kHz band falls from it the same way. The tones sit where one band
// of the split carries them alone (within a kilohertz or so of a band
// edge, two neighbouring bands each carry part of a tone with their own
// gains).
TEST(NeuralBandsTest, AFortyEightKilohertzUplinkMasksItsUpperBandsPerBin) {
  const float pair_value = 0.3535f;
  const AinsBlob model = UniformMaskModel(pair_value), open = UniformMaskModel(1.0f);
  const ExpectedGains expected(MaskOf(pair_value));
  const ExpectedGains unmasked(1.0f);
  struct Case {
    double hz;
    double gain, open_gain;
  };
  ASSERT_GT(expected.BandOne(160) - expected.BandOne(256), 0.05);
  ASSERT_GT(expected.BandOne(256) - expected.BandOne(352), 0.05);
  for (const Case& c : {Case{10500, expected.BandOne(160), unmasked.BandOne(160)},
                        Case{12000, expected.BandOne(256), unmasked.BandOne(256)},
                        Case{13500, expected.BandOne(352), unmasked.BandOne(352)},
                        Case{20000, expected.h, unmasked.h}}) {
    SCOPED_TRACE(c.hz);
    const std::vector<std::vector<float>> in = {ToneAt(48000 * 3, c.hz, 48000, 8000)};
    auto masked = MakeUplink(48000, 1, &model, 1);
    auto kept = MakeUplink(48000, 1, &open, 1);
    const size_t from = in[0].size() / 2;
    const double level = Rms(&in[0][from], in[0].size() - from);
    const double through = ChannelRms(RunChunks(kept.get(), 48000, 1, in), 1, 0, from) / level;
    const double ratio = ChannelRms(RunChunks(masked.get(), 48000, 1, in), 1, 0, from) / level;
    EXPECT_NEAR(ratio, c.gain, 0.02 * c.gain);
    EXPECT_NEAR(through, c.open_gain, 0.02 * c.open_gain);
    EXPECT_NEAR(ratio, c.gain, 0.03 * c.gain);
  }
}

// With a processing rate above 16 kHz the echo canceller takes the full
// band and its output is split again into 16 kHz bands, so the neural
// suppressor works there as at 16 kHz processing: a uniform mask of 0.5
// lowers a 2 kHz tone against a model that lets everything through.
TEST(NeuralBandsTest, RunsBehindAFullBandEchoCanceller) {
  const AinsBlob model = UniformMaskModel(0.3535f), open = UniformMaskModel(1.0f);
  struct Case {
    int rate, processing;
  };
  for (const Case& c : {Case{32000, 32000}, Case{48000, 24000}, Case{48000, 48000}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << "/" << c.processing);
    const auto make = [&](const AinsBlob& blob) {
      aec_uplink_config config;
      aec_uplink_default_config(&config);
      config.sample_rate_hz = c.rate;
      config.processing_rate_hz = c.processing;
      config.agc_enabled = 0;
      aec_uplink* u = nullptr;
      EXPECT_EQ(aec_uplink_create(&config, &u), AEC_OK);
      EXPECT_EQ(aec_uplink_set_ans_model(u, blob.bytes().data(), blob.bytes().size()), AEC_OK);
      EXPECT_EQ(aec_uplink_set_ans_mode(u, 1), AEC_OK);
      return Uplink(u, aec_uplink_destroy);
    };
    const std::vector<std::vector<float>> in = {ToneAt(static_cast<size_t>(c.rate) * 3, 2000, c.rate, 8000)};
    auto masked = make(model);
    auto kept = make(open);
    const size_t from = in[0].size() / 2;
    const double level = Rms(&in[0][from], in[0].size() - from);
    const double through = ChannelRms(RunChunks(kept.get(), c.rate, 1, in), 1, 0, from) / level;
    const double ratio = ChannelRms(RunChunks(masked.get(), c.rate, 1, in), 1, 0, from) / level;
    std::printf("%d/%d: open %.3f, masked %.3f\n", c.rate, c.processing, through, ratio);
    EXPECT_GT(through, 0.8);
    EXPECT_LT(ratio, 0.75 * through);
  }
}

// A stereo pair at 32 and 48 kHz: the right channel's upper band gets the
// gains the left channel's network gave, per bin; both channels leave with
// the same delay, so the same signal on both sides comes out the same on
// both, and as a single-channel uplink gives it.
TEST(NeuralBandsTest, AStereoPairMasksBothChannelsInStep) {
  const float pair_value = 0.3535f;
  const AinsBlob model = UniformMaskModel(pair_value);
  const ExpectedGains expected(MaskOf(pair_value));
  for (int rate : {32000, 48000}) {
    SCOPED_TRACE(rate);
    const size_t frames = static_cast<size_t>(rate) * 2;
    // Left: a voice-band tone; right: a tone high in the 8-16 kHz band.
    const std::vector<std::vector<float>> split = {ToneAt(frames, 1000, rate, 6000), ToneAt(frames, 13500, rate, 8000)};
    auto pair = MakeUplink(rate, 2, &model, 1);
    const std::vector<int16_t> out = RunChunks(pair.get(), rate, 2, split);
    const size_t from = frames / 2;
    const double right_in = Rms(&split[1][from], frames - from);
    EXPECT_NEAR(ChannelRms(out, 2, 1, from) / right_in, expected.BandOne(352), 0.03 * expected.BandOne(352));
    EXPECT_NEAR(ChannelRms(out, 2, 0, from) / Rms(&split[0][from], frames - from), expected.Low(1.0), 0.02);

    // The same mixture on both sides.
    std::vector<float> mix(frames);
    for (size_t n = 0; n < frames; ++n) mix[n] = 0.5f * (split[0][n] + split[1][n]);
    auto both = MakeUplink(rate, 2, &model, 1);
    auto mono = MakeUplink(rate, 1, &model, 1);
    const std::vector<int16_t> stereo_out = RunChunks(both.get(), rate, 2, {mix, mix});
    const std::vector<int16_t> mono_out = RunChunks(mono.get(), rate, 1, {mix});
    size_t differing = 0;
    for (size_t n = 0; n < frames; ++n) {
      differing += stereo_out[2 * n] != stereo_out[2 * n + 1];
      differing += stereo_out[2 * n] != mono_out[n];
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(ChannelRms(stereo_out, 2, 1, from), 100.0);
  }
}

// One network per pair, with or without a mono-render wrapper above it
// (two render channels mixed to one): in mode 2 its gains carry the left
// channel's noise statistics, so with only hiss on the left, tone bursts on
// the right are held down as the left's noise is, where the right channel
// on its own keeps them.
TEST(NeuralBandsTest, APairBehindAMonoRenderWrapperSharesOneNetwork) {
  const AinsBlob model = UniformMaskModel(0.15f);
  const int rate = 48000;
  const size_t frames = static_cast<size_t>(rate) * 8;
  std::vector<float> hiss(frames), bursts(frames);
  uint32_t seed = 9;
  for (size_t n = 0; n < frames; ++n) {
    seed = seed * 1664525u + 1013904223u;
    hiss[n] = static_cast<float>(static_cast<int>(seed >> 22) - 512);
    bursts[n] = hiss[n] + ((n / 19200) % 2 ? 0.0f : static_cast<float>(8000 * std::sin(2 * kPi * 1000 * n / rate)));
  }
  auto alone = MakeUplink(rate, 1, &model, 2);
  const double alone_rms = ChannelRms(RunChunks(alone.get(), rate, 1, {bursts}), 1, 0, frames / 2);
  for (int render : {1, 2}) {
    SCOPED_TRACE(render);
    auto pair = MakeUplink(rate, 2, &model, 2, false, render);
    const double in_pair = ChannelRms(RunChunks(pair.get(), rate, 2, {hiss, bursts}), 2, 1, frames / 2);
    EXPECT_GT(20 * std::log10(alone_rms / in_pair), 6.0);
  }
}

// Behind the echo canceller the upper part waits for the lower band before
// it is masked: a click comes out as one click on both channels of a pair,
// not as a lower and an upper half apart.
TEST(NeuralBandsTest, AClickLeavesInOnePieceBehindTheEchoCanceller) {
  const AinsBlob model = UniformMaskModel(1.0f);
  const int rate = 48000;
  std::vector<float> clicks(static_cast<size_t>(rate) * 3, 0.0f);
  for (size_t n = rate; n < clicks.size(); n += rate / 2) clicks[n] = 20000;
  auto pair = MakeUplink(rate, 2, &model, 1, true);
  const std::vector<int16_t> out = RunChunks(pair.get(), rate, 2, {clicks, clicks});
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    // The last click's response: most of its energy near its peak.
    const size_t from = clicks.size() - rate / 2;
    size_t peak = from;
    double total = 0;
    for (size_t n = from; n < clicks.size(); ++n) {
      const double v = out[2 * n + ch];
      total += v * v;
      if (std::abs(v) > std::abs(static_cast<double>(out[2 * peak + ch]))) peak = n;
    }
    double near = 0;
    for (size_t n = peak - 24; n <= peak + 24; ++n) near += static_cast<double>(out[2 * n + ch]) * out[2 * n + ch];
    EXPECT_GT(total, 1e6);
    EXPECT_GT(near / total, 0.9);
  }
}

}  // namespace
}  // namespace orvan::dorevi
