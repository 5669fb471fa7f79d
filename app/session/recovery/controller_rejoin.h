// ControllerRejoin: brings a control window back into the host's channel
// when its channel connection fails on its own, so that a session recovers
// by itself while its window is open, within bounds.
//
// - The connection failed (the signaling service could not be reached for
//   longer than the connection's own reconnect window, or a join got no
//   answer): join again after a JitteredBackoff delay (at most 30 s), for at
//   most 5 minutes after the first failure; then the status says so and the
//   connect button starts again. A refusal of the connection itself (a bad token, or the
//   same user joined elsewhere) is not retried.
// - The room is full: the host's one controller seat is taken, either by a
//   controller that is really there, or by one that vanished without leaving
//   (the signaling service keeps such a seat 30 s). Join again every second,
//   40 times at most; then the user learns that another device controls the
//   host.
// A join the user starts begins afresh; a success ends both.
//
// Threads: main thread only; the scheduler's tasks run there.
#pragma once

#include <cstdint>
#include <string>

#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"
#include "session/recovery/jittered_backoff.h"

namespace kestov {

// What the rejoin needs of the controller's session.
class IControllerRejoinTarget {
 public:
  virtual ~IControllerRejoinTarget() = default;
  // An engine exists, nothing shuts down, and the session is neither in the
  // channel nor joining it.
  virtual bool canRejoin() const = 0;
  // Joins the channel of the last join again.
  virtual void rejoin() = 0;
  virtual void showRejoinStatus(const std::string& text) = 0;
  virtual void showRejoinAlert(const std::string& title, const std::string& text) = 0;
};

class ControllerRejoin {
 public:
  static constexpr double kMaxBackoffSeconds = 30;
  static constexpr double kGiveUpAfterSeconds = 300;
  static constexpr int kSeatWaitJoins = 40;
  static constexpr double kSeatWaitEverySeconds = 1;

  // Without `jitter`, it is drawn from the system's random source.
  ControllerRejoin(ISessionScheduler& scheduler, IControllerRejoinTarget& target, SessionLogSink log,
                   JitteredBackoff::Jitter jitter = {});
  ~ControllerRejoin();
  ControllerRejoin(const ControllerRejoin&) = delete;
  ControllerRejoin& operator=(const ControllerRejoin&) = delete;

  // Every join start. One this class did not start is the user's: what was
  // pending is dropped and the counts start over.
  void onJoinStarted();
  // The join succeeded: the session is back.
  void onJoined();
  // The channel connection failed with `reason` (the engine's reason code:
  // a close code of the signaling connection, or an error code).
  void onConnectionFailed(int reason);
  // The join was refused because the room is full (once per join). `channel`
  // names the host in the log.
  void onRoomFull(const std::string& channel);
  // The window's session ends: nothing more is attempted.
  void stop();

  bool pending() const { return timer_ != 0; }
  int attempts() const { return attempts_; }
  bool waitingForSeat() const { return seatWait_; }

 private:
  void armAfter(double seconds);
  void fire();
  void giveUp();
  void log(const std::string& line) const;

  ISessionScheduler& scheduler_;
  IControllerRejoinTarget& target_;
  SessionLogSink log_;
  JitteredBackoff backoff_;

  bool rejoining_ = false;  // inside target_.rejoin()
  uint64_t timer_ = 0;
  int attempts_ = 0;
  bool seatWait_ = false;
  double firstFailureAt_ = -1;
  // What the status line says while a rejoin is pending; empty when none.
  std::string pendingStatus_;
};

}  // namespace kestov
