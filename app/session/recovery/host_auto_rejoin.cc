#include "session/recovery/host_auto_rejoin.h"

#include <string>

namespace kestov {

HostAutoRejoin::HostAutoRejoin(ISessionScheduler& scheduler, IHostRejoinTarget& target, SessionLogSink log,
                               JitteredBackoff::Jitter jitter)
    : scheduler_(scheduler), target_(target), log_(std::move(log)), backoff_(kMaxBackoffSeconds, std::move(jitter)) {}

HostAutoRejoin::~HostAutoRejoin() { disable(); }

void HostAutoRejoin::log(const std::string& line) const {
  if (log_) log_(line);
}

void HostAutoRejoin::enable() {
  enabled_ = true;
  attempt_ = 0;
  backoff_.reset();
  if (watchdog_ == 0) armWatchdog();
  log("[host] 掉线自动重进已启用(指数退避 + 抖动,封顶 " + WholeSeconds(kMaxBackoffSeconds) + " 秒)");
}

void HostAutoRejoin::disable() {
  enabled_ = false;
  cancel();
  if (watchdog_ != 0) scheduler_.cancel(watchdog_);
  watchdog_ = 0;
}

void HostAutoRejoin::armWatchdog() {
  watchdog_ = scheduler_.postDelayed(kWatchdogSeconds, [this] {
    armWatchdog();
    watchdogTick();
  });
}

void HostAutoRejoin::watchdogTick() {
  if (!enabled_ || target_.shuttingDown() || check_ != 0 || target_.reallyInChannel()) return;
  if (target_.joinPending() && scheduler_.now() - target_.lastJoinStartedAt() < kMinJoinGapSeconds) return;
  log("[host] 巡检:不在频道里(inChannel=" + std::to_string(target_.inChannel() ? 1 : 0) +
      " joinPending=" + std::to_string(target_.joinPending() ? 1 : 0) + "),排一次重进");
  schedule();
}

void HostAutoRejoin::schedule() { scheduleAfter(backoff_.seconds()); }

void HostAutoRejoin::scheduleAfter(double seconds) {
  if (!enabled_ || target_.shuttingDown() || suspended_ || target_.reallyInChannel() || check_ != 0) return;
  check_ = scheduler_.postDelayed(seconds, [this] { fired(); });
  log("[host] " + WholeSeconds(seconds) + " 秒后检查并重进频道(已重进 " + std::to_string(attempt_) + " 次,当前退避 " +
      WholeSeconds(backoff_.seconds()) + " 秒)");
}

void HostAutoRejoin::cancel() {
  if (check_ != 0) scheduler_.cancel(check_);
  check_ = 0;
}

void HostAutoRejoin::succeeded() {
  cancel();
  attempt_ = 0;
  backoff_.reset();
}

void HostAutoRejoin::fired() {
  check_ = 0;
  if (!enabled_ || target_.shuttingDown() || !target_.engineReady()) return;
  if (target_.reallyInChannel()) {
    attempt_ = 0;
    backoff_.reset();
    return;
  }
  const double elapsed = scheduler_.now() - target_.lastJoinStartedAt();
  if (target_.lastJoinStartedAt() > 0 && elapsed < kMinJoinGapSeconds) {
    const double wait = kMinJoinGapSeconds - elapsed + kJoinGapSlackSeconds;
    log("[host] 上次入会还在路上(" + WholeSeconds(elapsed) + " 秒)," + WholeSeconds(wait) + " 秒后再看");
    scheduleAfter(wait);
    return;
  }
  attempt_ += 1;
  backoff_.next();
  log("[host] 自动重进: 不在频道内,重新入会(第 " + std::to_string(attempt_) + " 次)");
  target_.rejoin();
}

void HostAutoRejoin::sessionResignedActive() {
  suspended_ = true;
  log("[host] 登录会话已切走(快速用户切换),暂停自动重进");
  cancel();
}

void HostAutoRejoin::loginSessionActiveChanged(bool active) {
  if (active == !suspended_) return;
  if (active)
    sessionBecameActive();
  else
    sessionResignedActive();
}

void HostAutoRejoin::sessionBecameActive() {
  suspended_ = false;
  log("[host] 登录会话回来了,恢复自动重进");
  backoff_.reset();
  schedule();
}

}  // namespace kestov
