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
#include "streaming/audio_device_module/microphone_echo_processor.h"

namespace orvan::streaming {
namespace {

constexpr double kMinSingleTalkErleDb = 20.0;
constexpr double kMaxDoubleTalkLevelChangeDb = 3.0;

test::EchoRunLevels RunThroughProcessor(const test::EchoPathSettings& settings) {
  MicrophoneEchoProcessor processor;
  int playoutKey = 0;
  EchoReferenceFeeder feeder(&playoutKey);
  auto played = [&](const int16_t* mono, int frames) {
    feeder.pushPlayed(mono, frames, 1, 48000);
  };
  auto process = [&](int16_t* stereo, int frames) { processor.process(stereo, frames, 2, 48000); };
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

TEST(MicrophoneEchoProcessorTest, KeepsTheNearEndLevelDuringDoubleTalk) {
  test::EchoPathSettings nearOnly;
  nearOnly.farEnd = false;
  nearOnly.nearEnd = true;
  const double alone = RunThroughProcessor(nearOnly).outputDbfs();
  test::EchoPathSettings doubleTalk;
  doubleTalk.nearEnd = true;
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
    processor.process(samples.data(), s.frames, s.channels, s.rate);
    EXPECT_EQ(samples, std::vector<int16_t>(samples.size(), 1234))
        << s.frames << " frames, " << s.channels << " ch, " << s.rate << " Hz";
  }
}

}  // namespace
}  // namespace orvan::streaming
