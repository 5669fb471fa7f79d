// When a GROUP call's publisher tries again after its connection failed, and
// when it stops trying. Pure rules over a clock the caller passes in.
#pragma once

#include <cstdint>
#include <string>

namespace orvan::group {

// A failure opens a window of 20 minutes unless one is open; a connection
// that lasted 30 s closes it (the next failure opens a new one and the
// attempt count starts again). Within a window the delays grow 1 s, 4 s,
// 8 s, 16 s, then 30 s each. HTTP 401 and 415 give up at once: a retry
// cannot mend a refused token or a refused codec.
class PublishReconnectPolicy {
 public:
  static constexpr int64_t kWindowMs = 20 * 60 * 1000;
  static constexpr int64_t kStableConnectionMs = 30'000;
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kBaseDelayMs = 4000;
  static constexpr int64_t kMaxDelayMs = 30'000;

  struct Decision {
    bool giveUp = false;
    // Why it gave up, as the log line says it.
    std::string reason;
    int64_t delayMs = 0;
    // 1 for the first attempt of a window.
    int32_t attempt = 0;
    // Seconds since the window opened.
    int64_t windowSeconds = 0;
  };

  // One failure at `nowMs`; `httpStatus` is the last answer of the WHIP
  // server (0 for none).
  Decision onFailure(int64_t nowMs, int32_t httpStatus);
  void onConnected(int64_t nowMs) { connectedAtMs_ = nowMs; }
  void reset() { *this = PublishReconnectPolicy(); }

  int32_t attempts() const { return attempt_; }

 private:
  int64_t windowStartMs_ = 0;
  int64_t connectedAtMs_ = 0;
  int32_t attempt_ = 0;
};

}  // namespace orvan::group
