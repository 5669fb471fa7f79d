// The grades a period report must carry, worked out from the figures in the
// same record by the grading rules with the built-in thresholds (the tests'
// remote policies name no thresholds of their own), so that a test can check
// what a real run wrote.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvan::test {

struct ExpectedGrade {
  std::optional<int> quality;  // 0 GOOD .. 3 BAD; none when not graded
  std::string reason;
  std::optional<double> value;
  std::optional<double> threshold;
  std::string unit;  // "MS", "PERCENT", or empty when not graded
};

struct ExpectedWindowGrades {
  ExpectedGrade send, recv, window;
};

inline const char* GradeName(int quality) {
  static const char* const kNames[] = {"GOOD", "FAIR", "POOR", "BAD"};
  return kNames[quality];
}

// 0 GOOD .. 3 BAD; -1 for anything else.
inline int GradeIndex(const std::string& name) {
  for (int q = 0; q < 4; ++q) {
    if (name == GradeName(q)) return q;
  }
  return -1;
}

// A figure of the record, when it is a number that is finite and not negative.
inline std::optional<double> GradedFigure(const nlohmann::json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_number()) return std::nullopt;
  const double value = record[key].get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

inline ExpectedWindowGrades ExpectedGradesOf(const nlohmann::json& record, bool sends, bool receives) {
  struct Thresholds {
    double fair, poor, bad;
  };
  constexpr Thresholds kRtt{150, 300, 800}, kLoss{2, 5, 15}, kFreeze{1, 3, 10};
  // Reasons that break a tie between equal grades, higher wins.
  auto priority = [](const std::string& reason) {
    if (reason == "RTT") return 10;
    if (reason == "UPLINK_LOSS") return 20;
    if (reason == "DOWNLINK_LOSS") return 21;
    if (reason == "AUDIO_FREEZE") return 30;
    if (reason == "VIDEO_FREEZE") return 31;
    if (reason == "BUFFERING") return 32;
    return 0;
  };
  auto grade = [](std::optional<double> value, Thresholds t, const char* reason,
                  const char* unit) -> std::optional<ExpectedGrade> {
    if (!value) return std::nullopt;
    if (*value >= t.bad) return ExpectedGrade{3, reason, value, t.bad, unit};
    if (*value >= t.poor) return ExpectedGrade{2, reason, value, t.poor, unit};
    if (*value >= t.fair) return ExpectedGrade{1, reason, value, t.fair, unit};
    return ExpectedGrade{0, "OK", value, 0.0, unit};
  };
  auto worst = [&](const std::vector<std::optional<ExpectedGrade>>& grades) {
    std::optional<ExpectedGrade> chosen;
    for (const std::optional<ExpectedGrade>& g : grades) {
      if (!g) continue;
      if (!chosen || *g->quality > *chosen->quality ||
          (*g->quality == *chosen->quality && priority(g->reason) > priority(chosen->reason)))
        chosen = g;
    }
    return chosen.value_or(ExpectedGrade{std::nullopt, "INSUFFICIENT_METRICS", std::nullopt, std::nullopt, ""});
  };
  auto excluded = [](const char* reason) {
    const ExpectedGrade g{std::nullopt, reason, std::nullopt, std::nullopt, ""};
    return ExpectedWindowGrades{g, g, g};
  };

  const int64_t duration = record.value("windowDurationMs", int64_t{0});
  if (duration < 1 || record.value("mediaExpected", true) == false) return excluded("NO_MEDIA_EXPECTED");
  if (record.value("mediaUnavailableMs", int64_t{0}) >= duration) return excluded("MEDIA_STALLED");

  const std::optional<double> rtt = GradedFigure(record, "rttMs");
  ExpectedWindowGrades out;
  const ExpectedGrade none{std::nullopt, "NO_MEDIA_EXPECTED", std::nullopt, std::nullopt, ""};
  out.send = sends ? worst({grade(rtt, kRtt, "RTT", "MS"),
                            grade(GradedFigure(record, "uplinkLoss"), kLoss, "UPLINK_LOSS", "PERCENT")})
                   : none;
  if (receives) {
    std::vector<std::optional<ExpectedGrade>> recv = {
        grade(rtt, kRtt, "RTT", "MS"), grade(GradedFigure(record, "downlinkLoss"), kLoss, "DOWNLINK_LOSS", "PERCENT")};
    for (auto [key, reason] : {std::pair{"audioFreezeMs", "AUDIO_FREEZE"}, std::pair{"videoFreezeMs", "VIDEO_FREEZE"},
                               std::pair{"bufferingMs", "BUFFERING"}}) {
      const std::optional<double> ms = GradedFigure(record, key);
      if (ms) recv.push_back(grade(*ms * 100 / static_cast<double>(duration), kFreeze, reason, "PERCENT"));
    }
    out.recv = worst(recv);
  } else {
    out.recv = none;
  }
  std::vector<std::optional<ExpectedGrade>> sides;
  if (out.send.quality) sides.push_back(out.send);
  if (out.recv.quality) sides.push_back(out.recv);
  out.window = worst(sides);
  return out;
}

// Checks the grades `record` carries against the rules; `sends` and
// `receives` say what media its session type expects.
inline void ExpectGradesFollowTheRules(const nlohmann::json& record, bool sends, bool receives) {
  SCOPED_TRACE(record.dump());
  // A window that states what media was expected overrides the session type.
  if (record.contains("upstreamExpected") && record["upstreamExpected"].is_boolean())
    sends = record["upstreamExpected"];
  if (record.contains("downstreamExpected") && record["downstreamExpected"].is_boolean())
    receives = record["downstreamExpected"];
  const ExpectedWindowGrades expected = ExpectedGradesOf(record, sends, receives);
  const std::pair<const char*, const ExpectedGrade*> sides[] = {
      {"send", &expected.send}, {"recv", &expected.recv}, {"window", &expected.window}};
  for (const auto& [side, grade] : sides) {
    SCOPED_TRACE(side);
    const std::string prefix = side;
    EXPECT_EQ(record.value(prefix + "QualityReason", "?"), grade->reason);
    if (grade->quality) {
      EXPECT_EQ(record.value(prefix + "Quality", "?"), GradeName(*grade->quality));
    } else {
      EXPECT_FALSE(record.contains(prefix + "Quality"));
    }
    if (prefix != "window")
      EXPECT_EQ(record.value(prefix + "QualityEligible", !grade->quality), grade->quality.has_value());
  }
  EXPECT_EQ(record.value("qualityEligible", !expected.window.quality), expected.window.quality.has_value());
  EXPECT_EQ(record.value("qualityExclusionReason", "?"), expected.window.quality ? "" : expected.window.reason);
  if (expected.window.quality) {
    EXPECT_DOUBLE_EQ(record.value("windowQualityReasonValue", -1.0), *expected.window.value);
    EXPECT_DOUBLE_EQ(record.value("windowQualityReasonThreshold", -1.0), *expected.window.threshold);
    EXPECT_EQ(record.value("windowQualityReasonUnit", "?"), expected.window.unit);
  }
}

// Checks a period report of a session whose media flowed all along: a window
// of about `periodMs`, connected and flowing, graded under the remote policy
// `remotePolicyVersion` (or the built-in one, when the remote configuration
// answered after the session opened) by the rules. True for a full window.
inline bool ExpectFlowingWindow(const nlohmann::json& record, int64_t periodMs, const std::string& remotePolicyVersion,
                                bool sends, bool receives) {
  SCOPED_TRACE(record.dump());
  const int64_t duration = record.value("windowDurationMs", int64_t{0});
  EXPECT_LT(duration, periodMs + 1500);
  EXPECT_EQ(record.value("connectionState", ""), "CONNECTED");
  EXPECT_EQ(record.value("mediaState", ""), "FLOWING");
  EXPECT_EQ(record.value("mediaExpected", false), true);
  EXPECT_EQ(record.value("mediaUnavailableMs", -1), 0);
  EXPECT_EQ(record.value("connectionGeneration", -1), 0);
  const bool remotePolicy = record.value("qualityRuleVersion", "") == remotePolicyVersion + ".availability-v1";
  EXPECT_TRUE(remotePolicy || record.value("qualityRuleVersion", "") == "qoe-default-v2.availability-v1");
  EXPECT_EQ(record.value("ruleDegraded", remotePolicy), !remotePolicy);
  EXPECT_TRUE(record.contains("memoryMb"));
  ExpectGradesFollowTheRules(record, sends, receives);
  return duration >= periodMs;
}

}  // namespace orvan::test
