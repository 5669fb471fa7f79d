// The library's port layer and its conversions to 16 kHz: the log sink's
// line rules, the portable packed FFT's size rules and layout, the native
// converter's block contract, and the core resampler's modes and filter
// response.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dorevi/core_resampler.h"
#include "dorevi/native_resampler.h"
#include "dorevi/port.h"

namespace orvan::dorevi {
namespace {

std::vector<std::string>* g_lines = nullptr;
void Collect(const char* line) { g_lines->push_back(line); }

TEST(UplinkPortTest, LogSinkGetsTrimmedNonEmptyLinesOnly) {
  std::vector<std::string> lines;
  g_lines = &lines;
  EXPECT_EQ(aec_port_fprintf(stderr, "dropped %d\n", 1), 0);  // no sink yet
  aec_port_set_log_sink(&Collect);
  EXPECT_EQ(aec_port_fprintf(stderr, "%s=%d\r\n", "a", 5), 5);
  aec_port_fprintf(stderr, "\n\n");
  aec_port_fprintf(stderr, "%s", std::string(700, 'x').c_str());
  aec_port_set_log_sink(nullptr);
  aec_port_fprintf(stderr, "after\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a=5");
  EXPECT_EQ(lines[1].size(), 511u);  // cut to the 512-byte buffer
  g_lines = nullptr;
}

TEST(UplinkPortTest, PortableFftSizesAndImpulse) {
  struct Case {
    int n;
    bool ok;
  } cases[] = {{14, false}, {120, true}, {2, true}, {1, false}, {7, false}, {0, false}, {1024, true}, {2 * 7 * 64, false}};
  for (const Case& c : cases) {
    aec_port_rfft* setup = aec_port_rfft_create(c.n);
    EXPECT_EQ(setup != nullptr, c.ok) << c.n;
    aec_port_rfft_destroy(setup);
  }
  // 2^40 would need more than 16 factors; the largest size here has 5.
  for (int n : {120, 256, 2}) {
    aec_port_rfft* setup = aec_port_rfft_create(n);
    ASSERT_NE(setup, nullptr);
    std::vector<float> impulse(static_cast<size_t>(n), 0.0f), out(static_cast<size_t>(n), 9.0f);
    impulse[0] = 1;
    aec_port_rfft_packed(setup, impulse.data(), out.data());
    for (int k = 0; k < n / 2; ++k) {
      EXPECT_NEAR(out[2 * static_cast<size_t>(k)], 1.0f, 1e-6) << n << " " << k;
      EXPECT_NEAR(out[2 * static_cast<size_t>(k) + 1], k == 0 ? 1.0f : 0.0f, 1e-6) << n << " " << k;
    }
    // A cosine at bin 3: real value n/2 there, nothing elsewhere.
    if (n >= 8) {
      for (int j = 0; j < n; ++j) impulse[static_cast<size_t>(j)] = static_cast<float>(std::cos(2 * M_PI * 3 * j / n));
      aec_port_rfft_packed(setup, impulse.data(), out.data());
      EXPECT_NEAR(out[6], n / 2.0, 1e-3);
      EXPECT_NEAR(out[7], 0.0, 1e-3);
      EXPECT_NEAR(out[4], 0.0, 1e-3);
    }
    aec_port_rfft_destroy(setup);
  }
}

// Level in dB of a tone after a 10 ms-block converter, past its start.
double NativeGainDb(int in_rate, int out_rate, double hz) {
  aec_native_resampler* r = aec_native_resampler_create(in_rate, out_rate);
  const int in_frames = in_rate / 100, out_frames = out_rate / 100;
  std::vector<float> in(static_cast<size_t>(in_frames)), out(static_cast<size_t>(out_frames));
  double energy = 0;
  int counted = 0;
  for (int block = 0; block < 50; ++block) {
    for (int i = 0; i < in_frames; ++i) in[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * hz * (block * in_frames + i) / in_rate));
    EXPECT_EQ(aec_native_resampler_process(r, in.data(), out.data()), 0);
    if (block < 5) continue;
    for (float v : out) energy += v * v;
    counted += out_frames;
  }
  aec_native_resampler_destroy(r);
  return 10 * std::log10(energy / counted / 0.5);
}

TEST(UplinkResamplerTest, NativeConverterKeepsTheBlockContract) {
  aec_native_resampler* r = aec_native_resampler_create_i16(48000, 16000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(aec_native_resampler_input_frames(r), 480);
  EXPECT_EQ(aec_native_resampler_output_frames(r), 160);
  std::vector<int16_t> in(480, 1000), out(160);
  EXPECT_EQ(aec_native_resampler_process_i16(r, in.data(), out.data()), 160);
  for (int block = 0; block < 3; ++block) aec_native_resampler_process_i16(r, in.data(), out.data());
  for (int16_t v : out) EXPECT_NEAR(v, 1000, 2);  // unity at 0 Hz
  float f[480];
  EXPECT_EQ(aec_native_resampler_process(r, f, f), -1);  // made for 16-bit audio
  aec_native_resampler_destroy(r);
  EXPECT_EQ(aec_native_resampler_create(44101, 16000), nullptr);
  for (double hz : {500.0, 3000.0, 6000.0}) EXPECT_NEAR(NativeGainDb(24000, 16000, hz), 0.0, 0.2) << hz;
  EXPECT_LT(NativeGainDb(24000, 16000, 9500.0), -50.0);
}

TEST(UplinkResamplerTest, CreateRules) {
  struct Case {
    int in, out, code;
  } cases[] = {{16000, 16000, 0}, {32000, 16000, 0}, {48000, 16000, 0}, {24000, 16000, 0},
               {44100, 16000, 12003}, {16000, 48000, 12003}, {0, 16000, 12000}, {48000, -1, 12000}};
  for (const Case& c : cases) {
    aec_resampler* r = reinterpret_cast<aec_resampler*>(1);
    EXPECT_EQ(aec_resampler_create(c.in, c.out, &r), c.code) << c.in << " " << c.out;
    EXPECT_EQ(r != nullptr, c.code == 0);
    aec_resampler_destroy(r);
  }
  EXPECT_EQ(aec_resampler_create(32000, 16000, nullptr), 12002);
}

TEST(UplinkResamplerTest, DecimatorCountsAndArguments) {
  aec_resampler* r = nullptr;
  ASSERT_EQ(aec_resampler_create(32000, 16000, &r), 0);
  std::vector<float> in(481, 0.0f), out(480);
  int count = -1;
  EXPECT_EQ(aec_resampler_process(r, in.data(), 64, out.data(), 480, &count), 0);
  EXPECT_EQ(count, 32);
  EXPECT_EQ(aec_resampler_process(r, in.data(), 63, out.data(), 480, &count), 12000);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(aec_resampler_process(r, in.data(), 481, out.data(), 480, &count), 12000);
  EXPECT_EQ(aec_resampler_process(r, in.data(), 64, out.data(), 31, &count), 12000);
  EXPECT_EQ(aec_resampler_process(r, nullptr, 64, out.data(), 480, &count), 12002);
  aec_resampler_destroy(r);
}

// Gain of a tone through the 61-tap decimator, past its history.
double DecimatorGainDb(int in_rate, double hz) {
  aec_resampler* r = nullptr;
  EXPECT_EQ(aec_resampler_create(in_rate, 16000, &r), 0);
  const int n = in_rate / 250;  // one 4 ms block
  std::vector<float> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
  double energy = 0;
  int counted = 0;
  for (int block = 0; block < 200; ++block) {
    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * hz * (block * n + i) / in_rate));
    int count = 0;
    EXPECT_EQ(aec_resampler_process(r, in.data(), n, out.data(), n, &count), 0);
    if (block < 10) continue;
    for (int i = 0; i < count; ++i) energy += out[static_cast<size_t>(i)] * out[static_cast<size_t>(i)];
    counted += count;
  }
  aec_resampler_destroy(r);
  return 10 * std::log10(energy / counted / 0.5);
}

TEST(UplinkResamplerTest, DecimatorResponse) {
  for (int rate : {32000, 48000}) {
    EXPECT_NEAR(DecimatorGainDb(rate, 200), 0.0, 0.1) << rate;
    EXPECT_NEAR(DecimatorGainDb(rate, 3000), 0.0, 0.3) << rate;
    for (double hz : {9500.0, 11000.0, 14000.0}) EXPECT_LT(DecimatorGainDb(rate, hz), -40.0) << rate << " " << hz;
  }
  // -3 dB at about 7.6 kHz (by 2) and 7.3 kHz (by 3).
  EXPECT_NEAR(DecimatorGainDb(32000, 7600), -3.0, 1.0);
  EXPECT_NEAR(DecimatorGainDb(48000, 7300), -3.0, 1.0);
}

TEST(UplinkResamplerTest, ConverterPathStagesWholeFrames) {
  aec_resampler* r = nullptr;
  ASSERT_EQ(aec_resampler_create(24000, 16000, &r), 0);
  std::vector<float> in(96, 100.0f), out(64);
  int counts[6];
  for (int& c : counts) EXPECT_EQ(aec_resampler_process(r, in.data(), 96, out.data(), 64, &c), 0);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[2], 64);  // one 240-sample frame made 160, 64 handed out
  EXPECT_EQ(counts[3], 64);
  int count = 0;
  EXPECT_EQ(aec_resampler_process(r, in.data(), 95, out.data(), 64, &count), 12000);
  EXPECT_EQ(aec_resampler_process(r, in.data(), 96, out.data(), 63, &count), 12000);
  // The frame path alone: 160 out once 240 are staged.
  float frame[160];
  EXPECT_EQ(aec_resampler_process_frame(r, in.data(), 0, frame, &count), 0);
  EXPECT_EQ(aec_resampler_process_frame(r, in.data(), -1, frame, &count), 12000);
  aec_resampler_destroy(r);
}

}  // namespace
}  // namespace orvan::dorevi
