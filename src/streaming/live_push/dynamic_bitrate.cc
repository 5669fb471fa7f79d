#include "streaming/live_push/dynamic_bitrate.h"

#include <algorithm>

namespace orvan::internal {
namespace {

bool Passed(int64_t since, int64_t nowMs, int64_t spanMs) { return since < 0 || nowMs - since >= spanMs; }

}  // namespace

void DynamicBitrate::reset(int configuredKbps, int configuredFps) {
  *this = DynamicBitrate();
  configuredKbps_ = currentKbps_ = configuredKbps;
  configuredFps_ = currentFps_ = configuredFps;
}

int DynamicBitrate::setConfigured(int kbps) {
  const int old = configuredKbps_;
  configuredKbps_ = kbps;
  currentKbps_ = currentKbps_ > 0 && currentKbps_ < old ? std::min(currentKbps_, kbps) : kbps;
  return currentKbps_;
}

int DynamicBitrate::floorKbps() const {
  const int floor = configuredKbps_ > 1004 ? configuredKbps_ / 5 : 200;
  return std::min(floor, configuredKbps_);
}

std::optional<DynamicBitrate::Step> DynamicBitrate::onCongestion(bool writeLatency, int64_t nowMs) {
  if (configuredKbps_ <= 0) return std::nullopt;
  lastEventMs_ = nowMs;
  if (!Passed(lastStepMs_, nowMs, kDbrStepSpacingMs)) return std::nullopt;
  const int floor = floorKbps();
  int kbps = 0;
  int fps = currentFps_;
  if (writeLatency) {
    kbps = std::max(floor, currentKbps_ * 17 / 20);
  } else {
    kbps = std::max(floor, currentKbps_ * 6 / 10);
    fps = std::max(std::min(configuredFps_, 12), currentFps_ - std::max(configuredFps_ / 6, 1));
  }
  if (kbps >= currentKbps_ && fps >= currentFps_) return std::nullopt;
  lastStepMs_ = nowMs;
  const int ceiling = std::max(floor, currentKbps_ * 19 / 20);
  ceilingKbps_ = ceilingKbps_ == 0 ? ceiling : std::min(ceiling, ceilingKbps_);
  currentKbps_ = kbps;
  currentFps_ = fps;
  return Step{kbps, fps, ceilingKbps_};
}

std::optional<DynamicBitrate::Step> DynamicBitrate::maybeRecover(int64_t nowMs) {
  if (configuredKbps_ <= 0) return std::nullopt;
  if (!Passed(lastEventMs_, nowMs, kDbrRecoverQuietMs) || !Passed(lastRecoverMs_, nowMs, kDbrRecoverSpacingMs)) {
    return std::nullopt;
  }
  int limit = configuredKbps_;
  if (ceilingKbps_ > 0) {
    if (ceilingKbps_ < configuredKbps_) {
      if (nowMs - lastEventMs_ > kDbrCeilingRaiseMs && (lastCeilingRaiseMs_ < 0 || nowMs - lastCeilingRaiseMs_ > kDbrCeilingRaiseMs)) {
        ceilingKbps_ = std::min(ceilingKbps_ + std::max(configuredKbps_ / 20, 100), configuredKbps_);
        lastCeilingRaiseMs_ = nowMs;
      }
      limit = ceilingKbps_;
    }
  }
  if (currentKbps_ >= limit && currentFps_ >= configuredFps_) return std::nullopt;
  const int kbps = std::min(currentKbps_ + std::max(configuredKbps_ / 10, 100), limit);
  const int fps = std::min(currentFps_ + std::max(configuredFps_ / 6, 1), configuredFps_);
  if (kbps == currentKbps_ && fps == currentFps_) return std::nullopt;
  lastRecoverMs_ = nowMs;
  currentKbps_ = kbps;
  currentFps_ = fps;
  return Step{kbps, fps, limit};
}

}  // namespace orvan::internal
