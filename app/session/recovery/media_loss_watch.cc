#include "session/recovery/media_loss_watch.h"

#include "session/recovery/jittered_backoff.h"

namespace kestov {
namespace {

constexpr int kStateConnected = 2;
constexpr int kStateReconnecting = 3;
constexpr int kStateFailed = 4;

}  // namespace

MediaLossWatch::MediaLossWatch(bool isController, ISessionScheduler& scheduler, IMediaLossTarget& target,
                               SessionLogSink log)
    : isController_(isController), scheduler_(scheduler), target_(target), log_(std::move(log)) {}

MediaLossWatch::~MediaLossWatch() { reset(); }

void MediaLossWatch::log(const std::string& line) const {
  if (log_) log_(line);
}

void MediaLossWatch::onStateChanged(int state) {
  if (!target_.watchingMedia()) return;
  switch (state) {
    case kStateFailed:
      lost("peer connection failed");
      break;
    case kStateReconnecting: {
      // A further "reconnecting" does not restart the wait.
      if (reconnecting_) return;
      reconnecting_ = true;
      log("[连接] 媒体连接中断,等它恢复(最多 " + WholeSeconds(kRecoverySeconds) + " 秒)");
      target_.showMediaStatus("网络不稳定,正在恢复连接…");
      recoveryTimer_ = scheduler_.postDelayed(kRecoverySeconds, [this] {
        recoveryTimer_ = 0;
        recoveryTimedOut();
      });
      break;
    }
    case kStateConnected: {
      const bool wasReconnecting = reconnecting_;
      reset();
      if (!wasReconnecting) return;
      log("[连接] 媒体连接已恢复");
      target_.showMediaStatus("连接已恢复");
      target_.onMediaRecovered();
      break;
    }
    default:
      break;
  }
}

void MediaLossWatch::recoveryTimedOut() {
  if (!reconnecting_ || !target_.watchingMedia()) return;
  lost("not recovered in time");
}

void MediaLossWatch::lost(const std::string& reason) {
  reset();
  if (isController_) {
    if (!target_.watchingMedia()) return;
    log("[连接] 媒体连接断了没恢复(" + reason + "),离开频道");
    target_.leaveAfterMediaLoss();
    target_.showMediaStatus("连接已断开");
    target_.showMediaLossNotice("连接已断开", "和「%@」的连接中断了(网络不通或不稳定),请检查网络后重新连接。");
    return;
  }
  const std::string controller = target_.accessHolder();
  if (controller.empty()) return;
  log("[host] 媒体连接断了没恢复(" + reason + "),收回 " + controller + " 的授权");
  target_.revokeLostController(controller);
  target_.showMediaStatus("与控制端的连接中断,已停止共享");
}

void MediaLossWatch::reset() {
  if (recoveryTimer_ != 0) scheduler_.cancel(recoveryTimer_);
  recoveryTimer_ = 0;
  reconnecting_ = false;
}

}  // namespace kestov
