#include "qoe/qoe_quality.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvan::qoe {
namespace {

std::optional<double> number(const QoeFields& fields, const std::string& key) {
  std::optional<double> v = qoeValidMetric(fields, key);
  if (v && *v == 0) return 0.0;  // negative zero reads as zero
  return v;
}

std::optional<bool> boolean(const QoeFields& fields, const std::string& key) {
  const QoeValue* v = qoeFind(fields, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  return std::nullopt;
}

QoeMetricDecision exclusion(const char* reason) {
  QoeMetricDecision d;
  d.reason = reason;
  return d;
}

QoeMetricDecision grade(std::optional<double> value, double fair, double poor, double bad, const char* reason,
                        QoeQualityUnit unit) {
  if (!value) return exclusion("INSUFFICIENT_METRICS");
  QoeMetricDecision d;
  d.eligible = true;
  d.value = *value;
  d.unit = unit;
  d.reason = reason;
  if (*value >= bad) {
    d.quality = QoeWindowQuality::kBad;
    d.threshold = bad;
  } else if (*value >= poor) {
    d.quality = QoeWindowQuality::kPoor;
    d.threshold = poor;
  } else if (*value >= fair) {
    d.quality = QoeWindowQuality::kFair;
    d.threshold = fair;
  } else {
    d.quality = QoeWindowQuality::kGood;
    d.threshold = 0.0;
    d.reason = "OK";
  }
  return d;
}

QoeMetricDecision worst(const std::vector<QoeMetricDecision>& list) {
  if (list.empty()) return exclusion("INSUFFICIENT_METRICS");
  QoeMetricDecision chosen = list.front();
  for (size_t i = 1; i < list.size(); ++i) {
    const QoeMetricDecision& d = list[i];
    const int q = static_cast<int>(d.quality.value_or(QoeWindowQuality::kGood));
    const int c = static_cast<int>(chosen.quality.value_or(QoeWindowQuality::kGood));
    if (q > c || (q == c && qoeQualityReasonPriority(d.reason) > qoeQualityReasonPriority(chosen.reason))) {
      chosen = d;
    }
  }
  return chosen;
}

bool sendsMedia(QoeSessionType type) {
  return type == QoeSessionType::kLivePush || type == QoeSessionType::kRtmpPush ||
         type == QoeSessionType::kRtcPush || type == QoeSessionType::kRtcPublish ||
         static_cast<int32_t>(type) > static_cast<int32_t>(QoeSessionType::kRtcSubscribe);
}

bool receivesMedia(QoeSessionType type) {
  return type == QoeSessionType::kLivePull || type == QoeSessionType::kRtmpPull ||
         type == QoeSessionType::kRtcPull || type == QoeSessionType::kVodPlay ||
         type == QoeSessionType::kRtcSubscribe ||
         static_cast<int32_t>(type) > static_cast<int32_t>(QoeSessionType::kRtcSubscribe);
}

}  // namespace

const char* toWireName(QoeWindowQuality quality) {
  switch (quality) {
    case QoeWindowQuality::kFair: return "FAIR";
    case QoeWindowQuality::kPoor: return "POOR";
    case QoeWindowQuality::kBad: return "BAD";
    default: return "GOOD";
  }
}

const char* toWireName(QoeQualityUnit unit) {
  switch (unit) {
    case QoeQualityUnit::kMs: return "MS";
    case QoeQualityUnit::kPercent: return "PERCENT";
    default: return "";
  }
}

bool QoeQualityPolicy::isMonotonic() const {
  return rttFairMs <= rttPoorMs && rttPoorMs <= rttBadMs && lossFairPct <= lossPoorPct &&
         lossPoorPct <= lossBadPct && freezeFairPct <= freezePoorPct && freezePoorPct <= freezeBadPct &&
         firstFrameFairMs < firstFramePoorMs && firstFramePoorMs < firstFrameBadMs;
}

int qoeQualityReasonPriority(const std::string& reason) {
  if (reason == "RTT") return 10;
  if (reason == "UPLINK_LOSS") return 20;
  if (reason == "DOWNLINK_LOSS") return 21;
  if (reason == "AUDIO_FREEZE") return 30;
  if (reason == "VIDEO_FREEZE") return 31;
  if (reason == "BUFFERING") return 32;
  if (reason == "FIRST_FRAME") return 40;
  if (reason == "PLAY_START_FAILURE") return 50;
  if (reason == "NETWORK_UNAVAILABLE") return 60;
  if (reason == "MEDIA_STALLED") return 61;
  if (reason == "NO_MEDIA_EXPECTED") return -2;
  if (reason == "INSUFFICIENT_METRICS") return -1;
  return 0;
}

int64_t qoeRatedWindowDurationMs(const QoeFields& fields, int64_t windowDurationMs) {
  const int64_t d = std::max<int64_t>(0, windowDurationMs);
  int64_t unavailable = 0;
  if (std::optional<double> u = number(fields, "mediaUnavailableMs")) unavailable = static_cast<int64_t>(*u);
  unavailable = std::clamp<int64_t>(unavailable, 0, d);
  return std::max<int64_t>(0, d - unavailable);
}

QoeQualityEngine::QoeQualityEngine(QoeQualityPolicy policy, QoeSessionType sessionType)
    : policy_(policy.isMonotonic() ? std::move(policy) : QoeQualityPolicy()), sessionType_(sessionType) {}

std::string QoeQualityEngine::version() const { return policy_.version.substr(0, 48) + ".availability-v1"; }

QoeQualityDecision QoeQualityEngine::evaluate(const QoeFields& fields, int64_t windowDurationMs) const {
  QoeQualityDecision result;
  const std::optional<bool> mediaExpected = boolean(fields, "mediaExpected");
  if (windowDurationMs < 1 || (mediaExpected && !*mediaExpected)) {
    result.send = result.recv = result.window = exclusion("NO_MEDIA_EXPECTED");
    return result;
  }
  int64_t unavailable = 0;
  if (std::optional<double> u = number(fields, "mediaUnavailableMs")) unavailable = static_cast<int64_t>(*u);
  unavailable = std::clamp<int64_t>(unavailable, 0, windowDurationMs);
  if (unavailable >= windowDurationMs) {
    result.send = result.recv = result.window = exclusion("MEDIA_STALLED");
    return result;
  }
  const bool upstream = boolean(fields, "upstreamExpected").value_or(sendsMedia(sessionType_));
  const bool downstream = boolean(fields, "downstreamExpected").value_or(receivesMedia(sessionType_));
  const std::optional<double> rtt = number(fields, "rttMs");
  const QoeQualityPolicy& p = policy_;
  auto eligibleOnly = [](std::vector<QoeMetricDecision>& list, QoeMetricDecision d) {
    if (d.eligible) list.push_back(std::move(d));
  };
  if (upstream) {
    std::vector<QoeMetricDecision> list;
    eligibleOnly(list, grade(rtt, p.rttFairMs, p.rttPoorMs, p.rttBadMs, "RTT", QoeQualityUnit::kMs));
    eligibleOnly(list, grade(number(fields, "uplinkLoss"), p.lossFairPct, p.lossPoorPct, p.lossBadPct,
                             "UPLINK_LOSS", QoeQualityUnit::kPercent));
    result.send = worst(list);
  } else {
    result.send = exclusion("NO_MEDIA_EXPECTED");
  }
  if (downstream) {
    std::vector<QoeMetricDecision> list;
    eligibleOnly(list, grade(rtt, p.rttFairMs, p.rttPoorMs, p.rttBadMs, "RTT", QoeQualityUnit::kMs));
    eligibleOnly(list, grade(number(fields, "downlinkLoss"), p.lossFairPct, p.lossPoorPct, p.lossBadPct,
                             "DOWNLINK_LOSS", QoeQualityUnit::kPercent));
    static const std::pair<const char*, const char*> kShares[] = {
        {"audioFreezeMs", "AUDIO_FREEZE"}, {"videoFreezeMs", "VIDEO_FREEZE"}, {"bufferingMs", "BUFFERING"}};
    for (const auto& [key, reason] : kShares) {
      if (std::optional<double> v = number(fields, key)) {
        const double share = *v * 100.0 / static_cast<double>(windowDurationMs);
        eligibleOnly(list, grade(share, p.freezeFairPct, p.freezePoorPct, p.freezeBadPct, reason,
                                 QoeQualityUnit::kPercent));
      }
    }
    result.recv = worst(list);
  } else {
    result.recv = exclusion("NO_MEDIA_EXPECTED");
  }
  std::vector<QoeMetricDecision> sides;
  if (result.send.eligible) sides.push_back(result.send);
  if (result.recv.eligible) sides.push_back(result.recv);
  if (!sides.empty()) {
    result.window = worst(sides);
  } else {
    result.window = exclusion(upstream || downstream ? "INSUFFICIENT_METRICS" : "NO_MEDIA_EXPECTED");
  }
  return result;
}

QoeMetricDecision QoeQualityEngine::evaluateStartupCostMs(std::optional<double> costMs, bool failed) const {
  if (failed) {
    QoeMetricDecision d;
    d.quality = QoeWindowQuality::kBad;
    d.reason = "PLAY_START_FAILURE";
    d.eligible = true;
    d.value = costMs;
    d.threshold = 0.0;
    d.unit = QoeQualityUnit::kMs;
    return d;
  }
  if (policy_.startupQualityEnabled && costMs && std::isfinite(*costMs) && *costMs >= 0) {
    return grade(costMs, policy_.firstFrameFairMs, policy_.firstFramePoorMs, policy_.firstFrameBadMs,
                 "FIRST_FRAME", QoeQualityUnit::kMs);
  }
  return exclusion("INSUFFICIENT_METRICS");
}

}  // namespace orvan::qoe
