// JitteredBackoff: the delay before the next attempt of a retry that must not
// hammer a server nor fall into step with others: it doubles and gains 1-5
// whole seconds of jitter at each step (1-5 s, 3-15 s, 7-35 s ...), up to a
// cap.
//
// Threads: one thread at a time.
#pragma once

#include <functional>
#include <string>

namespace kestov {

class JitteredBackoff {
 public:
  // Whole seconds of jitter, 1 to 5 inclusive (values outside are clamped).
  using Jitter = std::function<int()>;

  static constexpr int kMinJitterSeconds = 1;
  static constexpr int kMaxJitterSeconds = 5;

  // Without `jitter`, it is drawn from the system's random source.
  JitteredBackoff(double capSeconds, Jitter jitter);

  // One step further: the new delay.
  double next();
  // The current delay; 0 at the start and after reset.
  double seconds() const { return seconds_; }
  void reset() { seconds_ = 0; }

 private:
  int drawJitter();

  const double capSeconds_;
  Jitter jitter_;
  double seconds_ = 0;
};

// Seconds as the session's log lines print them ("%.0f").
std::string WholeSeconds(double seconds);

}  // namespace kestov
