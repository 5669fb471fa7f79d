// The host's six-digit PIN and the limits on guessing it. Five wrong entries
// from one member end its round (a new PIN is made). Each member is paused on
// its own: from its second lost round on, its PIN entries are refused for a
// while that doubles with each round, so one member cannot guess at machine
// speed, nor close PIN entry for everybody else. Over all members together
// guessing stays bounded: past more lost rounds within an hour than one
// member can lose alone, PIN entry pauses for everyone, doubling likewise. A
// successful pairing, or an hour without a lost round, starts a count again.
// Pure state; the caller passes the time and the member (its user id, which
// the signaling server vouches for).
//
// Threads: main thread only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestov {

class PinGuard {
 public:
  enum class WrongOutcome { kBadPin, kTooMany };

  // `onNewPin` runs with every new PIN (to publish it; never to log it).
  explicit PinGuard(std::function<void(const std::string&)> onNewPin);

  bool valid() const { return !pin_.empty(); }
  const std::string& pin() const { return pin_; }
  // Constant-time comparison with the current PIN; false when none exists.
  bool matches(std::string_view entry) const;

  // Makes a new PIN; every member's round starts again.
  void renew();
  // Whether PIN entry is closed for `peer` at `now` (its own pause, or the
  // pause of everyone), and for how many more seconds.
  bool lockedOut(const std::string& peer, double now) const { return lockRemaining(peer, now) > 0; }
  double lockRemaining(const std::string& peer, double now) const;

  // Counts a wrong entry of `peer`. Its fifth of a round makes a new PIN,
  // ends the round and may pause that member, or everyone (see above).
  WrongOutcome noteWrong(const std::string& peer, double now);
  // Access was granted: every count starts again.
  void noteGranted();

  int attempts(const std::string& peer) const;

 private:
  struct Member {
    int attempts = 0;      // wrong entries in this round
    int lostRounds = 0;    // rounds lost, forgotten after an hour without one
    double lastRoundLostAt = 0;
    double lockedUntil = 0;
    double touchedAt = 0;  // for dropping the oldest record when there are many
  };
  Member& member(const std::string& peer, double now);
  void noteRoundLostOverall(double now);

  std::function<void(const std::string&)> onNewPin_;
  std::string pin_;
  std::map<std::string, Member> members_;
  std::deque<double> roundsLost_;  // every member's, within the last hour
  double everyoneLockedUntil_ = 0;
};

}  // namespace kestov
