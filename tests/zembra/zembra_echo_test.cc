// Echo removal through the C API: a synthetic far-end signal, its echo
// through a delayed, attenuated path with a decaying tail, and near-end
// noise; after convergence the echo must lose most of its energy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "suppression_steering.h"
#include "support/echo/echo_scenario.h"
#include "support/echo/speech.h"
#include "synthetic_model.h"
#include "zembra/zembra.h"

namespace {

// AEC3 needs a few seconds to find the delay and adapt its filter.
constexpr double kConvergedFromS = 4.0;
constexpr double kMinErleDb = 15.0;

// Far end until 7 s, near end from 8 s; measured once it has talked 1 s.
constexpr double kNearEndScenarioS = 12.0;
constexpr double kFarEndStopsS = 7.0;
constexpr double kNearEndStartsS = 8.0;
constexpr double kNearEndMeasuredFromS = 9.0;
constexpr double kNearEndToleranceDb = 3.0;

struct Variant {
  const char* name;
  bool full;
  int tuned;
  int sample_rate_hz;
};

// The scenario's capture through a fresh instance of the variant (with
// `model` when given, and what zembra_has_model answered in `has_model`);
// false when it could not be made.
bool RunThroughZembra(const Variant& v, const orvan::test::EchoScenario& scenario, std::vector<int16_t>* out,
                      const char* model = nullptr, int* has_model = nullptr) {
  std::unique_ptr<zembra, void (*)(zembra*)> z(
      v.full ? zembra_create_full(v.sample_rate_hz, 1, 1, model, v.tuned)
             : zembra_create(v.sample_rate_hz, 1, model, v.tuned),
      zembra_destroy);
  if (!z) return false;
  if (has_model) *has_model = zembra_has_model(z.get());
  *out = orvan::test::ProcessScenario(
      scenario, [&](const int16_t* render, const int16_t* capture, int16_t* processed, int n) {
        return zembra_feed_render(z.get(), render, n) == 0 &&
               zembra_process_capture(z.get(), capture, processed, n) == 0;
      });
  return true;
}

// The scenario's capture through a fresh instance of the variant with
// `model` (null: none), expected to be made and to report a model exactly
// where this libwebrtc can run one; empty when it could not be made.
std::vector<int16_t> RunExpectingModel(const Variant& v, const orvan::test::EchoScenario& scenario,
                                       const char* model) {
  std::vector<int16_t> out;
  int has_model = 0;
  const bool made = RunThroughZembra(v, scenario, &out, model, &has_model);
  EXPECT_TRUE(made) << (model ? model : "no model");
  if (made) {
    EXPECT_EQ(has_model, model ? ZEMBRA_TEST_ESTIMATOR_AVAILABLE : 0);
  }
  return out;
}

class ZembraEchoTest : public testing::TestWithParam<Variant> {};

TEST_P(ZembraEchoTest, EchoLosesMostOfItsEnergyAfterConvergence) {
  const Variant& v = GetParam();
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = v.sample_rate_hz;
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);

  std::vector<int16_t> out;
  ASSERT_TRUE(RunThroughZembra(v, scenario, &out)) << v.name;
  ASSERT_EQ(out.size(), scenario.capture.size());

  const double seconds = static_cast<double>(out.size()) / v.sample_rate_hz;
  const double erle = orvan::test::ErleDb(scenario.capture, out, v.sample_rate_hz,
                                          kConvergedFromS, seconds);
  RecordProperty("erle_db", std::to_string(erle));
  std::printf("%s: ERLE %.1f dB (capture %.1f dBFS, output %.1f dBFS)\n", v.name, erle,
              orvan::test::LevelDbfs(scenario.capture, v.sample_rate_hz, kConvergedFromS, seconds),
              orvan::test::LevelDbfs(out, v.sample_rate_hz, kConvergedFromS, seconds));
  EXPECT_GT(erle, kMinErleDb) << v.name;
}

// Once the far end falls silent, a near-end talker passes: at its own level
// through the echo canceller alone, and not lowered by the full pipeline,
// whose adaptive digital gain may raise it.
TEST_P(ZembraEchoTest, NearEndTalkerPassesAfterFarEndStops) {
  const Variant& v = GetParam();
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = v.sample_rate_hz;
  settings.seconds = kNearEndScenarioS;
  settings.far_until_s = kFarEndStopsS;
  settings.near_from_s = kNearEndStartsS;
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);

  std::vector<int16_t> out;
  ASSERT_TRUE(RunThroughZembra(v, scenario, &out)) << v.name;
  ASSERT_EQ(out.size(), scenario.capture.size());

  const double near = orvan::test::LevelDbfs(scenario.near, v.sample_rate_hz,
                                             kNearEndMeasuredFromS, kNearEndScenarioS);
  const double passed =
      orvan::test::LevelDbfs(out, v.sample_rate_hz, kNearEndMeasuredFromS, kNearEndScenarioS);
  std::printf("%s: near end %.1f dBFS, output %.1f dBFS\n", v.name, near, passed);
  EXPECT_GT(passed, near - kNearEndToleranceDb) << v.name;
  if (!v.full) {
    EXPECT_LT(passed, near + kNearEndToleranceDb) << v.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ZembraEchoTest,
    testing::Values(Variant{"create_48k", false, 0, 48000}, Variant{"create_tuned_48k", false, 1, 48000},
                    Variant{"create_16k", false, 0, 16000}, Variant{"full_48k", true, 0, 48000},
                    Variant{"full_tuned_48k", true, 1, 48000}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// After the path's delay grows 80 ms at 7 s (zembra-bench's delay change
// room: speech far end through a loudspeaker driven a little hard), AEC3
// goes on calling its linear estimate usable while its filter, not caught up
// yet, adds echo of its own. The shipped model, judging such filter output,
// let echo through: 20 dB kept only 2.5 s after the change, where the same
// instance without a model (AEC3's own estimate) keeps it after 2.0 s (0.5 s
// with AEC3's own echo-to-near-end threshold, untuned).
// It must settle as soon as without a model and, once the filter has caught
// up, remove as much echo. The echo left then is quiet and mostly echo alone;
// where the network calls a bin nearly all echo its estimate is at most the
// filter output, while AEC3's own stands some 20 dB above it, and the
// shipped model left 0.13 dB more echo than the instance without it (41.47
// dB of ERLE against 41.60). Counting such bins eight times over where the
// filter takes 20 dB off removes 0.05-0.10 dB more than without the model. The
// rooms are the same samples every run and the canceller has no randomness,
// so the figures repeat exactly.
TEST(ZembraEstimatorTest, ShippedModelSettlesAfterADelayChangeLikeAec3AndThenRemovesAsMuch) {
  constexpr int kRateHz = 48000;
  constexpr double kSeconds = 16.0, kChangeAtS = 7.0, kMarginS = 0.5;
  constexpr double kSettledFromS = kChangeAtS + 5.0;
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = kRateHz;
  settings.seconds = kSeconds;
  settings.loudspeaker_drive = 1.5;
  settings.change_at_s = kChangeAtS;
  settings.changed_path = settings.path;
  settings.changed_path.delay_ms = settings.path.delay_ms + 80;
  settings.far_signal = orvan::test::SpokenSentences(orvan::test::Talker::kFarEnd, kRateHz);
  if (settings.far_signal.empty()) GTEST_SKIP() << "espeak-ng and ffmpeg make the speech";
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
  const Variant variant{"", false, 1, kRateHz};
  std::vector<int16_t> without, with;
  int has_model = 0;
  ASSERT_TRUE(RunThroughZembra(variant, scenario, &without));
  ASSERT_TRUE(RunThroughZembra(variant, scenario, &with, ZEMBRA_TEST_SHIPPED_MODEL, &has_model));
  if (!has_model) GTEST_SKIP() << "this libwebrtc has no hook for the estimator";
  const double settled_without =
      orvan::test::SettledAfterS(scenario, without, kChangeAtS, kSeconds);
  const double settled_with = orvan::test::SettledAfterS(scenario, with, kChangeAtS, kSeconds);
  std::printf("20 dB kept %.1f s after the change with the model, %.1f s without\n", settled_with,
              settled_without);
  ASSERT_GE(settled_without, 0.0);
  EXPECT_GE(settled_with, 0.0);
  EXPECT_LE(settled_with, settled_without + kMarginS);

  auto erle = [&](const std::vector<int16_t>& out) {
    return orvan::test::ErleDb(scenario.capture, out, kRateHz, kSettledFromS, kSeconds);
  };
  std::printf("ERLE once settled: %.2f dB with the model, %.2f dB without\n", erle(with),
              erle(without));
  EXPECT_GE(erle(with), erle(without));
}

// zembra-bench's double talk room: a near talker from 5 s over speech echo.
// The shipped model, its surest echo bins counted eight times over where the
// filter takes 20 dB off, keeps the talker while speaking within 0.15 dB of
// the same instance without a model (0.06 dB less plain, 0.09 full). Rules
// that took more (AEC3's estimate as the floor in those bins, or sixteen
// times the share in every block) cost it 0.3-0.4 dB while leaving the echo
// in its pauses about as it was.
TEST(ZembraEstimatorTest, ShippedModelKeepsADoubleTalkerWhileSpeaking) {
  constexpr int kRateHz = 48000;
  constexpr double kMeasuredFromS = 6.0, kToleranceDb = 0.15;
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = kRateHz;
  settings.seconds = 14.0;
  settings.loudspeaker_drive = 1.5;
  settings.near_from_s = 5.0;
  settings.far_signal = orvan::test::SpokenSentences(orvan::test::Talker::kFarEnd, kRateHz);
  settings.near_signal = orvan::test::SpokenSentences(orvan::test::Talker::kNearEnd, kRateHz);
  if (settings.far_signal.empty() || settings.near_signal.empty()) {
    GTEST_SKIP() << "espeak-ng and ffmpeg make the speech";
  }
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "plain");
    const Variant variant{"", full, 1, kRateHz};
    std::vector<int16_t> without, with;
    int has_model = 0;
    ASSERT_TRUE(RunThroughZembra(variant, scenario, &without));
    ASSERT_TRUE(RunThroughZembra(variant, scenario, &with, ZEMBRA_TEST_SHIPPED_MODEL, &has_model));
    if (!has_model) GTEST_SKIP() << "this libwebrtc has no hook for the estimator";
    const double talker_with =
        orvan::test::MeasureDoubleTalk(scenario, with, kMeasuredFromS, 0).talking_db;
    const double talker_without =
        orvan::test::MeasureDoubleTalk(scenario, without, kMeasuredFromS, 0).talking_db;
    std::printf("%s: talker while speaking %+.3f dB with the model, %+.3f dB without\n",
                full ? "full" : "plain", talker_with, talker_without);
    EXPECT_GE(talker_with, talker_without - kToleranceDb);
  }
}

// A model file through the C API: where libwebrtc carries the estimator's
// hook, a model that calls all of the linear filter's output echo, and one
// that calls none of it echo, steer the suppression as AEC3's hook promises;
// elsewhere either model leaves the output exactly as it is without one.
// Above 16 kHz the bins from 4 kHz up, whose gain the bands above 8 kHz
// take, never fall below AEC3's own estimate, so an estimate of no echo lets
// no more of the stand-in's echo through (its band above 8 kHz decides): the
// double talker shows both ways of steering.
// A logistic of +-12: a share of (almost) 1 or 0 in every bin.
constexpr float kAllEchoBias = 12.f;
constexpr float kNoEchoBias = -12.f;

class ModelFile {
 public:
  explicit ModelFile(float bias) {
    char folder[] = "/tmp/zembra-echo-test-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    path_ = folder_ + "/estimator.tflite";
    synthetic_estimator e;
    synthetic_estimator_defaults(&e, bias);
    if (synthetic_estimator_write(&e, path_.c_str()) != 0) path_.clear();
  }
  ~ModelFile() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

TEST(ZembraEstimatorTest, ModelSteersTheSuppressionWhereTheHookIs) {
  constexpr int kRateHz = 48000;
  using orvan::test::SuppressionSteering;
  const orvan::test::EchoScenario scenario = SuppressionSteering::Scenario(kRateHz);
  ModelFile all_echo(kAllEchoBias), no_echo(kNoEchoBias);
  ASSERT_FALSE(all_echo.path().empty());
  ASSERT_FALSE(no_echo.path().empty());
  const Variant plain{"plain", false, 0, kRateHz};
  const auto alone = RunExpectingModel(plain, scenario, nullptr);
  const auto all = RunExpectingModel(plain, scenario, all_echo.path().c_str());
  const auto none = RunExpectingModel(plain, scenario, no_echo.path().c_str());
  for (const auto* out : {&alone, &all, &none}) EXPECT_EQ(out->size(), scenario.capture.size());
  if (ZEMBRA_TEST_ESTIMATOR_AVAILABLE) {
    SuppressionSteering::CheckTalker(scenario, alone, all, none);
  } else {
    EXPECT_EQ(all, alone);
    EXPECT_EQ(none, alone);
  }
}

// The model shipped beside the library, in a room it was not trained on
// (espeak-ng voices and texts the trainer does not use, a path and levels of
// the test's own): it loads, and where the hook is it removes more echo than
// AEC3 alone, and takes no more of a double talker away. (On the speech
// stand-ins, noise, it gains next to nothing: it learnt from speech.)
constexpr double kShippedTalkerToleranceDb = 1.0;
struct ShippedCase {
  bool full;
  double min_extra_erle_db;
};

TEST(ZembraEstimatorTest, ShippedModelRemovesMoreEchoThanAec3AloneInAnUnseenRoom) {
  constexpr int kRateHz = 48000;
  constexpr double kSeconds = 14.0, kNearFromS = 9.0, kNearMeasuredFromS = 10.0;
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = kRateHz;
  settings.seconds = kSeconds;
  settings.seed = 29;
  settings.far_level_dbfs = -23;
  settings.path = {80, -8, 50};
  settings.loudspeaker_drive = 1.5;
  settings.near_from_s = kNearFromS;
  settings.near_level_dbfs = -28;
  settings.far_signal = orvan::test::SpokenSentences(orvan::test::Talker::kFarEnd, kRateHz);
  settings.near_signal = orvan::test::SpokenSentences(orvan::test::Talker::kNearEnd, kRateHz);
  if (settings.far_signal.empty() || settings.near_signal.empty()) {
    GTEST_SKIP() << "espeak-ng and ffmpeg make the speech";
  }
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
  for (const ShippedCase c : {ShippedCase{false, 3.0}, ShippedCase{true, 6.0}}) {
    SCOPED_TRACE(c.full ? "full" : "plain");
    const Variant variant{c.full ? "full" : "plain", c.full, 1, kRateHz};
    const auto alone = RunExpectingModel(variant, scenario, nullptr);
    const auto shipped = RunExpectingModel(variant, scenario, ZEMBRA_TEST_SHIPPED_MODEL);
    ASSERT_EQ(alone.size(), scenario.capture.size());
    ASSERT_EQ(shipped.size(), scenario.capture.size());
    if (!ZEMBRA_TEST_ESTIMATOR_AVAILABLE) {
      EXPECT_EQ(shipped, alone);
      continue;
    }
    auto erle = [&](const std::vector<int16_t>& out) {
      return orvan::test::ErleDb(scenario.capture, out, kRateHz, kConvergedFromS, kNearFromS);
    };
    auto talk = [&](const std::vector<int16_t>& out) {
      return orvan::test::LevelDbfs(out, kRateHz, kNearMeasuredFromS, kSeconds);
    };
    std::printf("%s: ERLE %.1f dB alone, %.1f dB with the shipped model; double talk %.1f and %.1f "
                "dBFS (talker %.1f)\n",
                c.full ? "full" : "plain", erle(alone), erle(shipped), talk(alone), talk(shipped),
                orvan::test::LevelDbfs(scenario.near, kRateHz, kNearMeasuredFromS, kSeconds));
    EXPECT_GT(erle(shipped), erle(alone) + c.min_extra_erle_db);
    EXPECT_GT(talk(shipped), talk(alone) - kShippedTalkerToleranceDb);
  }
}

// A noise-like far end puts much of its echo above 8 kHz, where AEC3 runs
// no linear filter and suppresses with the smallest gain of its bins from
// 4 kHz up; the shipped model learnt from speech. With it an instance still
// removes at least as much echo as the same instance without it (untuned and
// plain: AEC3 alone), on the speech stand-in (noise with a syllable
// envelope, as zembra-bench's synthetic echo) and on steady white noise.
// The model's 4-8 kHz bins once set the gain above 8 kHz and left 5-6 dB
// less; now its ERLE minus the one without it is +2.1 to +2.5 dB at 48 kHz
// (+15 to +17 at 16 kHz) in these cases. The margin covers that spread
// between far ends and seeds (0.4 dB), a tenth of the fault it catches.
constexpr double kNoiseLikeMarginDb = 0.5;

std::vector<int16_t> WhiteNoise(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, 4000.0);
  std::vector<int16_t> x(count);
  for (int16_t& v : x) v = static_cast<int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
  return x;
}

struct NoiseLikeCase {
  const char* name;
  bool white;  // else the speech stand-in
  uint32_t seed;
  Variant variant;
};

TEST(ZembraEstimatorTest, ShippedModelRemovesAsMuchEchoAsAec3AloneOnANoiseLikeFarEnd) {
  // At 16 kHz there are no bands above 8 kHz: the model's estimate holds in
  // every bin there.
  const Variant kPlain{"plain", false, 0, 48000}, kFull{"full tuned", true, 1, 48000},
      kNarrow{"plain 16k", false, 0, 16000};
  const NoiseLikeCase cases[] = {
      {"stand-in", false, 1, kPlain}, {"stand-in", false, 1, kFull}, {"stand-in", false, 1, kNarrow},
      {"stand-in", false, 7, kPlain}, {"white", true, 3, kPlain},    {"white", true, 3, kFull},
      {"white", true, 3, kNarrow},
  };
  for (const NoiseLikeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(c.seed) + ", " + c.variant.name);
    orvan::test::EchoScenarioSettings settings;
    settings.sample_rate_hz = c.variant.sample_rate_hz;
    settings.seed = c.seed;
    if (c.white) {
      settings.far_signal = WhiteNoise(
          static_cast<size_t>(settings.seconds * settings.sample_rate_hz), c.seed);
    }
    const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
    std::vector<int16_t> alone, shipped;
    int has_model = 0;
    ASSERT_TRUE(RunThroughZembra(c.variant, scenario, &alone));
    ASSERT_TRUE(RunThroughZembra(c.variant, scenario, &shipped, ZEMBRA_TEST_SHIPPED_MODEL, &has_model));
    ASSERT_EQ(has_model, ZEMBRA_TEST_ESTIMATOR_AVAILABLE);
    if (!ZEMBRA_TEST_ESTIMATOR_AVAILABLE) {
      EXPECT_EQ(shipped, alone);
      continue;
    }
    auto erle = [&](const std::vector<int16_t>& out) {
      return orvan::test::ErleDb(scenario.capture, out, scenario.sample_rate_hz, kConvergedFromS,
                                 settings.seconds);
    };
    std::printf("%s seed %u, %s: ERLE %.1f dB alone, %.1f dB with the shipped model\n", c.name,
                c.seed, c.variant.name, erle(alone), erle(shipped));
    EXPECT_GE(erle(shipped), erle(alone) - kNoiseLikeMarginDb);
  }
}

}  // namespace
