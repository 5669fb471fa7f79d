// The controller's side of the "lock:" family: what it knows of the host
// (capability and screen state, unknown until told), the More-menu entries
// "锁定对方屏幕" / "解锁对方屏幕" with their state, the requests, the replies
// turned into status lines and alerts, and the question "对方电脑已锁屏,要解锁吗?"
// shown once per locked period that this controller did not cause.
// UI-free: the window shows what the hooks ask for.
// Threads: the main thread.
#pragma once

#include <functional>
#include <string>

namespace kestov {

class RemoteLockControls {
 public:
  struct Hooks {
    std::function<bool()> paired;
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    // An alert on the session window.
    std::function<void(const std::string& message, const std::string& informative)> alert;
    // The unlock question: show it (its answer comes to answerUnlockPrompt)
    // or take it away.
    std::function<void()> showUnlockPrompt;
    std::function<void()> dismissUnlockPrompt;
    // The menu's entries may have changed.
    std::function<void()> changed;
  };

  explicit RemoteLockControls(Hooks hooks);

  // "pair:ok": ask the host for its capability and state.
  void onPaired();
  // The channel was left: everything unknown again, the question away.
  void onUnpaired();
  void handleReply(const std::string& text);

  // onToolbarLockScreen / onToolbarUnlockScreen.
  void lockScreen();
  void unlockScreen();
  // The question ended: "解锁" (true) or "暂不"/closed (false).
  void answerUnlockPrompt(bool unlock);

  std::string lockTitle() const;
  std::string unlockTitle() const;
  bool actionsEnabled() const;

  int peerLockCap() const { return peerLockCap_; }
  int peerScreenLocked() const { return peerScreenLocked_; }
  bool busy() const { return lockBusy_; }
  bool promptShown() const { return promptOpen_; }

 private:
  bool paired() const { return hooks_.paired && hooks_.paired(); }
  void updateUnlockPrompt();
  void dismissUnlockPrompt();
  std::string suffix() const;
  void changed();

  Hooks hooks_;
  int peerLockCap_ = -1;
  int peerScreenLocked_ = -1;
  bool lockBusy_ = false;
  bool selfLockPending_ = false;
  bool unlockPrompted_ = false;
  bool promptOpen_ = false;
};

}  // namespace kestov
