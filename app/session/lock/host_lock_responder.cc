#include "session/lock/host_lock_responder.h"

#include <unistd.h>

#include <fstream>

#include "session/lock/lock_messages.h"

namespace kestov {

HostLockResponder::HostLockResponder(IScreenLocker* locker, RemoteUnlock* unlock,
                                     const ILoginPasswordReader& passwords, ISessionScheduler& scheduler,
                                     Hooks hooks)
    : locker_(locker),
      unlock_(unlock),
      passwords_(passwords),
      scheduler_(scheduler),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)) {}

HostLockResponder::~HostLockResponder() {
  *alive_ = false;
  if (watchTask_ != 0) scheduler_.cancel(watchTask_);
}

void HostLockResponder::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

std::string HostLockResponder::peer() const { return hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string(); }

bool HostLockResponder::enabled() const { return locker_ && unlock_ && passwords_.load().has_value(); }

bool HostLockResponder::lockedNow() { return locker_ && locker_->locked(); }

void HostLockResponder::sendState(bool locked) {
  const std::string to = peer();
  if (to.empty() || !hooks_.send) return;
  sentState_ = locked ? 1 : 0;
  hooks_.send(to, LockStateMessage(locked));
}

void HostLockResponder::sendCap() {
  const std::string to = peer();
  if (to.empty() || !hooks_.send) return;
  hooks_.send(to, LockCapMessage(enabled()));
  sendState(lockedNow());
}

void HostLockResponder::onFullAccess() {
  const std::string to = peer();
  if (to.empty()) return;
  sendCap();
  const std::string name = HostNameMessage(ComputerName());
  if (!name.empty() && hooks_.send) hooks_.send(to, name);
  if (watchTask_ == 0) watchState();
}

void HostLockResponder::watchState() {
  watchTask_ = 0;
  if (peer().empty()) {
    // Access ended: the next grant sends the state afresh.
    sentState_ = -1;
    return;
  }
  const int now = lockedNow() ? 1 : 0;
  if (now != sentState_) sendState(now == 1);
  std::weak_ptr<bool> alive = alive_;
  watchTask_ = scheduler_.postDelayed(kStateWatchSeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    watchState();
  });
}

void HostLockResponder::handleMessage(const std::string& from, const std::string& text) {
  const std::string to = peer();
  if (to.empty() || from != to || !hooks_.send) return;
  if (text == kLockGet) {
    sendCap();
    return;
  }
  if (text != kLockScreen && text != kLockUnlock) return;
  if (!enabled()) {
    log("[host] 控制端要求 " + text + ",但本机没开启远程锁屏解锁");
    if (!locker_) log("[host] 本机没有锁屏程序");
    hooks_.send(to, LockErrMessage(kLockReasonDisabled));
    return;
  }
  if (text == kLockScreen) {
    log("[host] 控制端要求锁屏");
    if (!locker_->locked() && !locker_->lock()) log("[host] 锁屏程序 " + locker_->name() + " 没能启动");
    // The state goes first: the controller reads it against its own request.
    // A locker that takes longer is reported by the watch.
    const bool locked = lockedNow();
    if ((locked ? 1 : 0) != sentState_) sendState(locked);
    hooks_.send(to, std::string(kLockOkScreen));
    return;
  }
  log("[host] 控制端要求解锁");
  std::weak_ptr<bool> alive = alive_;
  unlock_->unlock([this, alive, to](bool ok, const std::string& reason) {
    if (alive.expired() || !*alive.lock()) return;
    log("[host] 远程解锁结果: " + (ok ? std::string("已解锁") : reason));
    if (peer() != to || !hooks_.send) return;
    hooks_.send(to, ok ? std::string(kLockOkUnlock) : LockErrMessage(reason));
    const bool locked = lockedNow();
    if ((locked ? 1 : 0) != sentState_) sendState(locked);
  });
}

std::string ComputerName() {
  std::ifstream info("/etc/machine-info");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kestov
