// AccountTakeover: a control window whose join is refused because the host's
// seat is taken asks the account service to make the host let its current
// controller go (the service allows it for the account's own devices only),
// waits for the host's answer on the account's live channel, and then joins
// again until the seat is free.
//
// idle -> requesting (live channel ready within 5 s, then the request) ->
// awaiting the result (12 s) -> joining (every 1 s, at most 30; every 1.5 s,
// at most 8, when the service gave no request id) -> joined, or failed with
// an alert. Signed out, or without an account service, it does not start:
// the caller waits for the seat as before.
//
// Threads: main thread only; the scheduler's tasks and every `done` run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/pairing/session_scheduler.h"
#include "session/protocol/control_channel.h"

namespace kestov {

// The account service's answer to a takeover request.
struct TakeoverAnswer {
  bool ok = false;
  std::string reqId;      // empty: the service relays no result (join on a timer)
  long status = 0;        // HTTP status; 0 when none came
  std::string code;       // the error key of a failure
  std::string errorText;  // the failure as shown to the person
};

// The account's side, plugged in by the window (each `done` on the main thread).
struct AccountTakeoverSource {
  std::function<bool()> signedIn;
  // done(ready): the live channel delivered its first message within `seconds`.
  std::function<void(double seconds, std::function<void(bool)> done)> whenLiveReady;
  std::function<void(const std::string& device, std::function<void(const TakeoverAnswer&)> done)> request;
  bool usable() const { return signedIn && whenLiveReady && request && signedIn(); }
};

// What the takeover needs of the controller's session.
class IAccountTakeoverTarget {
 public:
  virtual ~IAccountTakeoverTarget() = default;
  virtual bool takeoverShuttingDown() const = 0;
  virtual bool takeoverInChannel() const = 0;
  virtual bool takeoverJoinPending() const = 0;
  // Joins `device`'s channel; whether a join is now pending or in progress.
  virtual bool takeoverJoin(const std::string& device) = 0;
  virtual void showTakeoverStatus(const std::string& text) = 0;
  virtual void showTakeoverAlert(const std::string& title, const std::string& text) = 0;
};

class AccountTakeover {
 public:
  static constexpr double kLiveReadySeconds = 5;
  static constexpr double kResultSeconds = 12;
  static constexpr int kJoinsAfterRelease = 30;
  static constexpr double kJoinEveryAfterRelease = 1;
  static constexpr int kJoinsWithoutResult = 8;
  static constexpr double kJoinEveryWithoutResult = 1.5;

  AccountTakeover(ISessionScheduler& scheduler, IAccountTakeoverTarget& target, SessionLogSink log);
  ~AccountTakeover();
  AccountTakeover(const AccountTakeover&) = delete;
  AccountTakeover& operator=(const AccountTakeover&) = delete;

  void setSource(AccountTakeoverSource source) { source_ = std::move(source); }

  // The join into `channel` was refused, the room being full (once per join;
  // the caller has left the channel). False when no takeover applies (signed
  // out, no service, no channel): the caller handles the full room itself.
  bool onRoomFull(const std::string& channel);
  // The live channel's result of request `reqId`.
  void onResult(const std::string& reqId, bool ready);
  // A join succeeded.
  void onJoined();
  // The host ended the session ("pair:closed", "pair:kicked", "pair:taken"):
  // no more joins.
  void stopWaiting() { waiting_ = false; }
  // The window's session ends: nothing more is attempted.
  void stop();

  bool waiting() const { return waiting_; }
  bool busy() const { return requesting_ || !reqId_.empty() || waiting_; }
  const std::string& reqId() const { return reqId_; }

 private:
  void request(const std::string& channel);
  void onAnswer(const std::string& channel, const TakeoverAnswer& answer);
  void resultTimedOut();
  void startJoining(int attempts, double every);
  void retryJoin();
  void failed(const std::string& text);
  void cancelTimers();
  void log(const std::string& line) const;

  ISessionScheduler& scheduler_;
  IAccountTakeoverTarget& target_;
  SessionLogSink log_;
  AccountTakeoverSource source_;
  // Answers that come back after stop() find a newer generation; after
  // destruction, an expired token.
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_;

  bool requesting_ = false;
  std::string reqId_;
  std::string device_;
  bool waiting_ = false;
  int joinTries_ = 0;
  int maxJoins_ = 0;
  double joinEvery_ = 0;
  uint64_t resultTimer_ = 0;
  uint64_t joinTimer_ = 0;
};

}  // namespace kestov
