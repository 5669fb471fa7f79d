#include "engine/group/publish_reconnect_policy.h"

#include <algorithm>

namespace orvan::group {
namespace {

constexpr int32_t kHttpUnauthorized = 401;
constexpr int32_t kHttpUnsupportedMedia = 415;

}  // namespace

PublishReconnectPolicy::Decision PublishReconnectPolicy::onFailure(int64_t nowMs,
                                                                   int32_t httpStatus) {
  const bool stable = connectedAtMs_ != 0 && nowMs - connectedAtMs_ >= kStableConnectionMs;
  if (windowStartMs_ == 0 || stable) {
    windowStartMs_ = nowMs;
    attempt_ = 0;
  }
  connectedAtMs_ = 0;

  Decision decision;
  decision.windowSeconds = (nowMs - windowStartMs_) / 1000;
  if (httpStatus == kHttpUnauthorized) {
    decision.reason = "服务端鉴权被拒(401,token 错误或过期)";
  } else if (httpStatus == kHttpUnsupportedMedia) {
    decision.reason = "服务端不接受推流的视频编码(415)";
  } else if (nowMs - windowStartMs_ >= kWindowMs) {
    decision.reason = "20 分钟内没能恢复";
  }
  if (!decision.reason.empty()) {
    decision.giveUp = true;
    decision.attempt = attempt_;
    return decision;
  }
  if (attempt_ == 0) {
    decision.delayMs = kFirstDelayMs;
  } else {
    const int32_t doublings = std::min(attempt_, 4) - 1;
    decision.delayMs = std::min(kBaseDelayMs << doublings, kMaxDelayMs);
  }
  decision.attempt = ++attempt_;
  return decision;
}

}  // namespace orvan::group
