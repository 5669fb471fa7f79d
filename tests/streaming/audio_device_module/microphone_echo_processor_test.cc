// The microphone echo processor against a simulated room: the far end is
// played (fed to the echo reference as a playout module feeds it) and returns
// to the microphone delayed and attenuated.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/echo_simulation.h"
#include "internal/internal_config.h"
#include "streaming/audio_device_module/microphone_echo_processor.h"
#include "support/temp_dir.h"

namespace orvan::streaming {
namespace {

constexpr double kMinSingleTalkErleDb = 20.0;
constexpr double kMaxDoubleTalkLevelChangeDb = 3.0;
constexpr int kConvergedRunSeconds = 16;
constexpr int kConvergedAfterSeconds = 8;

test::EchoRunLevels RunThroughProcessor(const test::EchoPathSettings& settings,
                                       bool expectDorevi = false) {
  MicrophoneEchoProcessor processor;
  EXPECT_EQ(processor.usesDorevi(), expectDorevi);
  int playoutKey = 0;
  EchoReferenceFeeder feeder(&playoutKey);
  auto played = [&](const int16_t* mono, int frames, int64_t playTimeNs) {
    feeder.pushPlayed(mono, frames, 1, 48000, playTimeNs);
  };
  auto process = [&](int16_t* stereo, int frames, int64_t capturedNs) {
    processor.process(stereo, frames, 2, 48000, capturedNs);
  };
  test::EchoRunLevels levels = test::RunEchoPath(settings, played, process);
  feeder.release();
  EXPECT_EQ(processor.failureCount(), 0);
  return levels;
}

TEST(MicrophoneEchoProcessorTest, CancelsSingleTalkEchoByAtLeast20Db) {
  test::EchoPathSettings settings;
  const test::EchoRunLevels levels = RunThroughProcessor(settings);
  std::printf("single talk: ERLE %.1f dB (echo %.1f dBFS in, %.1f dBFS out)\n", levels.erleDb(),
              10 * std::log10(levels.echoPower / (32768.0 * 32768.0)), levels.outputDbfs());
  EXPECT_GE(levels.erleDb(), kMinSingleTalkErleDb);
}

// How the far end reaches the reference must not matter, only when it is
// heard: a player that hands over several chunks at once and then none, and
// capture times that wander by a few milliseconds, leave the reference where
// the echo is.
struct Timing {
  const char* name;
  int burstChunks;
  int jitterMs;
};
constexpr Timing kTimings[] = {
    {"steady", 1, 0},
    {"bursts of 5 chunks", 5, 0},
    {"capture times wandering 3 ms", 1, 3},
    {"bursts of 4 and wandering 3 ms", 4, 3},
};

TEST(MicrophoneEchoProcessorTest, CancelsWhateverTheTimingOfPlayoutAndCapture) {
  for (const Timing& t : kTimings) {
    test::EchoPathSettings settings;
    settings.playoutBurstChunks = t.burstChunks;
    settings.captureJitterMs = t.jitterMs;
    const test::EchoRunLevels levels = RunThroughProcessor(settings);
    std::printf("AEC3, %s: ERLE %.1f dB\n", t.name, levels.erleDb());
    EXPECT_GE(levels.erleDb(), kMinSingleTalkErleDb) << t.name;
  }
}

// Both talkers speak: AEC3's suppressor takes the pitchless stand-in for
// echo in double talk (some 9 dB of it), which only the adaptive gain used to
// hide, and the SDK runs that gain only where AGC2 detects voice.
TEST(MicrophoneEchoProcessorTest, KeepsTheNearEndLevelDuringDoubleTalk) {
  test::EchoPathSettings nearOnly;
  nearOnly.farEnd = false;
  nearOnly.nearEnd = true;
  nearOnly.spokenTalkers = true;
  const double alone = RunThroughProcessor(nearOnly).outputDbfs();
  test::EchoPathSettings doubleTalk;
  doubleTalk.nearEnd = true;
  doubleTalk.spokenTalkers = true;
  const double during = RunThroughProcessor(doubleTalk).outputDbfs();
  std::printf("double talk: near end %.1f dBFS alone, %.1f dBFS with echo (%+.1f dB)\n", alone,
              during, during - alone);
  EXPECT_NEAR(during, alone, kMaxDoubleTalkLevelChangeDb);
}

TEST(MicrophoneEchoProcessorTest, LeavesChunksOfOtherShapesUntouched) {
  MicrophoneEchoProcessor processor;
  struct Shape {
    int frames, channels, rate;
  };
  for (const Shape& s : {Shape{441, 2, 48000}, Shape{480, 2, 44100}, Shape{480, 3, 48000}}) {
    std::vector<int16_t> samples(static_cast<size_t>(s.frames) * s.channels, 1234);
    processor.process(samples.data(), s.frames, s.channels, s.rate, 0);
    EXPECT_EQ(samples, std::vector<int16_t>(samples.size(), 1234))
        << s.frames << " frames, " << s.channels << " ch, " << s.rate << " Hz";
  }
}

// The uplink library chosen by the internal configuration file, for the
// lifetime of the fixture.
class DoreviModeTest : public testing::Test {
 protected:
  void useConfig(const std::string& json) {
    internal::InternalConfig::instance().setConfigPath(dir_.write("orvan_sdk_internal.json", json));
  }
  void TearDown() override { internal::InternalConfig::instance().setConfigPath(""); }

 private:
  test::TempDir dir_;
};

TEST_F(DoreviModeTest, UplinkLibraryCancelsSingleTalkEcho) {
  useConfig(R"({"audio": {"aec": "dorevi"}})");
  const test::EchoRunLevels levels = RunThroughProcessor(test::EchoPathSettings{}, true);
  std::printf("dorevi single talk: ERLE %.1f dB (%.1f dBFS out)\n", levels.erleDb(), levels.outputDbfs());
  EXPECT_GE(levels.erleDb(), kMinSingleTalkErleDb);
}

TEST_F(DoreviModeTest, UplinkLibraryCancelsWhateverTheTimingOfPlayoutAndCapture) {
  useConfig(R"({"audio": {"aec": "dorevi"}})");
  for (const Timing& t : kTimings) {
    test::EchoPathSettings settings;
    settings.playoutBurstChunks = t.burstChunks;
    settings.captureJitterMs = t.jitterMs;
    const test::EchoRunLevels levels = RunThroughProcessor(settings, true);
    std::printf("dorevi, %s: ERLE %.1f dB\n", t.name, levels.erleDb());
    EXPECT_GE(levels.erleDb(), kMinSingleTalkErleDb) << t.name;
  }
}

TEST_F(DoreviModeTest, UplinkLibraryKeepsTheNearEndLevelDuringDoubleTalk) {
  useConfig(R"({"audio": {"aec": "dorevi", "aec_nlp": 0, "dorevi_post_ns": false}})");
  // Both talk from the first chunk: the filter converges during double talk,
  // so the level is taken once it has (and the pipeline's gain has settled).
  test::EchoPathSettings nearOnly;
  nearOnly.seconds = kConvergedRunSeconds;
  nearOnly.convergenceSeconds = kConvergedAfterSeconds;
  nearOnly.farEnd = false;
  nearOnly.nearEnd = true;
  // Voiced speech: the uplink's noise suppressor learns a steady voice-band
  // noise without pitch as noise, which is what it is there for.
  nearOnly.spokenTalkers = true;
  const double alone = RunThroughProcessor(nearOnly, true).outputDbfs();
  test::EchoPathSettings doubleTalk = nearOnly;
  doubleTalk.farEnd = true;
  const double during = RunThroughProcessor(doubleTalk, true).outputDbfs();
  std::printf("dorevi double talk: near end %.1f dBFS alone, %.1f dBFS with echo (%+.1f dB)\n", alone, during,
              during - alone);
  // The preset's level-2 residual echo suppressor takes about 2 dB off a
  // double talker. The 5.5 dB once measured here came from the adaptive
  // digital gain after the library (now off where AGC2 cannot tell speech).
  EXPECT_NEAR(during, alone, kMaxDoubleTalkLevelChangeDb);
}

TEST_F(DoreviModeTest, ChoiceAndNlpModeFallBackOnBadValues) {
  struct Case {
    const char* json;
    bool dorevi;
  };
  const Case cases[] = {
      {R"({"audio": {"aec": "dorevi", "aec_nlp": 5}})", true},
      {R"({"audio": {"aec": "dorevi", "aec_nlp": -1}})", true},
      {R"({"audio": {"aec": "DOREVI"}})", false},
      {R"({"audio": {"aec": "webrtc"}})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    useConfig(c.json);
    MicrophoneEchoProcessor processor;
    EXPECT_EQ(processor.usesDorevi(), c.dorevi) << c.json;
  }
}

TEST_F(DoreviModeTest, StereoMicrophoneComesOutWithEqualChannels) {
  useConfig(R"({"audio": {"aec": "dorevi"}})");
  MicrophoneEchoProcessor processor;
  ASSERT_TRUE(processor.usesDorevi());
  std::vector<int16_t> stereo(480 * 2);
  for (int chunk = 0; chunk < 50; ++chunk) {
    for (int i = 0; i < 480; ++i) {
      stereo[static_cast<size_t>(2 * i)] = static_cast<int16_t>(3000 * std::sin(0.05 * (chunk * 480 + i)));
      stereo[static_cast<size_t>(2 * i + 1)] = static_cast<int16_t>(1000 * std::sin(0.11 * (chunk * 480 + i)));
    }
    processor.process(stereo.data(), 480, 2, 48000, 0);
    for (int i = 0; i < 480; ++i) {
      ASSERT_EQ(stereo[static_cast<size_t>(2 * i)], stereo[static_cast<size_t>(2 * i + 1)]) << chunk << ":" << i;
    }
  }
  EXPECT_EQ(processor.failureCount(), 0);
}

}  // namespace
}  // namespace orvan::streaming
