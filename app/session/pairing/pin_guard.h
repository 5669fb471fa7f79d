// The host's six-digit PIN and the limits on guessing it: five wrong entries
// end a round (a new PIN is made), and from the second round on PIN entry is
// closed for a while that doubles with each round, so guessing cannot go on at
// machine speed. A successful pairing, or an hour without a lost round, starts
// the count again. Pure state; the caller passes the time.
//
// Threads: main thread only.
#pragma once

#include <functional>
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

  // Makes a new PIN and clears the wrong-entry count of the round.
  void renew();
  // Whether PIN entry is closed at `now`, and for how many more seconds.
  bool lockedOut(double now) const { return now < lockedUntil_; }
  double lockRemaining(double now) const;

  // Counts a wrong entry. The fifth of a round makes a new PIN, ends the round
  // and may close PIN entry (see class comment).
  WrongOutcome noteWrong(double now);
  // Access was granted: the count starts again.
  void noteGranted();

  int attempts() const { return attempts_; }

 private:
  std::function<void(const std::string&)> onNewPin_;
  std::string pin_;
  int attempts_ = 0;
  int lostRounds_ = 0;
  double lastRoundLostAt_ = 0;
  double lockedUntil_ = 0;
};

}  // namespace kestov
