#include "session/dialogs/host_dialog_watch.h"

#include <string.h>

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

// The password's bytes are overwritten before its memory is given back.
void Wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret.reset();
}

}  // namespace

HostDialogWatch::HostDialogWatch(IDialogWorker& worker, ISessionScheduler& scheduler, Hooks hooks)
    : worker_(worker), scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

HostDialogWatch::~HostDialogWatch() {
  *alive_ = false;
  stop();
}

void HostDialogWatch::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void HostDialogWatch::start() {
  if (timer_ != 0) return;
  arm();
  scan(false);
}

void HostDialogWatch::stop() {
  for (uint64_t* task : {&timer_, &rescan_}) {
    if (*task != 0) scheduler_.cancel(*task);
    *task = 0;
  }
  lastSent_.reset();
}

void HostDialogWatch::arm() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = scheduler_.postDelayed(kScanPeriodSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    arm();
    if (!scanning_) scan(false);
  });
}

void HostDialogWatch::scan(bool force) {
  const std::string peer = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
  if (peer.empty()) return;
  scanning_ = true;
  auto result = std::make_shared<DialogScan>();
  std::weak_ptr<bool> alive = alive_;
  worker_.run([result](ISystemDialogs& dialogs) { *result = dialogs.scan(); },
              [this, alive, result, peer, force] {
                if (alive.expired() || !*alive.lock()) return;
                scanning_ = false;
                if (!available_ || *available_ != result->available) {
                  if (!result->available) log("[系统弹窗] 读不到无障碍总线,报给控制端的列表是空的: " + result->unavailableReason);
                  else if (available_) log("[系统弹窗] 无障碍总线可用了");
                  available_ = result->available;
                }
                const std::string now = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
                if (now != peer) return;
                const std::string json = DialogListJson(result->dialogs);
                if (!force && lastSent_ && *lastSent_ == json) return;
                if ((!lastSent_ || *lastSent_ != json) && json != "[]")
                  log("[系统弹窗] 本机有 " + std::to_string(result->dialogs.size()) + " 个系统弹窗,报给控制端");
                lastSent_ = json;
                if (hooks_.send) hooks_.send(peer, std::string(kDialogListPrefix) + json);
              });
}

void HostDialogWatch::handleMessage(const std::string& from, const std::string& text) {
  const std::string peer = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
  if (peer.empty() || from != peer) return;
  if (text == kDialogGet) {
    start();
    scan(true);
    return;
  }
  const std::optional<DialogAction> action = ParseDialogAct(text);
  if (!action) return;
  auto outcome = std::make_shared<DialogPress>();
  auto loginPassword = hooks_.loginPassword;
  worker_.run(
      [action = *action, outcome, loginPassword](ISystemDialogs& dialogs) {
        if (!action.fill) {
          *outcome = dialogs.press(action.id, action.index, nullptr);
          return;
        }
        std::optional<std::string> password = loginPassword ? loginPassword() : std::nullopt;
        if (!password || password->empty()) {
          Wipe(password);
          outcome->error = std::string(kDialogNoPassword);
          return;
        }
        *outcome = dialogs.press(action.id, action.index, &*password);
        Wipe(password);
      },
      [this, alive = std::weak_ptr<bool>(alive_), outcome, peer] {
        if (alive.expired() || !*alive.lock()) return;
        if (!outcome->refusal.empty()) log("[系统弹窗] 不填开机密码: " + LoggableUserId(outcome->refusal));
        if (!outcome->button.empty()) {
          log("[系统弹窗] 按下「" + LoggableUserId(outcome->app) + "」的「" + LoggableUserId(outcome->button) + "」" +
              (outcome->filled ? "(已填开机密码)" : "") + " -> " + std::to_string(outcome->status));
        } else if (!outcome->error.empty()) {
          log("[系统弹窗] 没有按下: " + outcome->error);
        }
        const std::string now = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
        if (now != peer) return;
        if (hooks_.send)
          hooks_.send(peer, outcome->error.empty() ? std::string(kDialogOk) : std::string(kDialogErrPrefix) + outcome->error);
        if (rescan_ != 0) scheduler_.cancel(rescan_);
        std::weak_ptr<bool> again = alive_;
        rescan_ = scheduler_.postDelayed(kRescanAfterPressSeconds, [this, again] {
          if (again.expired() || !*again.lock()) return;
          rescan_ = 0;
          scan(true);
        });
      });
}

}  // namespace kestov
