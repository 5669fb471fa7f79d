#include "session/pairing/password_guard.h"

namespace kestov {
namespace {

constexpr int kWrongPasswordsBeforeLock = 5;
constexpr double kPasswordLockSeconds = 600;

}  // namespace

bool PasswordGuard::locked(double now) {
  if (lockActive_ && now >= lockedUntil_) reset();
  return lockActive_;
}

bool PasswordGuard::noteWrong(double now) {
  if (locked(now)) return false;
  if (++fails_ < kWrongPasswordsBeforeLock) return false;
  lockActive_ = true;
  lockedUntil_ = now + kPasswordLockSeconds;
  return true;
}

void PasswordGuard::reset() {
  fails_ = 0;
  lockedUntil_ = 0;
  lockActive_ = false;
}

}  // namespace kestov
