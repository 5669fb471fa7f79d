// How much a member of the channel without standing (on a host anyone but
// the paired controller, on a controller anyone but the joined host) can make
// the session log: a bucket of lines that refills with time. Beyond it the
// lines are only counted, and the count is reported with the next line the
// bucket lets through, so that a flood of messages costs a few log lines
// rather than the log files.
// Threads: the owner's thread (the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestov {

class LogBudget {
 public:
  // Seconds on any steady scale.
  using Clock = std::function<double()>;
  // A clock-less budget reads the steady clock.
  LogBudget(double burstLines, double linesPerSecond, Clock clock = {});

  // Whether one more line may be written now; when it may and lines were
  // held back since the last one, `*heldBack` says how many (else 0).
  bool take(uint64_t* heldBack);

 private:
  double now() const;

  const double burst_;
  const double perSecond_;
  const Clock clock_;
  double tokens_;
  double refilledAt_;
  uint64_t heldBack_ = 0;
};

}  // namespace kestov
