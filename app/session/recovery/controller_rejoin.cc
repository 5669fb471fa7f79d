#include "session/recovery/controller_rejoin.h"

#include <string>

namespace kestov {
namespace {

// Close codes with which the signaling service refuses the connection itself
// (token missing, malformed, expired; the same user joined on a newer
// connection). 4406 is an ordinary close.
constexpr int kFirstRefusalClose = 4401;
constexpr int kLastRefusalClose = 4410;
constexpr int kOrdinaryClose = 4406;

bool RefusedForGood(int reason) {
  return reason >= kFirstRefusalClose && reason <= kLastRefusalClose && reason != kOrdinaryClose;
}

}  // namespace

ControllerRejoin::ControllerRejoin(ISessionScheduler& scheduler, IControllerRejoinTarget& target, SessionLogSink log,
                                   JitteredBackoff::Jitter jitter)
    : scheduler_(scheduler), target_(target), log_(std::move(log)), backoff_(kMaxBackoffSeconds, std::move(jitter)) {}

ControllerRejoin::~ControllerRejoin() { stop(); }

void ControllerRejoin::log(const std::string& line) const {
  if (log_) log_(line);
}

void ControllerRejoin::onJoinStarted() {
  if (!rejoining_) stop();
}

void ControllerRejoin::onJoined() {
  if (attempts_ > 0) log("[连接] 自动重进成功(第 " + std::to_string(attempts_) + " 次)");
  stop();
}

void ControllerRejoin::onConnectionFailed(int reason) {
  if (timer_ != 0) {
    // The same failure reported again (state and error both come): the
    // status line keeps saying what happens next.
    if (!pendingStatus_.empty()) target_.showRejoinStatus(pendingStatus_);
    return;
  }
  if (RefusedForGood(reason)) {
    log("[连接] 服务器拒绝了这个连接(" + std::to_string(reason) + "),不自动重连");
    stop();
    return;
  }
  if (seatWait_) {
    // The service itself is gone now: the seat wait becomes a reconnect.
    seatWait_ = false;
    attempts_ = 0;
  }
  const double now = scheduler_.now();
  if (firstFailureAt_ < 0) firstFailureAt_ = now;
  if (now - firstFailureAt_ >= kGiveUpAfterSeconds) {
    log("[连接] " + WholeSeconds(now - firstFailureAt_) + " 秒里自动重进 " + std::to_string(attempts_) +
        " 次都没连上,不再重试");
    stop();
    target_.showRejoinStatus("连接已断开,没能自动连回。点「连接」重试");
    return;
  }
  const double delay = backoff_.next();
  const std::string next = std::to_string(attempts_ + 1);
  log("[连接] 连接失败(reason=" + std::to_string(reason) + ")," + WholeSeconds(delay) + " 秒后自动重进(第 " + next +
      " 次)");
  pendingStatus_ = "与服务器的连接断了," + WholeSeconds(delay) + " 秒后自动重连(第 " + next + " 次)";
  target_.showRejoinStatus(pendingStatus_);
  armAfter(delay);
}

void ControllerRejoin::onRoomFull(const std::string& channel) {
  if (timer_ != 0) return;
  if (!seatWait_) {
    seatWait_ = true;
    attempts_ = 0;
  }
  log("[连接] " + channel + " 房间已满(正被另一台设备控制),等座位第 " + std::to_string(attempts_) + " 次");
  if (attempts_ >= kSeatWaitJoins) {
    stop();
    target_.showRejoinStatus("这台设备正在被另一台设备远程控制");
    target_.showRejoinAlert("这台设备正在被另一台设备远程控制", "请稍后再试。");
    return;
  }
  target_.showRejoinStatus("这台设备正在被另一台设备远程控制,等它让出连接…");
  armAfter(kSeatWaitEverySeconds);
}

void ControllerRejoin::stop() {
  if (timer_ != 0) scheduler_.cancel(timer_);
  timer_ = 0;
  pendingStatus_.clear();
  attempts_ = 0;
  seatWait_ = false;
  backoff_.reset();
  firstFailureAt_ = -1;
}

void ControllerRejoin::armAfter(double seconds) {
  timer_ = scheduler_.postDelayed(seconds, [this] {
    timer_ = 0;
    fire();
  });
}

void ControllerRejoin::fire() {
  pendingStatus_.clear();
  // The user joined meanwhile, or the session is going away.
  if (!target_.canRejoin()) return;
  attempts_ += 1;
  rejoining_ = true;
  target_.rejoin();
  rejoining_ = false;
  if (target_.canRejoin()) {
    // The join did not even start (its reason is on the status line): no
    // answer will come to retry on.
    log("[连接] 自动重进没能发起,停止");
    stop();
  }
}

}  // namespace kestov
