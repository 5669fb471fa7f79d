// The scenario on which a residual echo estimate's effect on suppression
// shows, and its check: with a loudspeaker that bends its peaks (echo the
// linear filter cannot remove), an estimate of no echo lets more of it
// through than AEC3's own, and while both ends talk an estimate of all echo
// takes more of the near-end talker away (CheckTalker: that half alone).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/echo/echo_scenario.h"

namespace orvan::test {

struct SuppressionSteering {
  static constexpr double kSeconds = 12.0;
  static constexpr double kConvergedFromS = 4.0;
  static constexpr double kDoubleTalkFromS = 8.0;  // echo alone before
  static constexpr double kDoubleTalkMeasuredFromS = 9.0;
  static constexpr double kLoudspeakerDrive = 3.0;
  // How much the estimates must move the result.
  static constexpr double kLessEchoRemovedDb = 3.0;
  static constexpr double kMoreTalkerRemovedDb = 6.0;
  static constexpr double kTalkerToleranceDb = 0.5;

  static EchoScenario Scenario(int sample_rate_hz) {
    EchoScenarioSettings settings;
    settings.sample_rate_hz = sample_rate_hz;
    settings.seconds = kSeconds;
    settings.near_from_s = kDoubleTalkFromS;
    settings.loudspeaker_drive = kLoudspeakerDrive;
    return MakeEchoScenario(settings);
  }

  // The outputs with AEC3's own estimate, with an estimate of all echo and
  // with one of none, each through the same scenario.
  static void Check(const EchoScenario& scenario, const std::vector<int16_t>& own,
                    const std::vector<int16_t>& all, const std::vector<int16_t>& none) {
    auto erle = [&](const std::vector<int16_t>& out) {
      return ErleDb(scenario.capture, out, scenario.sample_rate_hz, kConvergedFromS, kDoubleTalkFromS);
    };
    std::printf("echo alone, ERLE: own estimate %.1f dB, all echo %.1f dB, no echo %.1f dB\n",
                erle(own), erle(all), erle(none));
    EXPECT_LT(erle(none), erle(own) - kLessEchoRemovedDb);
    CheckTalker(scenario, own, all, none);
  }

  static void CheckTalker(const EchoScenario& scenario, const std::vector<int16_t>& own,
                          const std::vector<int16_t>& all, const std::vector<int16_t>& none) {
    auto talk = [&](const std::vector<int16_t>& out) {
      return LevelDbfs(out, scenario.sample_rate_hz, kDoubleTalkMeasuredFromS, kSeconds);
    };
    std::printf("double talk, output: own estimate %.1f dBFS, all echo %.1f dBFS, no echo %.1f dBFS\n",
                talk(own), talk(all), talk(none));
    EXPECT_LT(talk(all), talk(own) - kMoreTalkerRemovedDb);
    EXPECT_GE(talk(none), talk(own) - kTalkerToleranceDb);
  }
};

}  // namespace orvan::test
