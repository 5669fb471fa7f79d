// The call's microphone processing and AGC2's adaptive digital gain: where
// the linked libwebrtc's voice detector takes any sound for speech, the
// gain must not raise what the echo canceller and the noise suppressor left.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "rtc/audio_processing_configs.h"
#include "rtc/voice_detector_check.h"
#include "support/echo/echo_scenario.h"

namespace {

constexpr int kRateHz = 48000;
constexpr double kSeconds = 8;
constexpr double kGainSettledFromS = 2;  // the gain climbs at up to 6 dB/s
// What AGC2's limiter and rounding may move the level without the gain.
constexpr double kToleranceDb = 1.0;

std::vector<int16_t> Process(const orvan::test::EchoScenario& scenario,
                             rtc::scoped_refptr<webrtc::AudioProcessing> apm) {
  const webrtc::StreamConfig stream(kRateHz, 1);
  std::vector<int16_t> render(static_cast<size_t>(scenario.FrameLength()));
  return orvan::test::ProcessScenario(
      scenario, [&](const int16_t* far, const int16_t* capture, int16_t* out, int n) {
        std::copy(far, far + n, render.begin());
        return apm->ProcessReverseStream(render.data(), stream, stream, render.data()) == 0 &&
               apm->ProcessStream(capture, stream, stream, out) == 0;
      });
}

// The SDK's microphone configuration without AGC2 at all: what the gain
// stage is handed.
rtc::scoped_refptr<webrtc::AudioProcessing> WithoutGainController() {
  webrtc::AudioProcessing::Config config = orvan::internal::MicrophoneProcessingConfig();
  config.gain_controller2.enabled = false;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(orvan::internal::CreateCallEchoControlFactory());
  return builder.Create();
}

TEST(MicrophoneGainTest, AdaptiveGainRunsOnlyWhereTheVoiceDetectorWorks) {
  const bool detects = orvan::internal::GainControlDetectsVoice();
  EXPECT_EQ(orvan::internal::MicrophoneProcessingConfig().gain_controller2.adaptive_digital.enabled,
            detects);
  // The microphone echo processor's gain stage takes the same setting.
  EXPECT_EQ(orvan::internal::MicrophoneGainConfig().gain_controller2.adaptive_digital.enabled,
            detects);
  EXPECT_TRUE(orvan::internal::MicrophoneProcessingConfig().gain_controller2.enabled);
}

struct RoomCase {
  const char* name;
  double far_until_s;      // negative: the far end talks throughout
  double near_noise_dbfs;
};

// The room's leftover (residual echo while only the far end talks; noise
// while nobody does) after the SDK's microphone processing may stand no
// higher than the same pipeline leaves it without a gain controller.
TEST(MicrophoneGainTest, CallProcessingDoesNotRaiseWhatIsLeftWithoutAVoiceDetector) {
  if (orvan::internal::GainControlDetectsVoice()) {
    GTEST_SKIP() << "this libwebrtc's gain controller detects voice: its adaptive gain runs";
  }
  const RoomCase cases[] = {
      {"residual_echo", -1, -65},
      {"noise_in_pauses", 0, -35},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvan::test::EchoScenarioSettings settings;
    settings.sample_rate_hz = kRateHz;
    settings.seconds = kSeconds;
    settings.far_until_s = c.far_until_s;
    settings.near_noise_dbfs = c.near_noise_dbfs;
    const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario(settings);
    const auto sdk = orvan::internal::CreateCallAudioProcessing(orvan::AUDIO_SOURCE_MICROPHONE,
                                                                false);
    const auto bare = WithoutGainController();
    ASSERT_NE(sdk, nullptr);
    ASSERT_NE(bare, nullptr);
    const std::vector<int16_t> processed = Process(scenario, sdk), left = Process(scenario, bare);
    ASSERT_EQ(processed.size(), scenario.capture.size());
    ASSERT_EQ(left.size(), scenario.capture.size());
    const double processed_dbfs =
        orvan::test::LevelDbfs(processed, kRateHz, kGainSettledFromS, kSeconds);
    const double left_dbfs = orvan::test::LevelDbfs(left, kRateHz, kGainSettledFromS, kSeconds);
    std::printf("%s: without AGC2 %.1f dBFS, the SDK's processing %.1f dBFS\n", c.name, left_dbfs,
                processed_dbfs);
    EXPECT_LE(processed_dbfs, left_dbfs + kToleranceDb);
  }
}

}  // namespace
