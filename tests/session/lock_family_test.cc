// The lock: and host: families' rules: the texts and the peer's computer
// name, the host's answers over a recording locker, the unlock sequence over
// a recording injector, and the controller's menu, replies and question.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/lock/host_lock_responder.h"
#include "session/lock/lock_messages.h"
#include "session/lock/remote_lock_controls.h"
#include "session/lock/remote_unlock.h"

namespace kestov {
namespace {

constexpr const char* kPeer = "ctlabcdef012345WXYZ";

TEST(LockMessagesTest, HostNamesFromAPeerAreDecodedOnlyWhenClean) {
  struct Case {
    std::string base64;
    std::optional<std::string> name;
  } cases[] = {
      {HostNameMessage("王的电脑").substr(10), "王的电脑"},
      {HostNameMessage("  Anna's PC \n").substr(10), "Anna's PC"},
      {"bm90IGJhc2U2NA", std::nullopt},          // padding missing
      {"!!!!", std::nullopt},                    // not base64
      {"wA==", std::nullopt},                    // broken UTF-8
      {"YQdi", std::nullopt},                    // a control character (BEL)
      {"ICAg", std::nullopt},                    // only white space
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHostName(c.base64), c.name) << c.base64;
  EXPECT_EQ(HostNameMessage(""), "");
  EXPECT_EQ(HostNameMessage("mac"), "host:name=bWFj");
  EXPECT_FALSE(DecodeHostName(HostNameMessage(std::string(kMaxHostNameBytes + 1, 'a')).substr(10)));
}

class MemoryPasswords : public ILoginPasswordReader {
 public:
  std::optional<std::string> load() const override {
    if (password.empty()) return std::nullopt;
    return password;
  }
  std::string password;
};

// A locker in memory; `unlockWith` is what typing must give to unlock.
class RecordingLocker : public IScreenLocker {
 public:
  std::string name() const override { return "test"; }
  bool locked() override { return isLocked; }
  bool lock() override {
    ++locks;
    isLocked = true;
    return true;
  }
  bool lockerHoldsKeyboard(std::string* doubt) override {
    const bool holds = isLocked && grabbed && (holdsForChecks < 0 || checks < holdsForChecks);
    ++checks;
    if (!holds && doubt) *doubt = "test";
    return holds;
  }
  bool isLocked = false;
  bool grabbed = true;
  // How many checks find the keyboard held (-1: all).
  int holdsForChecks = -1;
  int checks = 0;
  int locks = 0;
};

// Records what is typed; Return hands the text to the locker.
class RecordingInjector : public IInputInjector {
 public:
  explicit RecordingInjector(RecordingLocker& locker, std::string unlockWith)
      : locker_(locker), unlockWith_(std::move(unlockWith)) {}
  RectF screenBounds() override { return {0, 0, 100, 100}; }
  std::optional<PointF> pointerPosition() override { return PointF{10, 10}; }
  bool moveTo(PointF p) override {
    events->push_back("move " + std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
    return true;
  }
  bool button(int, bool) override { return true; }
  bool key(uint32_t keysym, bool pressed) override {
    events->push_back((pressed ? "down " : "up ") + std::to_string(keysym));
    if (keysym == 0xff0d && !pressed && typed_ == unlockWith_) locker_.isLocked = false;
    return true;
  }
  bool typeText(const std::string& utf8) override {
    events->push_back("type " + utf8);
    typed_ += utf8;
    return true;
  }
  bool capsLockOn() override { return false; }
  bool setCapsLock(bool) override { return true; }
  std::vector<std::string> own;
  std::vector<std::string>* events = &own;

 private:
  RecordingLocker& locker_;
  std::string unlockWith_;
  std::string typed_;
};

struct UnlockRig {
  explicit UnlockRig(std::string stored, std::string real = "pässwort") : real_(std::move(real)) {
    passwords.password = std::move(stored);
    RemoteUnlock::Hooks hooks;
    hooks.openInjector = [this]() -> std::unique_ptr<IInputInjector> {
      auto injector = std::make_unique<RecordingInjector>(locker, real_);
      injector->events = &events;
      return injector;
    };
    // The test's main thread collects the results.
    hooks.postToMain = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex);
      posted.push_back(std::move(task));
      cv.notify_all();
    };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    RemoteUnlock::Timing fast{0, 0, 0, 0};
    unlock = std::make_unique<RemoteUnlock>(locker, passwords, std::move(hooks), fast);
  }
  // Waits for the next result and runs it here.
  void runNextResult() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return !posted.empty(); }));
    auto task = std::move(posted.front());
    posted.erase(posted.begin());
    lock.unlock();
    task();
  }

  std::string real_;
  MemoryPasswords passwords;
  RecordingLocker locker;
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  std::unique_ptr<RemoteUnlock> unlock;
};

TEST(RemoteUnlockTest, TypesTheStoredPasswordIntoTheLockerOnlyWhenItHoldsTheKeyboard) {
  struct Case {
    const char* what;
    std::string stored;
    bool locked;
    bool grabbed;
    bool ok;
    std::string reason;
    bool typed;
  } cases[] = {
      {"right password", "pässwort", true, true, true, "", true},
      {"wrong password", "passwort", true, true, false, "failed", true},
      {"nothing stored", "", true, true, false, "disabled", false},
      {"not locked", "pässwort", false, true, false, "not-locked", false},
      {"keyboard not grabbed", "pässwort", true, false, false, "failed", false},
  };
  for (const Case& c : cases) {
    UnlockRig rig(c.stored);
    rig.locker.isLocked = c.locked;
    rig.locker.grabbed = c.grabbed;
    bool ok = !c.ok;
    std::string reason = "none";
    rig.unlock->unlock([&](bool result, const std::string& why) {
      ok = result;
      reason = why;
    });
    rig.runNextResult();
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    bool typedSomething = false;
    for (const auto& e : rig.events) typedSomething = typedSomething || e.rfind("type ", 0) == 0;
    EXPECT_EQ(typedSomething, c.typed) << c.what;
    for (const auto& line : rig.logs) EXPECT_EQ(line.find(c.stored.empty() ? "\x01" : c.stored), std::string::npos);
  }
}

TEST(RemoteUnlockTest, WakesTheScreenThenTypesCharacterByCharacterAndReturn) {
  UnlockRig rig("pä1");
  rig.locker.isLocked = true;
  rig.unlock->unlock([](bool, const std::string&) {});
  rig.runNextResult();
  const std::vector<std::string> expected = {"move 11,11",    "down 65505", "up 65505", "type p",
                                             "type \xc3\xa4", "type 1",     "down 65293", "up 65293"};
  EXPECT_EQ(rig.events, expected);
}

TEST(RemoteUnlockTest, TheKeyboardIsCheckedBeforeEveryKeyAndTheFirstDoubtStopsTheTyping) {
  struct Case {
    const char* what;
    int holdsForChecks;
    std::vector<std::string> typed;
    bool returnPressed;
  } cases[] = {
      {"lost before the first character", 0, {}, false},
      {"lost after two characters", 2, {"type p", "type \xc3\xa4"}, false},
      {"lost before Return", 3, {"type p", "type \xc3\xa4", "type 1"}, false},
      {"held throughout", -1, {"type p", "type \xc3\xa4", "type 1"}, true},
  };
  for (const Case& c : cases) {
    UnlockRig rig("pä1", "pä1");
    rig.locker.isLocked = true;
    rig.locker.holdsForChecks = c.holdsForChecks;
    std::string reason = "none";
    rig.unlock->unlock([&](bool, const std::string& why) { reason = why; });
    rig.runNextResult();
    std::vector<std::string> typed;
    bool returnPressed = false;
    for (const auto& e : rig.events) {
      if (e.rfind("type ", 0) == 0) typed.push_back(e);
      returnPressed = returnPressed || e == "down 65293";
    }
    EXPECT_EQ(typed, c.typed) << c.what;
    EXPECT_EQ(returnPressed, c.returnPressed) << c.what;
    EXPECT_EQ(reason, c.returnPressed ? "" : "failed") << c.what;
  }
}

struct HostRig {
  HostRig() {
    RemoteUnlock::Hooks unlockHooks;
    unlockHooks.openInjector = [this]() -> std::unique_ptr<IInputInjector> {
      return std::make_unique<RecordingInjector>(locker, "secret");
    };
    unlockHooks.postToMain = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex);
      posted.push_back(std::move(task));
      cv.notify_all();
    };
    unlock = std::make_unique<RemoteUnlock>(locker, passwords, std::move(unlockHooks), RemoteUnlock::Timing{0, 0, 0, 0});
    HostLockResponder::Hooks hooks;
    hooks.fullAccessPeer = [this] { return peer; };
    hooks.send = [this](const std::string& to, const std::string& text) { sent.push_back(to + " " + text); };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    responder = std::make_unique<HostLockResponder>(withLocker ? &locker : nullptr, unlock.get(), passwords, scheduler,
                                                    std::move(hooks));
  }
  void runNextResult() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return !posted.empty(); }));
    auto task = std::move(posted.front());
    posted.erase(posted.begin());
    lock.unlock();
    task();
  }
  std::vector<std::string> take() {
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  bool withLocker = true;
  std::string peer = kPeer;
  testing::FakeScheduler scheduler;
  MemoryPasswords passwords;
  RecordingLocker locker;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  std::unique_ptr<RemoteUnlock> unlock;
  std::unique_ptr<HostLockResponder> responder;
  std::vector<std::string> sent;
  std::vector<std::string> logs;
};

TEST(HostLockResponderTest, AnswersTheFullAccessControllerAndPushesStateChanges) {
  HostRig rig;
  rig.passwords.password = "secret";
  rig.responder->onFullAccess();
  auto sent = rig.take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::string(kPeer) + " lock:cap=1");
  EXPECT_EQ(sent[1], std::string(kPeer) + " lock:state=0");
  EXPECT_EQ(sent[2].rfind(std::string(kPeer) + " host:name=", 0), 0u);

  // Others are not answered.
  rig.responder->handleMessage("ctlsomeoneelse0000", "lock:screen");
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.locker.locks, 0);

  // The new state before the answer.
  rig.responder->handleMessage(kPeer, "lock:screen");
  EXPECT_EQ(rig.take(), (std::vector<std::string>{std::string(kPeer) + " lock:state=1", std::string(kPeer) + " lock:ok=screen"}));
  EXPECT_EQ(rig.locker.locks, 1);
  // Already locked: answered the same, not locked again.
  rig.responder->handleMessage(kPeer, "lock:screen");
  EXPECT_EQ(rig.locker.locks, 1);
  EXPECT_EQ(rig.take(), std::vector<std::string>{std::string(kPeer) + " lock:ok=screen"});
  // The watch reports a lock made at the host.
  rig.locker.isLocked = false;
  rig.scheduler.advance(HostLockResponder::kStateWatchSeconds);
  EXPECT_EQ(rig.take(), std::vector<std::string>{std::string(kPeer) + " lock:state=0"});
  rig.locker.isLocked = true;
  rig.scheduler.advance(HostLockResponder::kStateWatchSeconds);
  EXPECT_EQ(rig.take(), std::vector<std::string>{std::string(kPeer) + " lock:state=1"});
  rig.scheduler.advance(HostLockResponder::kStateWatchSeconds * 3);
  EXPECT_TRUE(rig.take().empty());

  rig.responder->handleMessage(kPeer, "lock:unlock");
  rig.runNextResult();
  EXPECT_EQ(rig.take(), (std::vector<std::string>{std::string(kPeer) + " lock:ok=unlock", std::string(kPeer) + " lock:state=0"}));

  // Unlocking an unlocked screen.
  rig.responder->handleMessage(kPeer, "lock:unlock");
  rig.runNextResult();
  EXPECT_EQ(rig.take(), std::vector<std::string>{std::string(kPeer) + " lock:err=not-locked"});
}

TEST(HostLockResponderTest, WithoutAPasswordOrALockerTheFeatureIsOff) {
  for (bool withLocker : {true, false}) {
    HostRig rig;
    if (!withLocker) {
      rig.withLocker = false;
      rig.responder.reset();
      HostLockResponder::Hooks hooks;
      hooks.fullAccessPeer = [&rig] { return rig.peer; };
      hooks.send = [&rig](const std::string& to, const std::string& text) { rig.sent.push_back(to + " " + text); };
      rig.responder = std::make_unique<HostLockResponder>(nullptr, rig.unlock.get(), rig.passwords, rig.scheduler,
                                                          std::move(hooks));
      rig.passwords.password = "secret";
    }
    rig.responder->handleMessage(kPeer, "lock:get");
    EXPECT_EQ(rig.take(), (std::vector<std::string>{std::string(kPeer) + " lock:cap=0", std::string(kPeer) + " lock:state=0"}));
    for (const char* request : {"lock:screen", "lock:unlock"}) {
      rig.responder->handleMessage(kPeer, request);
      EXPECT_EQ(rig.take(), std::vector<std::string>{std::string(kPeer) + " lock:err=disabled"}) << request;
    }
    EXPECT_EQ(rig.locker.locks, 0);
  }
}

struct ControllerRig {
  ControllerRig() {
    RemoteLockControls::Hooks hooks;
    hooks.paired = [this] { return paired; };
    hooks.send = [this](const std::string& text) { sent.push_back(text); };
    hooks.status = [this](const std::string& text) { statuses.push_back(text); };
    hooks.alert = [this](const std::string& message, const std::string&) { alerts.push_back(message); };
    hooks.showUnlockPrompt = [this] { ++prompts; };
    hooks.dismissUnlockPrompt = [this] { ++dismissed; };
    controls = std::make_unique<RemoteLockControls>(std::move(hooks));
  }
  bool paired = true;
  std::vector<std::string> sent, statuses, alerts;
  int prompts = 0;
  int dismissed = 0;
  std::unique_ptr<RemoteLockControls> controls;
};

TEST(RemoteLockControlsTest, MenuTitlesAndStateFollowTheHostsCapability) {
  ControllerRig rig;
  struct Step {
    const char* reply;
    const char* lockTitle;
    bool enabled;
  } steps[] = {
      {nullptr, "锁定对方屏幕(对方版本不支持)", false},
      {"lock:cap=0", "锁定对方屏幕(对方未开启)", false},
      {"lock:cap=1", "锁定对方屏幕", true},
      {"lock:cap=yes", "锁定对方屏幕(对方未开启)", false},
      {"lock:cap=1", "锁定对方屏幕", true},
      {"lock:err=disabled", "锁定对方屏幕(对方未开启)", false},
  };
  for (const Step& step : steps) {
    if (step.reply) rig.controls->handleReply(step.reply);
    EXPECT_EQ(rig.controls->lockTitle(), step.lockTitle) << (step.reply ? step.reply : "start");
    EXPECT_EQ(rig.controls->actionsEnabled(), step.enabled) << (step.reply ? step.reply : "start");
  }
  rig.controls->handleReply("lock:cap=1");
  rig.paired = false;
  EXPECT_FALSE(rig.controls->actionsEnabled());
  rig.controls->lockScreen();
  EXPECT_TRUE(rig.sent.empty());
}

TEST(RemoteLockControlsTest, OwnLockNeverPromptsAHostSideLockPromptsOncePerLockedPeriod) {
  ControllerRig rig;
  rig.controls->handleReply("lock:cap=1");
  rig.controls->lockScreen();
  EXPECT_EQ(rig.sent, std::vector<std::string>{"lock:screen"});
  EXPECT_TRUE(rig.controls->busy());
  // A state the host sent before it saw the request (crossing it) does not
  // end this controller's own lock.
  rig.controls->handleReply("lock:state=0");
  EXPECT_FALSE(rig.controls->actionsEnabled());
  rig.controls->lockScreen();
  EXPECT_EQ(rig.sent.size(), 1u);
  rig.controls->handleReply("lock:ok=screen");
  EXPECT_FALSE(rig.controls->busy());
  EXPECT_EQ(rig.statuses.back(), "对方屏幕已锁定");
  rig.controls->handleReply("lock:state=1");
  EXPECT_EQ(rig.prompts, 0);

  rig.controls->handleReply("lock:state=0");
  rig.controls->handleReply("lock:state=1");
  EXPECT_EQ(rig.prompts, 1);
  rig.controls->answerUnlockPrompt(false);  // 暂不
  rig.controls->handleReply("lock:state=1");
  rig.controls->handleReply("lock:cap=1");
  EXPECT_EQ(rig.prompts, 1);

  // The next locked period asks again; 解锁 sends the request.
  rig.controls->handleReply("lock:state=0");
  rig.controls->handleReply("lock:state=1");
  EXPECT_EQ(rig.prompts, 2);
  rig.controls->answerUnlockPrompt(true);
  EXPECT_EQ(rig.sent.back(), "lock:unlock");
  rig.controls->handleReply("lock:err=failed");
  EXPECT_EQ(rig.alerts.back(), "远程锁屏解锁没有成功");
  EXPECT_EQ(rig.statuses.back(), "操作没有成功:对方设置的解锁密码可能已经不对了(改过开机密码?),请对方重新设置。");

  // An open question goes away with the pairing.
  rig.controls->handleReply("lock:state=0");
  rig.controls->handleReply("lock:state=1");
  EXPECT_EQ(rig.prompts, 3);
  rig.controls->onUnpaired();
  EXPECT_EQ(rig.dismissed, 1);
  EXPECT_EQ(rig.controls->peerLockCap(), -1);
  EXPECT_EQ(rig.controls->peerScreenLocked(), -1);
}

TEST(RemoteLockControlsTest, ErrorRepliesGiveTheirTexts) {
  struct Case {
    const char* reply;
    const char* alert;
    const char* status;
  } cases[] = {
      {"lock:err=not-locked", "对方屏幕没有锁定", "对方屏幕现在没有锁定。"},
      {"lock:err=disabled", "远程锁屏解锁没有成功", "对方没有开启远程锁屏解锁(要在对方电脑首页的「锁屏解锁」里设置)。"},
      {"lock:err=whatever", "远程锁屏解锁没有成功",
       "操作没有成功:对方设置的解锁密码可能已经不对了(改过开机密码?),请对方重新设置。"},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    rig.controls->handleReply("lock:cap=1");
    rig.controls->unlockScreen();
    rig.controls->handleReply(c.reply);
    EXPECT_FALSE(rig.controls->busy()) << c.reply;
    ASSERT_EQ(rig.alerts.size(), 1u) << c.reply;
    EXPECT_EQ(rig.alerts[0], c.alert);
    EXPECT_EQ(rig.statuses.back(), c.status);
  }
}

}  // namespace
}  // namespace kestov
