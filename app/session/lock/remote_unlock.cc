#include "session/lock/remote_unlock.h"

#include <chrono>

#include <openssl/crypto.h>

#include "session/lock/lock_messages.h"

namespace kestov {
namespace {

constexpr uint32_t kKeysymShiftL = 0xffe1;
constexpr uint32_t kKeysymReturn = 0xff0d;

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The UTF-8 sequences of `text`, one character each (a broken byte is a
// character of its own: the injector refuses it, the locker sees no key).
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    if (i + n > text.size()) n = text.size() - i;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

RemoteUnlock::RemoteUnlock(IScreenLocker& locker, const ILoginPasswordReader& passwords, Hooks hooks, Timing timing)
    : locker_(locker),
      passwords_(passwords),
      hooks_(std::move(hooks)),
      timing_(timing),
      alive_(std::make_shared<bool>(true)),
      worker_([this] { run(); }) {}

RemoteUnlock::~RemoteUnlock() {
  *alive_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) OPENSSL_cleanse(job.first.data(), job.first.size());
    jobs_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void RemoteUnlock::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void RemoteUnlock::finish(Done done, bool ok, const std::string& reason) {
  std::weak_ptr<bool> alive = alive_;
  auto task = [alive, done = std::move(done), ok, reason] {
    if (alive.expired() || !*alive.lock() || !done) return;
    done(ok, reason);
  };
  if (hooks_.postToMain) {
    hooks_.postToMain(std::move(task));
  } else {
    task();
  }
}

void RemoteUnlock::unlock(Done done) {
  std::optional<std::string> password = passwords_.load();
  if (!password) {
    finish(std::move(done), false, std::string(kLockReasonDisabled));
    return;
  }
  if (!locker_.locked()) {
    OPENSSL_cleanse(password->data(), password->size());
    finish(std::move(done), false, std::string(kLockReasonNotLocked));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace_back(std::move(*password), std::move(done));
  }
  OPENSSL_cleanse(password->data(), password->size());
  wake_.notify_one();
}

void RemoteUnlock::run() {
  for (;;) {
    std::pair<std::string, Done> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const std::string reason = typePassword(job.first);
    OPENSSL_cleanse(job.first.data(), job.first.size());
    finish(std::move(job.second), reason.empty(), reason);
  }
}

std::string RemoteUnlock::typePassword(const std::string& password) {
  const std::string failed(kLockReasonFailed);
  // The screen may have been unlocked while this waited its turn.
  if (!locker_.locked()) return std::string(kLockReasonNotLocked);
  std::unique_ptr<IInputInjector> injector = hooks_.openInjector ? hooks_.openInjector() : nullptr;
  if (!injector) {
    log("[host] 远程解锁: 打不开显示,没法输入");
    return failed;
  }
  // Wake the screen and the locker's prompt.
  if (std::optional<PointF> at = injector->pointerPosition()) injector->moveTo({at->x + 1, at->y + 1});
  injector->key(kKeysymShiftL, true);
  injector->key(kKeysymShiftL, false);
  Sleep(timing_.promptWaitSeconds);
  if (!locker_.locked()) return std::string(kLockReasonNotLocked);
  // Keys go to whoever holds the keyboard at the moment each one is typed:
  // the proof is made again before every one of them, and the first doubt
  // ends the unlock (what was typed stays in the proven locker's field).
  std::string doubt;
  auto lockerStillHoldsKeyboard = [&] {
    doubt.clear();
    if (locker_.locked() && locker_.lockerHoldsKeyboard(&doubt)) return true;
    if (doubt.empty()) doubt = "the screen is no longer locked";
    log("[host] 远程解锁: 键盘不在锁屏程序(" + locker_.name() + ")手里,不再输入密码: " + doubt);
    return false;
  };
  bool typed = true;
  bool stopped = false;
  for (std::string& character : Characters(password)) {
    if (!stopped && !lockerStillHoldsKeyboard()) stopped = true;
    if (!stopped) typed = injector->typeText(character) && typed;
    OPENSSL_cleanse(character.data(), character.size());
    if (!stopped) Sleep(timing_.perKeySeconds);
  }
  if (stopped) return failed;
  if (!typed) log("[host] 远程解锁: 有字符打不出来");
  Sleep(timing_.beforeReturnSeconds);
  if (!lockerStillHoldsKeyboard()) return failed;
  injector->key(kKeysymReturn, true);
  injector->key(kKeysymReturn, false);
  Sleep(timing_.settleSeconds);
  return locker_.locked() ? failed : std::string();
}

}  // namespace kestov
