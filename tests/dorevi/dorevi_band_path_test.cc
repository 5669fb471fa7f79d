// The capture path at 32 and 48 kHz in 16 kHz bands: the split and merge,
// the echo canceller carrying the bands above its own (delayed with the
// suppressor, scaled by its gain for them), and echo above 8 kHz through
// the whole uplink; and the residual suppressor's start-up mute and
// comfort-noise cap as the canceller drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dorevi/band_split.h"
#include "dorevi/echo_canceller.h"
#include "dorevi/three_band_bank.h"
#include "dorevi/two_band_bank.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> Gauss(size_t n, float rms, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gauss(0, rms);
  std::vector<float> x(n);
  for (float& v : x) v = std::round(std::clamp(gauss(random), -32768.0f, 32767.0f));
  return x;
}

double Energy(const float* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// The capture split: at 48 kHz the three bands of the 55-tap bank, merged
// back 54 samples late about 40 dB clean; at 32 kHz the two bands of the
// all-pass bank and its own round trip.
TEST(CaptureBandBank, SplitsIntoSixteenKilohertzBandsAndMergesBack) {
  for (int bands : {2, 3}) {
    SCOPED_TRACE(bands);
    const int n = 160 * bands;
    BandBank bank(bands);
    ASSERT_EQ(bank.bands(), bands);
    ThreeBandBank three;
    aec_qmf32 two{};
    const std::vector<float> input = Gauss(static_cast<size_t>(n) * 50, 3000, 7);
    std::vector<float> output(input.size()), reference(input.size());
    std::vector<float> split[3], direct[3];
    for (int b = 0; b < 3; ++b) {
      split[b].resize(160);
      direct[b].resize(160);
    }
    std::vector<int16_t> pcm(static_cast<size_t>(n)), low(160), high(160), round(static_cast<size_t>(n));
    for (size_t at = 0; at < input.size(); at += static_cast<size_t>(n)) {
      float* out_bands[3] = {split[0].data(), split[1].data(), split[2].data()};
      bank.analyze(&input[at], n, out_bands);
      if (bands == 3) {
        float* const ref[3] = {direct[0].data(), direct[1].data(), direct[2].data()};
        three.analyze(&input[at], 160, ref);
      } else {
        aec_dsp_float_to_i16(&input[at], pcm.data(), n);
        aec_qmf32_analyze(&two, pcm.data(), low.data(), high.data(), 160);
        aec_qmf32_synthesize(&two, low.data(), high.data(), round.data(), 160);
        for (int i = 0; i < 160; ++i) {
          direct[0][static_cast<size_t>(i)] = low[static_cast<size_t>(i)];
          direct[1][static_cast<size_t>(i)] = high[static_cast<size_t>(i)];
        }
        for (int i = 0; i < n; ++i) reference[at + static_cast<size_t>(i)] = round[static_cast<size_t>(i)];
      }
      for (int b = 0; b < bands; ++b) {
        for (int k = 0; k < 160; ++k) ASSERT_EQ(split[b][static_cast<size_t>(k)], direct[b][static_cast<size_t>(k)]);
      }
      const float* const in_bands[3] = {split[0].data(), split[1].data(), split[2].data()};
      bank.synthesize(in_bands, n, &output[at]);
    }
    if (bands == 3) {
      double error = 0, power = 0;
      for (size_t i = 1000; i < output.size(); ++i) {
        const double want = input[i - ThreeBandBank::kDelay];
        error += (output[i] - want) * (output[i] - want);
        power += want * want;
      }
      EXPECT_LT(10 * std::log10(error / power), -38.0);
    } else {
      for (size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], reference[i]) << i;
    }
  }
}

aec_uplink_config CancellerConfig() {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = 48000;
  c.processing_rate_hz = 16000;
  return c;
}

// The bands above the canceller's own: with nothing to suppress (a talker,
// a silent far end) each leaves exactly as it came, as late as the lowest
// band; under echo alone they go down with the suppressor's gain for them.
TEST(CaptureBandBank, TheCancellerCarriesTheUpperBandsInStepAndScaled) {
  EchoCanceller aec(CancellerConfig(), 16000);
  ASSERT_TRUE(aec.ok());
  const size_t chunks = 300;
  const std::vector<float> talker = Gauss(chunks * 160, 2000, 3);
  const std::vector<float> band1 = Gauss(chunks * 160, 1500, 4), band2 = Gauss(chunks * 160, 1000, 5);
  std::vector<float> out(talker.size()), out1(talker.size()), out2(talker.size());
  const std::vector<float> silent(160, 0.0f);
  for (size_t c = 0; c < chunks; ++c) {
    const size_t at = c * 160;
    aec.feedRender(silent.data());
    const float* upper[2] = {&band1[at], &band2[at]};
    float* upper_out[2] = {&out1[at], &out2[at]};
    ASSERT_EQ(aec.processCaptureBands(&talker[at], upper, 2, &out[at], upper_out), AEC_OK);
  }
  const size_t delay = static_cast<size_t>(aec.latency());
  ASSERT_GT(delay, 0u);
  for (size_t i = 4000; i < out.size(); ++i) {
    ASSERT_NEAR(out1[i], band1[i - delay], 1e-3f) << i;
    ASSERT_NEAR(out2[i], band2[i - delay], 1e-3f) << i;
  }
  // The same band count rules as the band frames: one or two above.
  const float* upper[2] = {band1.data(), band2.data()};
  float* upper_out[2] = {out1.data(), out2.data()};
  EXPECT_EQ(aec.processCaptureBands(talker.data(), upper, 3, out.data(), upper_out), AEC_ERR_CHANNELS);
  EXPECT_EQ(aec.processCaptureBands(talker.data(), nullptr, 2, out.data(), upper_out), AEC_ERR_NULL);

  // Echo alone, in every band: what the linear filter leaves goes, and the
  // bands above (which no filter touches) go with it.
  aec_uplink_config c = CancellerConfig();
  c.fixed_delay_ms = 40;
  EchoCanceller echo(c, 16000);
  const std::vector<float> far = Gauss(chunks * 160, 3000, 6);
  std::vector<float> echo0(far.size()), echo1(far.size()), echo2(far.size());
  const size_t lag = 640;  // 40 ms
  for (size_t i = 0; i < far.size(); ++i) {
    echo0[i] = i >= lag ? 0.5f * far[i - lag] : 0.0f;
    echo1[i] = 0.4f * band1[i];
    echo2[i] = 0.3f * band2[i];
  }
  // The far end's upper bands are not referenced by anything: the gain
  // for them follows the lowest band's echo.
  for (size_t c2 = 0; c2 < chunks; ++c2) {
    const size_t at = c2 * 160;
    echo.feedRender(&far[at]);
    const float* upper_in[2] = {&echo1[at], &echo2[at]};
    float* upper_res[2] = {&out1[at], &out2[at]};
    ASSERT_EQ(echo.processCaptureBands(&echo0[at], upper_in, 2, &out[at], upper_res), AEC_OK);
  }
  const size_t from = out.size() / 2;
  const size_t n = out.size() - from;
  EXPECT_LT(10 * std::log10(Energy(&out1[from], n) / Energy(&echo1[from], n)), -20.0);
  EXPECT_LT(10 * std::log10(Energy(&out2[from], n) / Energy(&echo2[from], n)), -20.0);
}

using Uplink = std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>;

// 48 kHz through the uplink with its echo canceller alone: a far end with
// content up to 20 kHz, heard in the room 40 ms later. The output's bands
// above 8 kHz lose their echo as the lowest band does, and a talker alone
// keeps them.
TEST(CaptureBandBank, EchoAboveEightKilohertzIsSuppressedAtFortyEightKilohertz) {
  const int rate = 48000;
  const size_t frames = static_cast<size_t>(rate) * 6;
  const std::vector<float> far = Gauss(frames, 3000, 11);
  const size_t delay = static_cast<size_t>(rate) * 40 / 1000;
  std::vector<float> echo(frames, 0.0f);
  for (size_t i = delay + 2; i < frames; ++i) echo[i] = 0.5f * far[i - delay] + 0.2f * far[i - delay - 2];
  const std::vector<float> talker = Gauss(frames, 2000, 12);
  // The part above 8 kHz of a signal: bands 1 and 2 of the bank.
  const auto upper_energy = [](const std::vector<int16_t>& x, size_t from) {
    BandBank bank(3);
    std::vector<float> chunk(480), b0(160), b1(160), b2(160);
    double e = 0;
    for (size_t at = 0; at + 480 <= x.size(); at += 480) {
      for (size_t i = 0; i < 480; ++i) chunk[i] = x[at + i];
      float* bands[3] = {b0.data(), b1.data(), b2.data()};
      bank.analyze(chunk.data(), 480, bands);
      if (at < from) continue;
      e += Energy(b1.data(), 160) + Energy(b2.data(), 160);
    }
    return e;
  };
  const auto run = [&](const std::vector<float>& capture, const std::vector<float>& render) {
    aec_uplink_config c = CancellerConfig();
    c.ans_enabled = 0;
    c.agc_enabled = 0;
    c.fixed_delay_ms = 40;
    aec_uplink* raw = nullptr;
    EXPECT_EQ(aec_uplink_create(&c, &raw), AEC_OK);
    Uplink u(raw, aec_uplink_destroy);
    std::vector<int16_t> in(frames), far_pcm(frames), out(frames);
    for (size_t i = 0; i < frames; ++i) {
      in[i] = static_cast<int16_t>(std::clamp(capture[i], -32768.0f, 32767.0f));
      far_pcm[i] = static_cast<int16_t>(std::clamp(render[i], -32768.0f, 32767.0f));
    }
    for (size_t at = 0; at < frames; at += 480) {
      EXPECT_EQ(aec_uplink_process_render_audio(u.get(), 0, &far_pcm[at], 480), AEC_OK);
      EXPECT_EQ(aec_uplink_process_capture_audio(u.get(), &in[at], &out[at], 480, 0), AEC_OK);
    }
    return std::pair{in, out};
  };
  const size_t from = frames / 2;
  const auto [echo_in, echo_out] = run(echo, far);
  const double echo_db = 10 * std::log10(upper_energy(echo_out, from) / upper_energy(echo_in, from));
  const std::vector<float> silent(frames, 0.0f);
  const auto [talk_in, talk_out] = run(talker, silent);
  const double talker_db = 10 * std::log10(upper_energy(talk_out, from) / upper_energy(talk_in, from));
  std::printf("above 8 kHz: echo %.1f dB, talker %.1f dB\n", echo_db, talker_db);
  EXPECT_LT(echo_db, -25.0);
  EXPECT_GT(talker_db, -1.0);
}

// The start-up mute over a canceller at 16 kHz with a talker and no echo:
// the fraction of 10 ms chunks that come out silent in the first 600 ms,
// after the canceller's latency.
double MutedShare(int level, int delay_hold_ms, int startup_hold_ms, float far_rms, double from_s, double to_s) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.nlp_level = level;
  c.delay_hold = delay_hold_ms;
  c.nlp_startup_hold = startup_hold_ms;
  EchoCanceller aec(c, 16000);
  EXPECT_TRUE(aec.ok());
  const size_t chunks = 100;
  const std::vector<float> far = Gauss(chunks * 160, far_rms, 21), near = Gauss(chunks * 160, 1000, 22);
  std::vector<float> out(near.size());
  for (size_t k = 0; k < chunks; ++k) {
    aec.feedRender(&far[k * 160]);
    EXPECT_EQ(aec.processCapture(&near[k * 160], &out[k * 160]), AEC_OK);
  }
  const size_t latency = static_cast<size_t>(aec.latency());
  int muted = 0, total = 0;
  for (size_t at = static_cast<size_t>(from_s * 16000); at + 160 <= static_cast<size_t>(to_s * 16000); at += 160, ++total) {
    muted += Energy(&out[at + latency], 160) < 1e-3 * 160 * 1000.0 * 1000.0;
  }
  return static_cast<double>(muted) / total;
}

// Level 4 mutes for a loud far end (slow level above 40) and not for a
// quiet one; the start-up countdown of levels 2 and 3 mutes only inside the
// start-up window, which closes delay_hold ms after its first mute.
TEST(StartupMute, FollowsTheFarLevelAndTheStartUpWindow) {
  struct Case {
    const char* name;
    int level, delay_hold_ms, startup_hold_ms;
    float far_rms;
    double from_s, to_s;
    bool muted;
  };
  const Case cases[] = {
      {"level 4, loud far end", 4, 1000, 0, 5000, 0.05, 0.5, true},
      {"level 4, quiet far end", 4, 1000, 0, 20, 0.05, 0.5, false},
      {"level 2, countdown inside a long window", 2, 1000, 300, 0, 0.05, 0.25, true},
      {"level 2, countdown over", 2, 1000, 300, 0, 0.4, 0.6, false},
      {"level 2, countdown after a closed window", 2, 0, 300, 0, 0.05, 0.25, false},
      {"level 1, countdown", 1, 1000, 300, 0, 0.05, 0.25, false},
  };
  for (const Case& c : cases) {
    const double share = MutedShare(c.level, c.delay_hold_ms, c.startup_hold_ms, c.far_rms, c.from_s, c.to_s);
    if (c.muted) {
      EXPECT_EQ(share, 1.0) << c.name;
    } else {
      EXPECT_EQ(share, 0.0) << c.name;
    }
  }
}

// The comfort noise a start-up mute leaves is never louder than the
// microphone's own: a noise estimate far above the capture is held down to
// the capture's power spectrum (the linear filter's), bin by bin.
TEST(ComfortNoise, IsCappedByTheCapturesOwnPower) {
  const auto output_rms = [](float estimate) {
    aec_uplink_config c;
    aec_uplink_default_config(&c);
    c.delay_hold = 8000;
    c.nlp_level = 4;
    EchoCanceller aec(c, 16000);
    EXPECT_TRUE(aec.ok());
    const size_t chunks = 300;
    const std::vector<float> far = Gauss(chunks * 160, 5000, 31), near = Gauss(chunks * 160, 30, 32);
    std::vector<float> spectrum(129, estimate), out(160);
    double power = 0;
    for (size_t k = 0; k < chunks; ++k) {
      aec.setCaptureNoiseEstimate(spectrum.data());
      aec.setVoiceProbability(0);
      aec.feedRender(&far[k * 160]);
      EXPECT_EQ(aec.processCapture(&near[k * 160], out.data()), AEC_OK);
      if (k >= 200) power += Energy(out.data(), 160);
    }
    return std::sqrt(power / (100.0 * 160));
  };
  const double low = output_rms(30), higher = output_rms(300), loud = output_rms(30000);
  std::printf("comfort noise rms: %.1f, %.1f with a 20 dB higher estimate, %.1f with one 60 dB higher\n", low, higher,
              loud);
  // Below the cap the noise follows the estimate; far above it, it stays
  // near the capture's level (30) instead of rising 60 dB.
  EXPECT_NEAR(20 * std::log10(higher / low), 20.0, 2.0);
  EXPECT_LT(loud, 4 * 30.0);
  EXPECT_LT(20 * std::log10(loud / low), 40.0);
}

}  // namespace
}  // namespace orvan::dorevi

namespace orvan::dorevi {
namespace {

// Processing rates above 16 kHz: the canceller takes the whole band and its
// output is split again into 16 kHz bands for the stages after it.
struct FullBandCase {
  int rate;
  int processing;
  // The most echo left, whole band and above 8 kHz (dB).
  double whole_db, upper_db;
};

// At 48000/24000 the canceller's linear filter sees only the lower half
// (0-12 kHz, from its two-band bank); the upper half takes the residual
// suppressor's gain for the top quarter of the lower one, which leaves
// echo above 12 kHz some 28 dB down instead of filtering it out.
constexpr FullBandCase kFullBandCases[] = {{32000, 32000, -33, -45}, {48000, 24000, -27, -24}, {48000, 48000, -33, -45}};

// Energy of a 16-bit signal from `from` on, over the whole band and over
// the 16 kHz bands above the lowest (above 8 kHz).
struct BandEnergy {
  double whole = 0, upper = 0;
};

BandEnergy EnergyOf(const std::vector<int16_t>& x, int rate, size_t from) {
  const int bands = rate / 16000;
  const size_t chunk = static_cast<size_t>(rate) / 100;
  BandBank bank(bands);
  std::vector<float> full(chunk), split[3];
  for (auto& b : split) b.assign(160, 0.0f);
  BandEnergy e;
  for (size_t at = 0; at + chunk <= x.size(); at += chunk) {
    for (size_t i = 0; i < chunk; ++i) full[i] = x[at + i];
    float* out[3] = {split[0].data(), split[1].data(), split[2].data()};
    bank.analyze(full.data(), static_cast<int>(chunk), out);
    if (at < from) continue;
    e.whole += Energy(full.data(), chunk);
    for (int b = 1; b < bands; ++b) e.upper += Energy(split[b].data(), 160);
  }
  return e;
}

std::vector<int16_t> ToPcm16(const std::vector<float>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(x[i], -32768.0f, 32767.0f));
  return out;
}

// The echo canceller alone (no noise suppressor, gain control or filter)
// through the uplink: render then capture, 10 ms at a time.
std::vector<int16_t> RunCanceller(const FullBandCase& c, const std::vector<int16_t>& capture,
                                  const std::vector<int16_t>& render) {
  aec_uplink_config config;
  aec_uplink_default_config(&config);
  config.sample_rate_hz = c.rate;
  config.processing_rate_hz = c.processing;
  config.ans_enabled = 0;
  config.agc_enabled = 0;
  config.fixed_delay_ms = 40;
  aec_uplink* raw = nullptr;
  EXPECT_EQ(aec_uplink_create(&config, &raw), AEC_OK);
  std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)> uplink(raw, aec_uplink_destroy);
  std::vector<int16_t> out(capture.size());
  const size_t chunk = static_cast<size_t>(c.rate) / 100;
  for (size_t at = 0; at + chunk <= capture.size(); at += chunk) {
    EXPECT_EQ(aec_uplink_process_render_audio(uplink.get(), 0, &render[at], chunk), AEC_OK);
    EXPECT_EQ(aec_uplink_process_capture_audio(uplink.get(), &capture[at], &out[at], chunk, 0), AEC_OK);
  }
  return out;
}

// A far end with content up to the top of the band, heard 40 ms later: the
// echo leaves the whole band, the part above 8 kHz as well as the rest.
TEST(FullBandEcho, IsCancelledOverTheWholeBandAndAboveEightKilohertz) {
  for (const FullBandCase& c : kFullBandCases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.processing);
    const size_t frames = static_cast<size_t>(c.rate) * 5;
    const std::vector<float> far = Gauss(frames, 3000, 31);
    const size_t delay = static_cast<size_t>(c.rate) * 40 / 1000;
    std::vector<float> echo(frames, 0.0f);
    for (size_t i = delay + 2; i < frames; ++i) echo[i] = 0.5f * far[i - delay] + 0.2f * far[i - delay - 2];
    const std::vector<int16_t> in = ToPcm16(echo);
    const std::vector<int16_t> out = RunCanceller(c, in, ToPcm16(far));
    const size_t from = frames / 2;
    const BandEnergy before = EnergyOf(in, c.rate, from), after = EnergyOf(out, c.rate, from);
    const double whole_db = 10 * std::log10(after.whole / before.whole);
    const double upper_db = 10 * std::log10(after.upper / before.upper);
    std::printf("%d/%d echo: whole band %.1f dB, above 8 kHz %.1f dB\n", c.rate, c.processing, whole_db, upper_db);
    EXPECT_LT(whole_db, c.whole_db);
    EXPECT_LT(upper_db, c.upper_db);
  }
}

// A talker alone (a voiced sound, harmonics of 200 Hz from 400 Hz to 7 kHz,
// and a silent far end) keeps its level through the canceller, the re-split
// and the merge. The lowest harmonics are left out: the canceller's dc
// filter has fixed coefficients, so its corner rises with the processing
// rate (a 150 Hz tone loses 5.5 dB at 48 kHz).
TEST(FullBandEcho, ATalkerPassesAtItsLevel) {
  for (const FullBandCase& c : kFullBandCases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.processing);
    const size_t frames = static_cast<size_t>(c.rate) * 3;
    std::vector<float> talker(frames, 0.0f);
    for (int k = 2; 200 * k <= 7000; ++k) {
      const double w = 2 * kPi * 200 * k / c.rate;
      for (size_t i = 0; i < frames; ++i) talker[i] += static_cast<float>(4000.0 / k * std::sin(w * i + k));
    }
    const std::vector<int16_t> in = ToPcm16(talker);
    const std::vector<int16_t> out = RunCanceller(c, in, std::vector<int16_t>(frames, 0));
    const size_t from = frames / 2;
    const double db = 10 * std::log10(EnergyOf(out, c.rate, from).whole / EnergyOf(in, c.rate, from).whole);
    std::printf("%d/%d talker: %.2f dB\n", c.rate, c.processing, db);
    EXPECT_NEAR(db, 0.0, 1.0);
  }
}

// The canceller's capture reference at these rates is 16 kHz: 160 samples
// for every 10 ms the full-band capture call takes, a 3 kHz tone at 3 kHz.
TEST(FullBandEcho, TheCaptureReferenceIsAtSixteenKilohertz) {
  for (const FullBandCase& c : kFullBandCases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.processing);
    aec_uplink_config config;
    aec_uplink_default_config(&config);
    config.sample_rate_hz = c.rate;
    config.processing_rate_hz = c.processing;
    EchoCanceller aec(config, c.processing);
    ASSERT_TRUE(aec.ok());
    ASSERT_EQ(aec.enableCaptureReference(), AEC_OK);
    const int chunk = c.rate / 100;
    std::vector<int16_t> in(static_cast<size_t>(chunk)), out(in.size()), silent(in.size(), 0);
    std::vector<float> output(160), capture(160), taken;
    for (int k = 0; k < 100; ++k) {
      for (int i = 0; i < chunk; ++i) {
        in[static_cast<size_t>(i)] =
            static_cast<int16_t>(8000 * std::sin(2 * kPi * 3000 * (k * chunk + i) / c.rate));
      }
      ASSERT_EQ(aec.feedRenderFrames(0, silent.data(), chunk), AEC_OK);
      ASSERT_EQ(aec.processFrames(in.data(), out.data(), chunk), AEC_OK);
      ASSERT_EQ(aec.takeCaptureReference(output.data(), capture.data(), 160), AEC_OK) << k;
      if (k >= 50) taken.insert(taken.end(), capture.begin(), capture.end());
    }
    // The share of the reference's power at 3 kHz read at 16 kHz.
    double re = 0, im = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
      re += taken[i] * std::cos(2 * kPi * 3000 * i / 16000.0);
      im += taken[i] * std::sin(2 * kPi * 3000 * i / 16000.0);
    }
    const double tone = 2 * (re * re + im * im) / static_cast<double>(taken.size());
    EXPECT_GT(tone / Energy(taken.data(), taken.size()), 0.9);
  }
}

}  // namespace
}  // namespace orvan::dorevi
