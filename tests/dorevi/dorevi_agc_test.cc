// The uplink library's gain control: its compressor table, its three modes
// and their switches, and what it does to speech, loud speech and silence,
// alone and inside an uplink at 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dorevi/agc_analog.h"
#include "dorevi/agc_digital.h"
#include "dorevi/gain_control.h"
#include "orvan/dorevi/aec_uplink.h"
#include "support/echo/echo_scenario.h"
#include "support/echo/speech.h"

namespace orvan::dorevi {
namespace {

constexpr int kRate = 16000;
constexpr int kChunk = 160;

// Speech at kRate: espeak-ng when it is there, else a syllable-like stand-in
// (the far end of a synthetic room, which needs no tools).
std::vector<int16_t> Speech(int rate_hz, double seconds) {
  std::vector<int16_t> speech = test::SpokenSentences(test::Talker::kNearEnd, rate_hz);
  if (speech.empty()) {
    test::EchoScenarioSettings s;
    s.sample_rate_hz = rate_hz;
    s.seconds = seconds;
    s.far_level_dbfs = -20;
    speech = test::MakeEchoScenario(s).render;
  }
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate_hz));
  for (size_t i = 0; i < out.size(); ++i) out[i] = speech[i % speech.size()];
  return out;
}

double RmsDbfs(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(sum / static_cast<double>(std::max<size_t>(to - from, 1)) / (32768.0 * 32768.0) + 1e-20);
}

// Scales a signal so that its loud half (the speech, not the pauses) sits
// at `dbfs`, saturating at full scale.
std::vector<int16_t> AtLevel(const std::vector<int16_t>& x, double dbfs) {
  std::vector<double> frame_levels;
  for (size_t at = 0; at + kChunk <= x.size(); at += kChunk) frame_levels.push_back(RmsDbfs(x, at, at + kChunk));
  std::sort(frame_levels.begin(), frame_levels.end());
  double speech_power = 0;
  const size_t half = frame_levels.size() / 2;
  for (size_t i = half; i < frame_levels.size(); ++i) speech_power += std::pow(10.0, frame_levels[i] / 10);
  const double speech_db = 10 * std::log10(speech_power / static_cast<double>(frame_levels.size() - half));
  const double g = std::pow(10.0, (dbfs - speech_db) / 20);
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp(std::lround(x[i] * g), -32768L, 32767L));
  }
  return out;
}

// Level of the loud half of the chunks over [from, to) samples.
double SpeechDbfs(const std::vector<int16_t>& x, size_t from, size_t to, int chunk = kChunk) {
  std::vector<double> powers;
  for (size_t at = from; at + static_cast<size_t>(chunk) <= to; at += static_cast<size_t>(chunk)) {
    powers.push_back(std::pow(10.0, RmsDbfs(x, at, at + static_cast<size_t>(chunk)) / 10));
  }
  std::sort(powers.begin(), powers.end());
  double sum = 0;
  for (size_t i = powers.size() / 2; i < powers.size(); ++i) sum += powers[i];
  return 10 * std::log10(sum / static_cast<double>(powers.size() - powers.size() / 2) + 1e-20);
}

size_t ClippedSamples(const std::vector<int16_t>& x) {
  return static_cast<size_t>(std::count_if(x.begin(), x.end(), [](int16_t v) { return v >= 32767 || v <= -32768; }));
}

// Runs a 16 kHz signal through a gain control in `mode`, chunk by chunk.
std::vector<int16_t> RunAgc(int mode, const std::vector<int16_t>& in, int* level_out = nullptr) {
  std::unique_ptr<GainControl> agc;
  EXPECT_EQ(GainControl::Create(kRate, &agc), AEC_OK);
  EXPECT_EQ(agc->setMode(mode), AEC_OK);
  std::vector<int16_t> out(in.size());
  std::vector<int16_t> chunk(kChunk);
  for (size_t at = 0; at + kChunk <= in.size(); at += kChunk) {
    std::copy_n(in.begin() + static_cast<long>(at), kChunk, chunk.begin());
    EXPECT_EQ(agc->analyzeCapture(chunk.data(), kChunk), AEC_OK);
    EXPECT_EQ(agc->processCapture(chunk.data(), out.data() + at, kChunk), AEC_OK);
  }
  if (level_out) *level_out = agc->captureLevel();
  return out;
}

// The level detector's decimator by two: its all-pass sections have unit
// gain at 0 Hz, so a steady input comes out at its own value, full scale
// included (the low halves of the sections' products once overflowed 32
// bits there and pulled the output off by tens of steps).
TEST(LevelDecimator, SteadyInputComesOutAtItsOwnValue) {
  for (int16_t level : {int16_t{32767}, int16_t{-32768}, int16_t{30000}, int16_t{-12345}, int16_t{1000}}) {
    SCOPED_TRACE(level);
    std::vector<int16_t> in(1600, level), out(800);
    int32_t state[8] = {};
    agc::HalveRate(in.data(), in.size(), out.data(), state);
    for (size_t i = 400; i < out.size(); ++i) ASSERT_NEAR(out[i], level, 1) << "sample " << i;
  }
}

TEST(GainTable, FixedSettingsGiveTheStoredTablesAndOutOfRangeSettingsAreRefused) {
  std::unique_ptr<GainControl> agc;
  ASSERT_EQ(GainControl::Create(kRate, &agc), AEC_OK);
  // The table in use has no limiter: unity at full scale, rising by the
  // compression gain (12 dB, x4) toward low levels.
  const int32_t* table = agc->gainTable();
  EXPECT_EQ(table[0], 65530);
  EXPECT_EQ(table[1], 65544);
  EXPECT_EQ(table[11], 257816);
  EXPECT_EQ(table[31], 261040);

  struct Case {
    const char* name;
    agc::GainTableSettings settings;
    bool made;
  };
  const Case cases[] = {
      {"the fixed settings", {6, 12, true, 20}, true},
      {"target 31", {31, 0, false, 20}, true},
      {"target 32", {32, 0, false, 20}, false},
      {"negative target", {-1, 12, false, 20}, false},
      {"difference from the fallback above 127", {10, 12, false, 128}, false},
      {"difference from the fallback at 127", {10, 12, false, 127}, true},
  };
  for (const Case& c : cases) {
    int32_t made[agc::kGainTableSize];
    EXPECT_EQ(agc::MakeGainTable(c.settings, made), c.made) << c.name;
  }
  // At a difference near 127 the loudest entries' levels lie past the soft
  // knee's table, where it goes on as a straight line: the gain still never
  // falls from a louder entry to a quieter one (read from whatever followed
  // the table, the loudest entry came out 3.6 to 3600 times unity).
  for (int difference : {126, 127}) {
    for (int compression : {30, 60, 90}) {
      std::vector<int32_t> table(agc::kGainTableSize);
      ASSERT_TRUE(agc::MakeGainTable({0, compression, false, difference}, table.data()));
      EXPECT_TRUE(std::is_sorted(table.begin(), table.end()))
          << "difference " << difference << ", compression " << compression << ": loudest " << table[0];
    }
  }
  // With the limiter the two loudest entries cut instead of holding unity.
  int32_t limited[agc::kGainTableSize];
  ASSERT_TRUE(agc::MakeGainTable({6, 12, true, 20}, limited));
  EXPECT_EQ(limited[0], 22890);
  EXPECT_EQ(limited[1], 32862);
  EXPECT_NEAR(limited[2], 65544, 16);  // unity, to the stored table's rounding
  // Every entry but the limiter's is monotonic in the envelope.
  for (int i = 2; i + 1 < agc::kGainTableSize; ++i) EXPECT_LE(table[i], table[i + 1] + 64) << i;
}

TEST(GainControlSwitches, ModesLevelsAndCallOrderFollowTheirRules) {
  std::unique_ptr<GainControl> agc;
  EXPECT_EQ(GainControl::Create(8000, &agc), AEC_ERR_CHANNELS);
  EXPECT_EQ(agc, nullptr);
  EXPECT_EQ(GainControl::Create(44100, &agc), AEC_ERR_CHANNELS);
  for (int rate : {16000, 32000, 48000}) EXPECT_EQ(GainControl::Create(rate, &agc), AEC_OK) << rate;

  ASSERT_EQ(GainControl::Create(kRate, &agc), AEC_OK);
  std::vector<int16_t> chunk(kChunk, 100), out(kChunk);
  struct Step {
    const char* name;
    int result;
    int expected;
  };
  const Step steps[] = {
      {"fresh object is in mode 3", agc->mode(), 3},
      {"mode 0", agc->setMode(0), AEC_ERR_CHANNELS},
      {"mode 4", agc->setMode(4), AEC_ERR_CHANNELS},
      {"mode 3 again", agc->setMode(3), AEC_OK},
      {"level 256", agc->setCaptureLevel(256), AEC_ERR_ARGUMENT},
      {"level -1", agc->setCaptureLevel(-1), AEC_ERR_ARGUMENT},
      {"level 255", agc->setCaptureLevel(255), AEC_OK},
      {"mode 3 processes without analysis", agc->processCapture(chunk.data(), out.data(), kChunk), AEC_OK},
      {"mode 3 analysis does nothing", agc->analyzeCapture(chunk.data(), kChunk), AEC_OK},
      {"159 samples", agc->processCapture(chunk.data(), out.data(), 159), AEC_ERR_ARGUMENT},
      {"null buffer", agc->processCapture(nullptr, out.data(), kChunk), AEC_ERR_NULL},
      {"render of 320", agc->processRender(chunk.data(), 320), AEC_ERR_ARGUMENT},
      {"render of 160", agc->processRender(chunk.data(), kChunk), AEC_OK},
      {"mode 1", agc->setMode(1), AEC_OK},
      {"mode 1 starts at level 127", agc->captureLevel(), 127},
      {"mode 1 processing without analysis", agc->processCapture(chunk.data(), out.data(), kChunk), AEC_ERR_ARGUMENT},
      {"mode 1 analysis", agc->analyzeCapture(chunk.data(), kChunk), AEC_OK},
      {"mode 1 processing after it", agc->processCapture(chunk.data(), out.data(), kChunk), AEC_OK},
      {"a second processing needs a second analysis", agc->processCapture(chunk.data(), out.data(), kChunk),
       AEC_ERR_ARGUMENT},
      {"mode 2", agc->setMode(2), AEC_OK},
      {"mode 2 starts at level 0", agc->captureLevel(), 0},
      {"mode 2 processing without analysis", agc->processCapture(chunk.data(), out.data(), kChunk), AEC_ERR_ARGUMENT},
      {"four bands", agc->analyzeBands(nullptr, 4), AEC_ERR_NULL},
  };
  for (const Step& s : steps) EXPECT_EQ(s.result, s.expected) << s.name;
  int16_t* bands[4] = {chunk.data(), chunk.data(), chunk.data(), chunk.data()};
  EXPECT_EQ(agc->analyzeBands(bands, 4), AEC_ERR_ARGUMENT);
  EXPECT_EQ(agc->analyzeBands(bands, 0), AEC_ERR_ARGUMENT);
}

TEST(GainControlSpeech, QuietSpeechIsLiftedLoudSpeechIsNotClippedAndSilenceStaysDown) {
  const std::vector<int16_t> speech = Speech(kRate, 12);
  const size_t settled = speech.size() / 2;  // the second half, after adaptation
  struct Case {
    const char* name;
    int mode;
    double in_dbfs;
    double min_lift_db, max_lift_db;
  };
  // Mode 3 compresses by up to 12 dB; mode 2 adds the virtual microphone.
  const Case cases[] = {
      {"fixed, quiet", 3, -42, 6, 13},
      {"fixed, moderate", 3, -26, 2, 13},
      {"fixed, loud", 3, -6, -3, 1},
      {"virtual microphone, quiet", 2, -42, 10, 40},
      {"virtual microphone, loud", 2, -6, -12, 1},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> in = AtLevel(speech, c.in_dbfs);
    const std::vector<int16_t> out = RunAgc(c.mode, in);
    const double lift = SpeechDbfs(out, settled, out.size()) - SpeechDbfs(in, settled, in.size());
    EXPECT_GE(lift, c.min_lift_db) << c.name;
    EXPECT_LE(lift, c.max_lift_db) << c.name;
    // The compressor's limiter keeps peaks inside full scale: what clips
    // after it is no more than what came in clipped.
    EXPECT_LE(ClippedSamples(out), ClippedSamples(in) + out.size() / 2000) << c.name;
    std::printf("%-28s in %6.1f dBFS, lift %5.1f dB, clipped %zu -> %zu\n", c.name, c.in_dbfs, lift,
                ClippedSamples(in), ClippedSamples(out));
  }

  // Digital silence stays silent in every mode.
  for (int mode : {1, 2, 3}) {
    const std::vector<int16_t> silent = RunAgc(mode, std::vector<int16_t>(speech.size(), 0));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int16_t v) { return v == 0; })) << mode;
  }
}

TEST(GainControlSpeech, PausesBetweenQuietSpeechAreNotPumpedAboveTheSpeechGain) {
  // Quiet speech over a quiet room's hiss: in the pauses the gain must not
  // climb above what the speech gets (the gate and the level controller
  // adapt on speech only).
  const std::vector<int16_t> speech = AtLevel(Speech(kRate, 16), -40);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 32768 * std::pow(10.0, -72.0 / 20));
  std::vector<int16_t> in(speech.size());
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>(std::clamp(std::lround(speech[i] + noise(rng)), -32768L, 32767L));
  }
  const size_t settled = in.size() / 2;
  for (int mode : {1, 2, 3}) {
    const std::vector<int16_t> out = RunAgc(mode, in);
    double speech_in = 0, speech_out = 0, pause_in = 0, pause_out = 0;
    size_t pauses = 0;
    for (size_t at = settled; at + kChunk <= in.size(); at += kChunk) {
      const bool pause = RmsDbfs(speech, at, at + kChunk) < -85;
      double& to_in = pause ? pause_in : speech_in;
      double& to_out = pause ? pause_out : speech_out;
      to_in += std::pow(10.0, RmsDbfs(in, at, at + kChunk) / 10);
      to_out += std::pow(10.0, RmsDbfs(out, at, at + kChunk) / 10);
      pauses += pause ? 1 : 0;
    }
    ASSERT_GT(pauses, 10u) << "the speech has pauses";
    const double speech_gain = 10 * std::log10(speech_out / speech_in);
    const double pause_gain = 10 * std::log10(pause_out / pause_in);
    std::printf("mode %d: speech gain %.1f dB, pause gain %.1f dB (%zu pause chunks)\n", mode, speech_gain,
                pause_gain, pauses);
    EXPECT_LE(pause_gain, speech_gain + 1.0) << mode;
  }
}

}  // namespace
}  // namespace orvan::dorevi

namespace orvan::dorevi {
namespace {

TEST(GainControlLevels, TheAnalogLevelRisesForQuietSpeechAndFallsForLoudSpeech) {
  const std::vector<int16_t> speech = Speech(kRate, 20);
  struct Case {
    const char* name;
    double dbfs;
    bool rises;
  };
  const Case cases[] = {{"quiet", -45, true}, {"loud", -8, false}};
  for (const Case& c : cases) {
    int level = -1;
    const std::vector<int16_t> in = AtLevel(speech, c.dbfs);
    const std::vector<int16_t> out = RunAgc(1, in, &level);
    std::printf("mode 1, %s: level 127 -> %d\n", c.name, level);
    if (c.rises) {
      EXPECT_GT(level, 140) << c.name;
    } else {
      EXPECT_LT(level, 115) << c.name;
    }
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 255);
  }
}

TEST(VirtualMicrophone, SaturationLowersTheIndexOnEveryThirdCallAndANewLevelRestartsAtTheTop) {
  agc::AnalogStage stage;
  stage.reset(true, kRate);
  // A full-scale square wave saturates at every gain at or above unity.
  std::vector<int16_t> loud(kChunk);
  for (int i = 0; i < kChunk; ++i) loud[i] = (i / 20) % 2 ? 30000 : -30000;
  std::vector<int> levels;
  for (int call = 0; call < 9; ++call) {
    std::vector<int16_t> chunk = loud;
    int16_t* bands[1] = {chunk.data()};
    // The caller's capture level is 0; the first call restarts from 255.
    levels.push_back(stage.virtualMic(bands, 1, 0, call % 3 != 2));
  }
  const std::vector<int> expected = {255, 255, 254, 254, 254, 253, 253, 253, 252};
  EXPECT_EQ(levels, expected);

  // Through the gain control: a level set from outside restarts at 255.
  std::unique_ptr<GainControl> agc;
  ASSERT_EQ(GainControl::Create(kRate, &agc), AEC_OK);
  ASSERT_EQ(agc->setMode(2), AEC_OK);
  std::vector<int16_t> quiet(kChunk, 0), out(kChunk);
  for (int i = 0; i < kChunk; ++i) quiet[i] = static_cast<int16_t>(i % 7 - 3);
  ASSERT_EQ(agc->analyzeCapture(quiet.data(), kChunk), AEC_OK);
  ASSERT_EQ(agc->processCapture(quiet.data(), out.data(), kChunk), AEC_OK);
  EXPECT_EQ(agc->captureLevel(), 255);
  ASSERT_EQ(agc->setCaptureLevel(40), AEC_OK);
  ASSERT_EQ(agc->analyzeCapture(quiet.data(), kChunk), AEC_OK);
  EXPECT_EQ(agc->captureLevel(), 255);
  // Its gain is the largest of the table, about +30 dB.
  EXPECT_EQ(agc->virtualGains()[0], 32382);
}

// The uplink at 48 kHz with only the gain control on.
std::unique_ptr<aec_uplink, decltype(&aec_uplink_destroy)> GainOnlyUplink(int agc_enabled) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = 48000;
  c.processing_rate_hz = 16000;
  c.aec_enabled = 0;
  c.ans_enabled = 0;
  c.agc_enabled = agc_enabled;
  aec_uplink* u = nullptr;
  EXPECT_EQ(aec_uplink_create(&c, &u), AEC_OK);
  return {u, &aec_uplink_destroy};
}

std::vector<int16_t> RunUplink(aec_uplink* u, const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size());
  for (size_t at = 0; at + 480 <= in.size(); at += 480) {
    EXPECT_EQ(aec_uplink_process_capture_audio(u, in.data() + at, out.data() + at, 480, 0), AEC_OK);
  }
  return out;
}

TEST(UplinkGainControl, ModeSwitchesReachTheGainControlAndItActsOnTheWholeBand) {
  auto uplink = GainOnlyUplink(1);
  auto bare = GainOnlyUplink(0);
  int level = -1;
  struct Step {
    const char* name;
    int result;
    int expected;
  };
  const Step steps[] = {
      {"mode 4", aec_uplink_set_agc_mode(uplink.get(), 4), AEC_ERR_CHANNELS},
      {"mode 1", aec_uplink_set_agc_mode(uplink.get(), 1), AEC_OK},
      {"level of mode 1", (aec_uplink_get_capture_level(uplink.get(), &level), level), 127},
      {"level 300", aec_uplink_set_capture_level(uplink.get(), 300), AEC_ERR_ARGUMENT},
      {"level 200", aec_uplink_set_capture_level(uplink.get(), 200), AEC_OK},
      {"mode 2", aec_uplink_set_agc_mode(uplink.get(), 2), AEC_OK},
      {"level of mode 2", (aec_uplink_get_capture_level(uplink.get(), &level), level), 0},
      {"mode 3", aec_uplink_set_agc_mode(uplink.get(), 3), AEC_OK},
      {"no gain control", aec_uplink_set_agc_mode(bare.get(), 3), AEC_ERR_CHANNELS},
  };
  for (const Step& s : steps) EXPECT_EQ(s.result, s.expected) << s.name;

  // Quiet speech at 48 kHz: lifted by the fixed mode's compressor, more in
  // mode 2; the uplink without gain control passes it unchanged.
  const std::vector<int16_t> speech = AtLevel(Speech(48000, 10), -42);
  const size_t settled = speech.size() / 2;
  const double in_db = SpeechDbfs(speech, settled, speech.size(), 480);
  const double bare_db = SpeechDbfs(RunUplink(bare.get(), speech), settled, speech.size(), 480);
  EXPECT_NEAR(bare_db, in_db, 0.5);
  const double fixed_db = SpeechDbfs(RunUplink(uplink.get(), speech), settled, speech.size(), 480);
  auto virtual_mic = GainOnlyUplink(1);
  ASSERT_EQ(aec_uplink_set_agc_mode(virtual_mic.get(), 2), AEC_OK);
  const std::vector<int16_t> lifted = RunUplink(virtual_mic.get(), speech);
  const double virtual_db = SpeechDbfs(lifted, settled, speech.size(), 480);
  std::printf("48 kHz: in %.1f, bare %.1f, mode 3 %.1f, mode 2 %.1f dBFS\n", in_db, bare_db, fixed_db, virtual_db);
  EXPECT_GT(fixed_db, in_db + 6);
  EXPECT_GT(virtual_db, fixed_db + 3);
  // Once the level has settled (the virtual microphone starts at its top
  // gain and saturation brings it down), nothing clips.
  EXPECT_EQ(ClippedSamples(std::vector<int16_t>(lifted.begin() + static_cast<long>(settled), lifted.end())), 0u);
  ASSERT_EQ(aec_uplink_get_capture_level(virtual_mic.get(), &level), AEC_OK);
  EXPECT_GT(level, 127);
}

// agc_far_end feeds the render stream to the gain control's far-end
// detector (far-end talk lowers the near end's speech likelihood, which
// steers the compressor's slow envelope): with it the far end changes the
// near end's gains, without it the render stream never reaches them.
TEST(UplinkGainControl, TheFarEndSwitchDecidesWhetherRenderReachesTheGainControl) {
  const std::vector<int16_t> near = AtLevel(Speech(kRate, 12), -30);
  test::EchoScenarioSettings s;
  s.sample_rate_hz = kRate;
  s.seconds = 12;
  s.far_level_dbfs = -20;
  const std::vector<int16_t> far_talk = test::MakeEchoScenario(s).render;
  auto run = [&](int far_end_switch, int mode, bool far_talks) {
    aec_uplink_config c;
    aec_uplink_default_config(&c);
    c.aec_enabled = 0;
    c.ans_enabled = 0;
    c.agc_far_end = far_end_switch;
    aec_uplink* u = nullptr;
    EXPECT_EQ(aec_uplink_create(&c, &u), AEC_OK);
    std::unique_ptr<aec_uplink, decltype(&aec_uplink_destroy)> owner(u, &aec_uplink_destroy);
    EXPECT_EQ(aec_uplink_set_agc_mode(u, mode), AEC_OK);
    std::vector<int16_t> out(near.size()), silent(kChunk, 0);
    for (size_t at = 0; at + kChunk <= near.size(); at += kChunk) {
      const int16_t* render = far_talks ? far_talk.data() + at : silent.data();
      EXPECT_EQ(aec_uplink_process_render_audio(u, 0, render, kChunk), AEC_OK);
      EXPECT_EQ(aec_uplink_process_capture_audio(u, near.data() + at, out.data() + at, kChunk, 0), AEC_OK);
    }
    return out;
  };
  for (int mode : {1, 3}) {
    EXPECT_EQ(run(0, mode, true), run(0, mode, false)) << "mode " << mode << ": render must not reach the gains";
    EXPECT_NE(run(1, mode, true), run(1, mode, false)) << "mode " << mode << ": far-end talk must reach the gains";
  }
}

}  // namespace
}  // namespace orvan::dorevi
