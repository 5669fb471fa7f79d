#include "session/lock/remote_lock_controls.h"

#include "session/lock/lock_messages.h"
#include "session/protocol/control_message.h"

namespace kestov {

RemoteLockControls::RemoteLockControls(Hooks hooks) : hooks_(std::move(hooks)) {}

void RemoteLockControls::changed() {
  if (hooks_.changed) hooks_.changed();
}

void RemoteLockControls::onPaired() {
  if (hooks_.send) hooks_.send(std::string(kLockGet));
}

void RemoteLockControls::onUnpaired() {
  peerLockCap_ = -1;
  peerScreenLocked_ = -1;
  lockBusy_ = false;
  selfLockPending_ = false;
  unlockPrompted_ = false;
  dismissUnlockPrompt();
  changed();
}

std::string RemoteLockControls::suffix() const {
  if (peerLockCap_ == 0) return "(对方未开启)";
  if (peerLockCap_ < 0) return "(对方版本不支持)";
  return {};
}

std::string RemoteLockControls::lockTitle() const { return "锁定对方屏幕" + suffix(); }
std::string RemoteLockControls::unlockTitle() const { return "解锁对方屏幕" + suffix(); }

bool RemoteLockControls::actionsEnabled() const { return paired() && peerLockCap_ == 1 && !lockBusy_; }

void RemoteLockControls::lockScreen() {
  if (!paired() || peerLockCap_ != 1 || lockBusy_ || !hooks_.send) return;
  lockBusy_ = true;
  selfLockPending_ = true;
  hooks_.send(std::string(kLockScreen));
  if (hooks_.status) hooks_.status("正在锁定对方屏幕…");
  changed();
}

void RemoteLockControls::unlockScreen() {
  if (!paired() || peerLockCap_ != 1 || lockBusy_ || !hooks_.send) return;
  lockBusy_ = true;
  hooks_.send(std::string(kLockUnlock));
  if (hooks_.status) hooks_.status("正在解锁对方屏幕…");
  changed();
}

void RemoteLockControls::answerUnlockPrompt(bool unlock) {
  promptOpen_ = false;
  if (unlock) unlockScreen();
}

void RemoteLockControls::dismissUnlockPrompt() {
  if (!promptOpen_) return;
  promptOpen_ = false;
  if (hooks_.dismissUnlockPrompt) hooks_.dismissUnlockPrompt();
}

void RemoteLockControls::updateUnlockPrompt() {
  if (!paired() || peerScreenLocked_ != 1 || peerLockCap_ != 1) {
    dismissUnlockPrompt();
    return;
  }
  if (selfLockPending_ || unlockPrompted_ || promptOpen_) return;
  unlockPrompted_ = true;
  promptOpen_ = true;
  if (hooks_.showUnlockPrompt) hooks_.showUnlockPrompt();
}

void RemoteLockControls::handleReply(const std::string& text) {
  if (StartsWith(text, kLockCapPrefix)) {
    peerLockCap_ = AfterPrefix(text, kLockCapPrefix) == "1" ? 1 : 0;
    updateUnlockPrompt();
    changed();
    return;
  }
  if (StartsWith(text, kLockStatePrefix)) {
    peerScreenLocked_ = AfterPrefix(text, kLockStatePrefix) == "1" ? 1 : 0;
    // A state sent before the host saw this controller's lock request (an
    // answer to "lock:get" crossing it) does not end the lock it asked for.
    if (peerScreenLocked_ == 0 && !(selfLockPending_ && lockBusy_)) {
      selfLockPending_ = false;
      unlockPrompted_ = false;
    }
    updateUnlockPrompt();
    changed();
    return;
  }
  // Answers: the request in flight is over.
  if (text == kLockOkScreen || text == kLockOkUnlock || StartsWith(text, kLockErrPrefix)) lockBusy_ = false;
  if (text == kLockOkScreen) {
    if (hooks_.status) hooks_.status("对方屏幕已锁定");
  } else if (text == kLockOkUnlock) {
    if (hooks_.status) hooks_.status("对方屏幕已解锁");
  } else if (StartsWith(text, kLockErrPrefix)) {
    const std::string_view reason = AfterPrefix(text, kLockErrPrefix);
    if (peerScreenLocked_ != 1) selfLockPending_ = false;
    std::string informative;
    if (reason == kLockReasonDisabled) {
      informative = "对方没有开启远程锁屏解锁(要在对方电脑首页的「锁屏解锁」里设置)。";
      peerLockCap_ = 0;
    } else if (reason == kLockReasonNotLocked) {
      informative = "对方屏幕现在没有锁定。";
    } else {
      informative = "操作没有成功:对方设置的解锁密码可能已经不对了(改过开机密码?),请对方重新设置。";
    }
    if (hooks_.status) hooks_.status(informative);
    if (hooks_.alert) {
      hooks_.alert(reason == kLockReasonNotLocked ? "对方屏幕没有锁定" : "远程锁屏解锁没有成功", informative);
    }
    if (reason == kLockReasonDisabled) updateUnlockPrompt();
  }
  changed();
}

}  // namespace kestov
