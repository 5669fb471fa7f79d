// Live catch-up: a live backlog above 3 s is played faster (1.2, 1.4 or 1.6
// times by its size) until it is back within 2 s. Pure rules over the backlog
// samples; the puller applies the rate to the clocks and the audio.
#pragma once

#include <cstdint>

namespace orvan::internal {

// Not thread-safe: the refresh thread samples it.
class LiveCatchUp {
 public:
  static constexpr int64_t kEnterMs = 3000;
  static constexpr int64_t kExitMs = 2000;
  static constexpr int64_t kSampleIntervalNs = 2'000'000'000;

  enum class Action { kNone, kStart, kChangeRate, kStop };
  struct Decision {
    Action action = Action::kNone;
    double rate = 1.0;       // kStart, kChangeRate
    const char* reason = "";  // kStop
  };

  // The rate band of a backlog.
  static double RateFor(int64_t backlogMs);

  // One sample every kSampleIntervalNs (earlier calls decide nothing).
  // `appChoseRate`: the application set a rate of its own, which catch-up
  // never overrides.
  Decision sample(int64_t backlogMs, bool appChoseRate, int64_t nowNs);
  // Ends catching (pause, session end); true when it was catching.
  bool stop();
  bool catching() const { return catching_; }
  double rate() const { return rate_; }
  int64_t startBacklogMs() const { return startBacklogMs_; }

 private:
  bool catching_ = false;
  double rate_ = 1.0;
  int64_t startBacklogMs_ = 0;
  int64_t lastSampleNs_ = INT64_MIN;
};

}  // namespace orvan::internal
