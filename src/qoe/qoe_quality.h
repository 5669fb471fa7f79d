// Grading of reporting windows and start-up cost against a quality policy:
// pure functions of the fields, the window length, the policy and the kind
// of session.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

enum class QoeWindowQuality : int32_t { kGood = 0, kFair = 1, kPoor = 2, kBad = 3 };
enum class QoeQualityUnit : int32_t { kNone = 0, kMs = 1, kPercent = 2 };

const char* toWireName(QoeWindowQuality quality);
const char* toWireName(QoeQualityUnit unit);

struct QoeQualityPolicy {
  std::string version = "qoe-default-v2";
  double rttFairMs = 150, rttPoorMs = 300, rttBadMs = 800;
  double lossFairPct = 2, lossPoorPct = 5, lossBadPct = 15;
  double freezeFairPct = 1, freezePoorPct = 3, freezeBadPct = 10;
  double firstFrameFairMs = 2000, firstFramePoorMs = 3000, firstFrameBadMs = 5000;
  bool startupQualityEnabled = true;
  bool ruleDegraded = true;
  int64_t effectiveAt = 0;
  int64_t expiresAt = std::numeric_limits<int64_t>::max();

  bool isMonotonic() const;
};

struct QoeMetricDecision {
  std::optional<QoeWindowQuality> quality;
  std::string reason;
  bool eligible = false;
  std::optional<double> value;
  std::optional<double> threshold;
  QoeQualityUnit unit = QoeQualityUnit::kNone;
};

struct QoeQualityDecision {
  QoeMetricDecision send;
  QoeMetricDecision recv;
  QoeMetricDecision window;
};

int qoeQualityReasonPriority(const std::string& reason);
// The window minus its media-unavailable time, at least 0.
int64_t qoeRatedWindowDurationMs(const QoeFields& fields, int64_t windowDurationMs);

class QoeQualityEngine {
 public:
  // A policy that is not monotonic is replaced whole by the built-in one.
  QoeQualityEngine(QoeQualityPolicy policy, QoeSessionType sessionType);

  QoeQualityDecision evaluate(const QoeFields& fields, int64_t windowDurationMs) const;
  QoeMetricDecision evaluateStartupCostMs(std::optional<double> costMs, bool failed) const;
  std::string version() const;
  const QoeQualityPolicy& policy() const { return policy_; }

 private:
  QoeQualityPolicy policy_;
  QoeSessionType sessionType_;
};

}  // namespace orvan::qoe
