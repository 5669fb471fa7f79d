// HostAutoRejoin: keeps the headless host in its own device channel whenever
// the network allows, without anybody pressing a button.
//
// A watchdog looks every 15 s and catches a host that is out of its channel
// although no callback said so (a pending join that never completes counts as
// out after 15 s). After a drop (failed connection, engine error, leave
// callback, or every join attempt) a one-shot check is armed; when it finds
// the host out of its channel it leaves and joins again, and the next check
// comes after a JitteredBackoff delay (at most 300 s). Whatever the delay
// says, no two joins start less than 15 s apart. A join success resets the
// delay. While the host's login session is not the active one, nothing is
// armed; when it comes back a check runs at once.
//
// Threads: main thread only; the scheduler's tasks run there.
#pragma once

#include <cstdint>

#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"
#include "session/recovery/jittered_backoff.h"

namespace kestov {

// What the rejoin needs of the host's session.
class IHostRejoinTarget {
 public:
  virtual ~IHostRejoinTarget() = default;
  virtual bool shuttingDown() const = 0;
  // The session's own flag: a join succeeded and no leave was seen since.
  virtual bool inChannel() const = 0;
  // An engine exists and is valid.
  virtual bool engineReady() const = 0;
  // The engine's own answer whether the host is in its channel (the session's
  // flag when there is no connection to ask).
  virtual bool reallyInChannel() const = 0;
  virtual bool joinPending() const = 0;
  // Scheduler time at which the last join attempt started; 0 before any.
  virtual double lastJoinStartedAt() const = 0;
  // Leaves the channel and joins it again (the join arms the next check).
  virtual void rejoin() = 0;
};

class HostAutoRejoin {
 public:
  static constexpr double kWatchdogSeconds = 15;
  static constexpr double kMinJoinGapSeconds = 15;
  static constexpr double kJoinGapSlackSeconds = 0.5;
  static constexpr double kMaxBackoffSeconds = 300;

  // Without `jitter`, it is drawn from the system's random source.
  HostAutoRejoin(ISessionScheduler& scheduler, IHostRejoinTarget& target, SessionLogSink log,
                 JitteredBackoff::Jitter jitter = {});
  ~HostAutoRejoin();
  HostAutoRejoin(const HostAutoRejoin&) = delete;
  HostAutoRejoin& operator=(const HostAutoRejoin&) = delete;

  // Turns the automatic rejoin on and starts the watchdog.
  void enable();
  // Off for good (teardown, or a configuration that makes every join fail).
  void disable();
  bool enabled() const { return enabled_; }

  // Arms a check after the current back-off delay; nothing when off,
  // suspended, in the channel, or a check is already armed.
  void schedule();
  void scheduleAfter(double seconds);
  void cancel();
  // The host joined its channel: the back-off starts over.
  void succeeded();

  // The login session was switched away / came back.
  void sessionResignedActive();
  void sessionBecameActive();
  // The login session's state as its watch reports it: a change calls one of
  // the two above; the state it already has does nothing.
  void loginSessionActiveChanged(bool active);
  bool sessionActive() const { return !suspended_; }

  bool checkArmed() const { return check_ != 0; }
  int attempt() const { return attempt_; }
  double backoffSeconds() const { return backoff_.seconds(); }

 private:
  void armWatchdog();
  void watchdogTick();
  void fired();
  void log(const std::string& line) const;

  ISessionScheduler& scheduler_;
  IHostRejoinTarget& target_;
  SessionLogSink log_;
  JitteredBackoff backoff_;

  bool enabled_ = false;
  bool suspended_ = false;
  uint64_t watchdog_ = 0;
  uint64_t check_ = 0;
  int attempt_ = 0;
};

}  // namespace kestov
