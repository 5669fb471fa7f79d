// The access password's failure count and its ten-minute lock: the fifth
// wrong password in a row closes the password route (the PIN keeps working).
// Pure state; the caller passes the time.
//
// Threads: main thread only.
#pragma once

namespace kestov {

class PasswordGuard {
 public:
  // Whether the password is locked at `now`; a lock that has run out is
  // cleared, with the count.
  bool locked(double now);
  // Counts a wrong password; true when this one started the lock.
  bool noteWrong(double now);
  void reset();

 private:
  int fails_ = 0;
  double lockedUntil_ = 0;
  bool lockActive_ = false;
};

}  // namespace kestov
