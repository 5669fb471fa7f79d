// The voice-detector check that decides whether the full pipeline's
// adaptive digital gain may run, and what the full pipeline does with the
// linked libwebrtc's answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/echo/echo_scenario.h"
#include "rtc/voice_detector_check.h"
#include "zembra/zembra.h"

namespace {

constexpr int kRateHz = 48000;
constexpr int kDetectorRateHz = 24000;  // the rate the wrapper resamples to
constexpr int kVadResetPeriodMs = 1500;

// A detector that answers `before` for its first `frames` frames, then `after`.
class ScriptedVad : public webrtc::VoiceActivityDetectorWrapper::MonoVad {
 public:
  ScriptedVad(float before, int frames, float after) : before_(before), frames_(frames), after_(after) {}
  int SampleRateHz() const override { return kDetectorRateHz; }
  void Reset() override {}
  float Analyze(rtc::ArrayView<const float>) override { return seen_++ < frames_ ? before_ : after_; }

 private:
  float before_;
  int frames_;
  float after_;
  int seen_ = 0;
};

struct DetectorCase {
  const char* name;
  float before;
  int frames;
  float after;
  bool rejects;
};

TEST(VoiceDetectorCheckTest, ADetectorThatCallsWhiteNoiseSpeechIsNoDetector) {
  const DetectorCase cases[] = {
      {"always_speech", 1.f, 0, 1.f, false},           // what a build without RNNoise answers
      {"confident_throughout", 0.96f, 0, 0.96f, false},
      {"rejects_at_once", 0.1f, 0, 0.1f, true},
      {"rejects_after_warm_up", 1.f, 20, 0.2f, true},
      {"rejects_only_after_the_probe", 1.f, 60, 0.f, false},
  };
  for (const DetectorCase& c : cases) {
    webrtc::VoiceActivityDetectorWrapper detector(
        kVadResetPeriodMs, std::make_unique<ScriptedVad>(c.before, c.frames, c.after), kRateHz);
    EXPECT_EQ(orvan::internal::RejectsWhiteNoise(detector, kRateHz), c.rejects) << c.name;
  }
}

TEST(VoiceDetectorCheckTest, AnswerIsStable) {
  EXPECT_EQ(orvan::internal::GainControlDetectsVoice(), orvan::internal::GainControlDetectsVoice());
}

// Without a voice detector the adaptive gain would take the residual echo
// for speech and raise it: the full pipeline (noise suppression on top) must
// then leave no more echo than the echo canceller alone.
TEST(VoiceDetectorCheckTest, FullPipelineDoesNotRaiseResidualEchoWithoutAVoiceDetector) {
  if (orvan::internal::GainControlDetectsVoice()) {
    GTEST_SKIP() << "this libwebrtc's gain controller detects voice: its adaptive gain runs";
  }
  orvan::test::EchoScenarioSettings settings;
  settings.sample_rate_hz = kRateHz;
  settings.seconds = 8;
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
  auto run = [&](bool full) {
    std::unique_ptr<zembra, void (*)(zembra*)> z(
        full ? zembra_create_full(kRateHz, 1, 1, nullptr, 1) : zembra_create(kRateHz, 1, nullptr, 1),
        zembra_destroy);
    EXPECT_NE(z, nullptr);
    if (!z) return std::vector<int16_t>();
    return orvan::test::ProcessScenario(
        scenario, [&](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
          return zembra_feed_render(z.get(), render, n) == 0 &&
                 zembra_process_capture(z.get(), capture, out, n) == 0;
        });
  };
  const std::vector<int16_t> alone = run(false), full = run(true);
  ASSERT_EQ(alone.size(), scenario.capture.size());
  ASSERT_EQ(full.size(), scenario.capture.size());
  // From 2 s on: the gain had time to climb.
  const double alone_dbfs = orvan::test::LevelDbfs(alone, kRateHz, 2, settings.seconds);
  const double full_dbfs = orvan::test::LevelDbfs(full, kRateHz, 2, settings.seconds);
  std::printf("residual echo: canceller alone %.1f dBFS, full pipeline %.1f dBFS\n", alone_dbfs, full_dbfs);
  EXPECT_LE(full_dbfs, alone_dbfs);
}

}  // namespace
