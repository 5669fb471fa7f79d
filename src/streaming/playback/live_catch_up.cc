#include "streaming/playback/live_catch_up.h"

#include <cmath>

namespace orvan::internal {
namespace {

constexpr int64_t kBandLowMs = 4000;
constexpr int64_t kBandMidMs = 7000;

}  // namespace

double LiveCatchUp::RateFor(int64_t backlogMs) { return backlogMs < kBandLowMs ? 1.2 : backlogMs < kBandMidMs ? 1.4 : 1.6; }

LiveCatchUp::Decision LiveCatchUp::sample(int64_t backlogMs, bool appChoseRate, int64_t nowNs) {
  Decision d;
  if (lastSampleNs_ != INT64_MIN && nowNs - lastSampleNs_ < kSampleIntervalNs) return d;
  lastSampleNs_ = nowNs;
  if (appChoseRate) {
    if (stop()) {
      d.action = Action::kStop;
      d.reason = "app controls the rate";
    }
    return d;
  }
  const double band = RateFor(backlogMs);
  if (!catching_) {
    if (backlogMs > kEnterMs) {
      catching_ = true;
      startBacklogMs_ = backlogMs;
      rate_ = band;
      d.action = Action::kStart;
      d.rate = band;
    }
    return d;
  }
  if (backlogMs <= kExitMs) {
    stop();
    d.action = Action::kStop;
    d.reason = "caught up";
  } else if (backlogMs > 2 * startBacklogMs_) {
    stop();
    d.action = Action::kStop;
    d.reason = "backlog still growing — cannot catch up";
  } else if (std::abs(band - rate_) > 1e-9) {
    rate_ = band;
    d.action = Action::kChangeRate;
    d.rate = band;
  }
  return d;
}

bool LiveCatchUp::stop() {
  if (!catching_) return false;
  catching_ = false;
  rate_ = 1.0;
  startBacklogMs_ = 0;
  return true;
}

}  // namespace orvan::internal
