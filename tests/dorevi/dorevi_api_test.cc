// The uplink library's C functions: defaults, what create accepts and
// refuses, argument errors of the processing calls, the tree-walking set and
// get functions and the network blobs' structure checks (synthetic blobs of
// the exact format: no trained weights exist).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dorevi/model_blob.h"
#include "orvan/dorevi/aec_uplink.h"
#include "support/echo/speech.h"

namespace {

using Uplink = std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>;

aec_uplink_config Defaults() {
  aec_uplink_config c;
  EXPECT_EQ(aec_uplink_default_config(&c), AEC_OK);
  return c;
}

Uplink Make(const aec_uplink_config& c, int* result) {
  aec_uplink* raw = reinterpret_cast<aec_uplink*>(0x1);
  *result = aec_uplink_create(&c, &raw);
  return Uplink(raw, aec_uplink_destroy);
}

TEST(UplinkApiTest, DefaultConfigHasTheDocumentedValues) {
  aec_uplink_config c;
  std::memset(&c, 0x5a, sizeof c);
  ASSERT_EQ(aec_uplink_default_config(&c), AEC_OK);
  static_assert(sizeof(aec_uplink_config) == 34 * 4);
  static_assert(sizeof(aec_echo_stats) == 10 * 4);
  aec_uplink_config expected{};
  expected.sample_rate_hz = 16000;
  expected.processing_rate_hz = 16000;
  expected.render_channels = 1;
  expected.capture_channels = 1;
  expected.filter_length = 128;
  expected.nlp_level = 1;
  expected.fixed_delay_ms = -1;
  expected.aec_enabled = 1;
  expected.ans_enabled = 1;
  expected.agc_enabled = 1;
  EXPECT_EQ(std::memcmp(&c, &expected, sizeof c), 0);
  EXPECT_EQ(aec_uplink_default_config(nullptr), AEC_ERR_NULL);
}

struct CreateCase {
  const char* name;
  std::function<void(aec_uplink_config&)> change;
  int expected;
};

TEST(UplinkApiTest, CreateAcceptsAndRefusesConfigurations) {
  const std::vector<CreateCase> cases = {
      {"defaults", [](aec_uplink_config&) {}, AEC_OK},
      {"16k/16k", [](aec_uplink_config& c) { c.sample_rate_hz = 16000; c.processing_rate_hz = 16000; }, AEC_OK},
      {"32k/16k", [](aec_uplink_config& c) { c.sample_rate_hz = 32000; c.processing_rate_hz = 16000; }, AEC_OK},
      {"32k/32k", [](aec_uplink_config& c) { c.sample_rate_hz = 32000; c.processing_rate_hz = 32000; }, AEC_OK},
      {"48k/16k", [](aec_uplink_config& c) { c.sample_rate_hz = 48000; c.processing_rate_hz = 16000; }, AEC_OK},
      {"48k/24k", [](aec_uplink_config& c) { c.sample_rate_hz = 48000; c.processing_rate_hz = 24000; }, AEC_OK},
      {"48k/48k", [](aec_uplink_config& c) { c.sample_rate_hz = 48000; c.processing_rate_hz = 48000; }, AEC_OK},
      {"44.1k/16k", [](aec_uplink_config& c) { c.sample_rate_hz = 44100; }, AEC_ERR_SAMPLE_RATE},
      {"48k/32k", [](aec_uplink_config& c) { c.sample_rate_hz = 48000; c.processing_rate_hz = 32000; }, AEC_ERR_SAMPLE_RATE},
      {"32k/24k", [](aec_uplink_config& c) { c.sample_rate_hz = 32000; c.processing_rate_hz = 24000; }, AEC_ERR_SAMPLE_RATE},
      {"nlp 2 at 48k processing runs at 16k",
       [](aec_uplink_config& c) { c.sample_rate_hz = 48000; c.processing_rate_hz = 48000; c.nlp_mode = 2; },
       AEC_WARN_AI_NLP_UNAVAILABLE},
      {"nlp 1 without weights", [](aec_uplink_config& c) { c.nlp_mode = 1; }, AEC_WARN_AI_NLP_UNAVAILABLE},
      {"nlp 3", [](aec_uplink_config& c) { c.nlp_mode = 3; }, AEC_ERR_ARGUMENT},
      {"no capture channels", [](aec_uplink_config& c) { c.capture_channels = 0; }, AEC_ERR_CHANNELS},
      {"no render channels", [](aec_uplink_config& c) { c.render_channels = 0; }, AEC_ERR_CHANNELS},
      {"stereo capture", [](aec_uplink_config& c) { c.capture_channels = 2; }, AEC_OK},
      {"four capture channels", [](aec_uplink_config& c) { c.capture_channels = 4; }, AEC_OK},
      {"three render channels", [](aec_uplink_config& c) { c.render_channels = 3; }, AEC_OK},
      {"stereo reference", [](aec_uplink_config& c) { c.render_channels = 2; c.stereo_render = 1; }, AEC_OK},
      {"filter 130 ms", [](aec_uplink_config& c) { c.filter_length = 130; }, AEC_ERR_ARGUMENT},
      {"filter 50 ms", [](aec_uplink_config& c) { c.filter_length = 50; }, AEC_ERR_ARGUMENT},
      {"filter 44 ms", [](aec_uplink_config& c) { c.filter_length = 44; }, AEC_ERR_ARGUMENT},
      {"subband filter 1024 ms", [](aec_uplink_config& c) { c.filter_mode = 1; c.filter_length = 1024; }, AEC_OK},
      {"filter mode 2", [](aec_uplink_config& c) { c.filter_mode = 2; }, AEC_ERR_ARGUMENT},
      {"window 384", [](aec_uplink_config& c) { c.nlp_window = 384; }, AEC_ERR_ARGUMENT},
      {"window 2048", [](aec_uplink_config& c) { c.nlp_window = 2048; }, AEC_ERR_ARGUMENT},
      {"window 256", [](aec_uplink_config& c) { c.nlp_window = 256; }, AEC_OK},
      {"delay method 3", [](aec_uplink_config& c) { c.delay_method = 3; }, AEC_ERR_ARGUMENT},
      {"render delay 601", [](aec_uplink_config& c) { c.render_delay = 601; }, AEC_ERR_ARGUMENT},
      {"render delay 600", [](aec_uplink_config& c) { c.render_delay = 600; }, AEC_OK},
      {"reset factor 1", [](aec_uplink_config& c) { c.ai_nlp_reset_factor = 1.0f; }, AEC_ERR_ARGUMENT},
      {"reset factor NaN", [](aec_uplink_config& c) { c.ai_nlp_reset_factor = NAN; }, AEC_ERR_ARGUMENT},
      {"reset factor -0.1", [](aec_uplink_config& c) { c.ai_nlp_reset_factor = -0.1f; }, AEC_ERR_ARGUMENT},
      {"bad field in a stereo pair's leaves", [](aec_uplink_config& c) { c.capture_channels = 2; c.filter_length = 50; },
       AEC_ERR_ARGUMENT},
  };
  for (const CreateCase& c : cases) {
    aec_uplink_config config = Defaults();
    c.change(config);
    int result = -1;
    Uplink u = Make(config, &result);
    EXPECT_EQ(result, c.expected) << c.name;
    const bool made = result == AEC_OK || result == AEC_WARN_AI_NLP_UNAVAILABLE;
    EXPECT_EQ(u != nullptr, made) << c.name;
  }
  aec_uplink* out = reinterpret_cast<aec_uplink*>(0x1);
  EXPECT_EQ(aec_uplink_create(nullptr, &out), AEC_ERR_NULL);
  EXPECT_EQ(out, nullptr);
  aec_uplink_config c = Defaults();
  EXPECT_EQ(aec_uplink_create(&c, nullptr), AEC_ERR_NULL);
  EXPECT_EQ(aec_uplink_destroy(nullptr), nullptr);
}

TEST(UplinkApiTest, ProcessingCallsRefuseBadArguments) {
  aec_uplink_config c = Defaults();
  c.sample_rate_hz = 48000;
  int result = 0;
  Uplink u = Make(c, &result);
  ASSERT_EQ(result, AEC_OK);
  std::vector<int16_t> in(960 * 2), out(960 * 2);
  struct Case {
    const char* name;
    int got;
    int expected;
  };
  const std::vector<Case> cases = {
      {"render null samples", aec_uplink_process_render_audio(u.get(), 0, nullptr, 480), AEC_ERR_NULL},
      {"render null uplink", aec_uplink_process_render_audio(nullptr, 0, in.data(), 480), AEC_ERR_NULL},
      {"render stream 4", aec_uplink_process_render_audio(u.get(), 4, in.data(), 480), AEC_ERR_ARGUMENT},
      {"render stream -1", aec_uplink_process_render_audio(u.get(), -1, in.data(), 480), AEC_ERR_ARGUMENT},
      {"render 0 frames", aec_uplink_process_render_audio(u.get(), 0, in.data(), 0), AEC_ERR_ARGUMENT},
      {"render 100 frames", aec_uplink_process_render_audio(u.get(), 0, in.data(), 100), AEC_ERR_ARGUMENT},
      {"render 320 frames at 48k", aec_uplink_process_render_audio(u.get(), 0, in.data(), 320), AEC_ERR_ARGUMENT},
      {"render 960 frames", aec_uplink_process_render_audio(u.get(), 0, in.data(), 960), AEC_OK},
      {"render stream 3", aec_uplink_process_render_audio(u.get(), 3, in.data(), 480), AEC_OK},
      {"capture null in", aec_uplink_process_capture_audio(u.get(), nullptr, out.data(), 480, 0), AEC_ERR_NULL},
      {"capture null out", aec_uplink_process_capture_audio(u.get(), in.data(), nullptr, 480, 0), AEC_ERR_NULL},
      {"capture 160 frames at 48k", aec_uplink_process_capture_audio(u.get(), in.data(), out.data(), 160, 0),
       AEC_ERR_ARGUMENT},
      {"capture 0 frames", aec_uplink_process_capture_audio(u.get(), in.data(), out.data(), 0, 0), AEC_ERR_ARGUMENT},
      {"capture 960 frames", aec_uplink_process_capture_audio(u.get(), in.data(), out.data(), 960, 7), AEC_OK},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.expected) << k.name;
}

TEST(UplinkApiTest, SetAndGetFunctionsWalkTheTree) {
  aec_uplink_config c = Defaults();
  int result = 0;
  Uplink leaf = Make(c, &result);
  c.capture_channels = 2;
  Uplink pair = Make(c, &result);
  c.capture_channels = 3;
  Uplink array = Make(c, &result);
  c = Defaults();
  c.agc_enabled = 0;
  c.ans_enabled = 0;
  Uplink bare = Make(c, &result);
  ASSERT_TRUE(leaf && pair && array && bare);

  struct Case {
    const char* name;
    int got;
    int expected;
  };
  int level = -1;
  aec_echo_stats stats;
  const std::vector<Case> cases = {
      {"agc mode 0", aec_uplink_set_agc_mode(leaf.get(), 0), AEC_ERR_CHANNELS},
      {"agc mode 3", aec_uplink_set_agc_mode(leaf.get(), 3), AEC_OK},
      {"agc mode without agc", aec_uplink_set_agc_mode(bare.get(), 2), AEC_ERR_CHANNELS},
      {"ans mode -2", aec_uplink_set_ans_mode(leaf.get(), -2), AEC_ERR_CHANNELS},
      {"ans mode 2", aec_uplink_set_ans_mode(leaf.get(), 2), AEC_OK},
      {"ans mode on a pair", aec_uplink_set_ans_mode(pair.get(), 1), AEC_OK},
      {"ans mode on an array", aec_uplink_set_ans_mode(array.get(), 0), AEC_OK},
      {"ans mode without ans", aec_uplink_set_ans_mode(bare.get(), 1), AEC_ERR_CHANNELS},
      {"capture level 256", aec_uplink_set_capture_level(leaf.get(), 256), AEC_ERR_ARGUMENT},
      {"capture level -1", aec_uplink_set_capture_level(leaf.get(), -1), AEC_ERR_ARGUMENT},
      {"capture level 200", aec_uplink_set_capture_level(leaf.get(), 200), AEC_OK},
      {"capture level without agc", aec_uplink_set_capture_level(bare.get(), 10), AEC_ERR_CHANNELS},
      {"get level null", aec_uplink_get_capture_level(leaf.get(), nullptr), AEC_ERR_NULL},
      {"get level without agc", aec_uplink_get_capture_level(bare.get(), &level), AEC_ERR_CHANNELS},
      {"stats of a leaf", aec_uplink_get_echo_stats(leaf.get(), &stats), AEC_OK},
      {"stats of a pair", aec_uplink_get_echo_stats(pair.get(), &stats), AEC_ERR_STATE},
      {"stats of an array", aec_uplink_get_echo_stats(array.get(), &stats), AEC_ERR_STATE},
      {"stats null", aec_uplink_get_echo_stats(leaf.get(), nullptr), AEC_ERR_NULL},
      {"null uplink", aec_uplink_set_agc_mode(nullptr, 1), AEC_ERR_NULL},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.expected) << k.name;

  // The level set is the gain control's level in; what is read back is its
  // level out, which the adaptive analog mode takes from the level in at
  // its next chunk (a silent chunk does not move it).
  ASSERT_EQ(aec_uplink_get_capture_level(leaf.get(), &level), AEC_OK);
  EXPECT_EQ(level, 0) << "mode 3 reports no level";
  const std::vector<int16_t> silence(static_cast<size_t>(c.sample_rate_hz / 100) * 2, 0);
  std::vector<int16_t> out(silence.size());
  ASSERT_EQ(aec_uplink_set_agc_mode(leaf.get(), 1), AEC_OK);
  ASSERT_EQ(aec_uplink_set_capture_level(leaf.get(), 200), AEC_OK);
  ASSERT_EQ(aec_uplink_process_capture_audio(leaf.get(), silence.data(), out.data(), silence.size() / 2, 0), AEC_OK);
  ASSERT_EQ(aec_uplink_get_capture_level(leaf.get(), &level), AEC_OK);
  EXPECT_EQ(level, 200);
  // A pair reports the mean of its leaves, truncated.
  ASSERT_EQ(aec_uplink_set_agc_mode(pair.get(), 1), AEC_OK);
  ASSERT_EQ(aec_uplink_set_capture_level(pair.get(), 100), AEC_OK);
  ASSERT_EQ(aec_uplink_process_capture_audio(pair.get(), silence.data(), out.data(), silence.size() / 2, 0), AEC_OK);
  ASSERT_EQ(aec_uplink_get_capture_level(pair.get(), &level), AEC_OK);
  EXPECT_EQ(level, 100);
}

TEST(UplinkApiTest, ErrorTranslation) {
  const std::vector<std::pair<int, int>> cases = {
      {0, 0}, {12001, -4}, {12004, -6}, {12050, -13}, {12003, -1}, {12000, -1}, {42, -1}};
  for (auto [code, expected] : cases) EXPECT_EQ(aec_uplink_translate_aec_error(code), expected) << code;
}

// Blobs of the exact formats with made-up contents.
std::vector<char> ResidualNetworkBlob() {
  std::vector<char> blob(orvan::dorevi::kResidualNetworkBytes, 0);
  const char header[] = "v3_2 ynet_release_3.2.6 v3_2_f16_i8_01 1746928 ";
  std::memcpy(blob.data(), header, sizeof header - 1);
  for (size_t i = 256; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31);
  return blob;
}

std::vector<char> NoiseModelBlob() {
  std::vector<char> blob(orvan::dorevi::kNoiseModelBytes, 0);
  std::memcpy(blob.data() + 25, "v6_4_f16_i8_00", 14);
  for (size_t i = 256; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  return blob;
}

TEST(UplinkApiTest, NetworkBlobsAreCheckedForSizeAndMarker) {
  std::vector<char> ynet = ResidualNetworkBlob();
  EXPECT_TRUE(orvan::dorevi::ResidualNetworkBlobValid(ynet.data(), ynet.size()));
  EXPECT_FALSE(orvan::dorevi::ResidualNetworkBlobValid(ynet.data(), ynet.size() - 1));
  EXPECT_FALSE(orvan::dorevi::ResidualNetworkBlobValid(nullptr, ynet.size()));
  std::vector<char> moved = ynet;
  std::memset(moved.data(), 0, 256);
  std::memcpy(moved.data() + 1000, "v3_2_f16_i8_01", 14);  // the marker may sit anywhere
  EXPECT_TRUE(orvan::dorevi::ResidualNetworkBlobValid(moved.data(), moved.size()));
  moved[1000] = 'x';
  EXPECT_FALSE(orvan::dorevi::ResidualNetworkBlobValid(moved.data(), moved.size()));

  aec_uplink_config c = Defaults();
  int result = 0;
  Uplink leaf = Make(c, &result);
  std::vector<char> model = NoiseModelBlob();
  EXPECT_EQ(aec_uplink_set_ans_model(leaf.get(), model.data(), model.size()), AEC_OK);
  EXPECT_EQ(aec_uplink_set_ans_model(leaf.get(), model.data(), model.size() - 1), AEC_ERR_ARGUMENT);
  EXPECT_EQ(aec_uplink_set_ans_model(leaf.get(), nullptr, 16), AEC_ERR_NULL);
  EXPECT_EQ(aec_uplink_set_ans_model(leaf.get(), nullptr, 0), AEC_OK);
  model[30] = '9';
  EXPECT_EQ(aec_uplink_set_ans_model(leaf.get(), model.data(), model.size()), AEC_ERR_ARGUMENT);
  c.ans_enabled = 0;
  Uplink bare = Make(c, &result);
  model = NoiseModelBlob();
  EXPECT_EQ(aec_uplink_set_ans_model(bare.get(), model.data(), model.size()), AEC_ERR_CHANNELS);
}

// Without a reference the chain must not damage a talker: with echo
// cancellation and noise suppression on, a talker (espeak-ng; loud tone
// bursts, 200 ms on and 100 ms off as syllables come, without it) comes out
// at its level. A steady tone is no talker for the voice detector: the noise
// suppressor may learn it as noise once the detector has had its say.
TEST(UplinkApiTest, EveryRatePairCarriesAToneThrough) {
  const std::vector<std::pair<int, int>> pairs = {{16000, 16000}, {32000, 16000}, {32000, 32000},
                                                  {48000, 16000}, {48000, 24000}, {48000, 48000}};
  for (auto [rate, processing] : pairs) {
    aec_uplink_config c = Defaults();
    c.sample_rate_hz = rate;
    c.processing_rate_hz = processing;
    c.agc_enabled = 0;
    int result = 0;
    Uplink u = Make(c, &result);
    ASSERT_EQ(result, AEC_OK) << rate << "/" << processing;
    const int chunk = rate / 100;
    const std::vector<int16_t> talker = orvan::test::SpokenSentences(orvan::test::Talker::kNearEnd, rate);
    std::vector<int16_t> silence(static_cast<size_t>(chunk), 0), in(static_cast<size_t>(chunk)), out(in.size());
    double e_in = 0, e_out = 0;
    long n = 0;
    for (int f = 0; f < 300; ++f) {
      for (int i = 0; i < chunk; ++i) {
        const bool on = (n * 10 / rate) % 3 != 2;
        in[static_cast<size_t>(i)] =
            !talker.empty() ? talker[static_cast<size_t>(n) % talker.size()]
            : on            ? static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / rate))
                            : 0;
        ++n;
      }
      ASSERT_EQ(aec_uplink_process_render_audio(u.get(), 0, silence.data(), silence.size()), AEC_OK);
      ASSERT_EQ(aec_uplink_process_capture_audio(u.get(), in.data(), out.data(), in.size(), 0), AEC_OK);
      if (f >= 100) {
        for (int i = 0; i < chunk; ++i) {
          e_in += static_cast<double>(in[static_cast<size_t>(i)]) * in[static_cast<size_t>(i)];
          e_out += static_cast<double>(out[static_cast<size_t>(i)]) * out[static_cast<size_t>(i)];
        }
      }
    }
    EXPECT_NEAR(10 * std::log10(e_out / e_in), 0.0, 1.5) << rate << "/" << processing;
  }
}


// Layouts that reduce to the mono leaf must give the mono leaf's output: a
// three-channel reference is its per-frame mean (truncated), and each channel
// of a stereo microphone is cleaned as a microphone of its own.
TEST(UplinkApiTest, WrapperAndPairBehaveAsTheirLeaves) {
  constexpr int kFrames = 480;
  aec_uplink_config mono = Defaults();
  mono.sample_rate_hz = 48000;
  mono.agc_enabled = 0;
  aec_uplink_config three_render = mono;
  three_render.render_channels = 3;
  aec_uplink_config stereo_mic = mono;
  stereo_mic.capture_channels = 2;
  int result = 0;
  Uplink a = Make(mono, &result);
  Uplink b = Make(three_render, &result);
  Uplink c = Make(stereo_mic, &result);
  ASSERT_TRUE(a && b && c);
  std::vector<int16_t> render3(kFrames * 3), render1(kFrames), mic(kFrames), mic2(kFrames * 2);
  std::vector<int16_t> out_a(kFrames), out_b(kFrames), out_c(kFrames * 2);
  long t = 0;
  for (int chunk = 0; chunk < 150; ++chunk) {
    for (int i = 0; i < kFrames; ++i, ++t) {
      const int16_t x = static_cast<int16_t>(6000 * std::sin(0.013 * t) * std::sin(0.0007 * t));
      const int16_t y = static_cast<int16_t>(-3001 * std::sin(0.021 * t));
      const int16_t z = static_cast<int16_t>(1000 * std::sin(0.005 * t));
      render3[static_cast<size_t>(3 * i)] = x;
      render3[static_cast<size_t>(3 * i + 1)] = y;
      render3[static_cast<size_t>(3 * i + 2)] = z;
      render1[static_cast<size_t>(i)] = static_cast<int16_t>((x + y + z) / 3);
      // The microphone hears the mean reference, quieter, plus a talker.
      const size_t echo_at = static_cast<size_t>(i);
      mic[echo_at] = static_cast<int16_t>(render1[echo_at] / 3 + 500 * std::sin(0.002 * t));
      mic2[2 * echo_at] = mic[echo_at];
      mic2[2 * echo_at + 1] = mic[echo_at];
    }
    ASSERT_EQ(aec_uplink_process_render_audio(a.get(), 0, render1.data(), kFrames), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(a.get(), mic.data(), out_a.data(), kFrames, 0), AEC_OK);
    ASSERT_EQ(aec_uplink_process_render_audio(b.get(), 0, render3.data(), kFrames), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(b.get(), mic.data(), out_b.data(), kFrames, 0), AEC_OK);
    ASSERT_EQ(aec_uplink_process_render_audio(c.get(), 0, render1.data(), kFrames), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(c.get(), mic2.data(), out_c.data(), kFrames, 0), AEC_OK);
    ASSERT_EQ(out_a, out_b) << "chunk " << chunk;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(out_c[static_cast<size_t>(2 * i)], out_a[static_cast<size_t>(i)]) << chunk << ":" << i;
      ASSERT_EQ(out_c[static_cast<size_t>(2 * i + 1)], out_a[static_cast<size_t>(i)]) << chunk << ":" << i;
    }
  }
}

// Through the C functions: with stereo_render a two-channel far end stays
// two references down to the echo filter; without it the uplink reduces it
// to the channels' mean, which cannot follow two different echo paths.
TEST(UplinkApiTest, StereoRenderKeepsBothChannelsAsReferences) {
  constexpr int kRate = 16000, kChunk = 160;
  const size_t total = static_cast<size_t>(10 * kRate);
  std::mt19937 random(5);
  std::normal_distribution<float> gauss(0, 2500);
  std::vector<int16_t> render(2 * total), capture(total);
  for (auto& v : render) v = static_cast<int16_t>(std::lround(gauss(random)));
  for (size_t i = 300; i < total; ++i) {
    const float echo = 0.5f * render[2 * (i - 40)] - 0.2f * render[2 * (i - 120)] - 0.45f * render[2 * (i - 70) + 1] +
                       0.25f * render[2 * (i - 300) + 1];
    capture[i] = static_cast<int16_t>(std::lround(echo));
  }
  double erle[2] = {};
  for (int stereo : {0, 1}) {
    aec_uplink_config c = Defaults();
    c.render_channels = 2;
    c.stereo_render = stereo;
    c.linear_output_only = 1;
    c.ans_enabled = 0;
    c.agc_enabled = 0;
    int result = -1;
    Uplink u = Make(c, &result);
    ASSERT_EQ(result, AEC_OK);
    std::vector<int16_t> out(kChunk);
    double in_energy = 0, out_energy = 0;
    for (size_t at = 0; at + kChunk <= total; at += kChunk) {
      ASSERT_EQ(aec_uplink_process_render_audio(u.get(), 0, &render[2 * at], kChunk), AEC_OK);
      ASSERT_EQ(aec_uplink_process_capture_audio(u.get(), &capture[at], out.data(), kChunk, 0), AEC_OK);
      if (at < total - static_cast<size_t>(2 * kRate)) continue;  // the last two seconds
      for (int i = 0; i < kChunk; ++i) {
        in_energy += static_cast<double>(capture[at + static_cast<size_t>(i)]) * capture[at + static_cast<size_t>(i)];
        out_energy += static_cast<double>(out[static_cast<size_t>(i)]) * out[static_cast<size_t>(i)];
      }
    }
    erle[stereo] = 10 * std::log10(in_energy / (out_energy + 1));
  }
  std::printf("uplink linear ERLE of a stereo far end: %.1f dB as a mean, %.1f dB as two references\n", erle[0],
              erle[1]);
  EXPECT_GT(erle[1], 20.0);
  EXPECT_GT(erle[1], erle[0] + 10.0);
}

}  // namespace
