// The RTMP publisher's dynamic bitrate: steps down on the client's
// congestion signals (soft x0.85 for slow writes, hard x0.6 and fewer frames
// for a backlog), at most every 2 s, with a soft ceiling below the rate that
// caused trouble; climbs back after 5 s without a signal, every 3 s, the
// ceiling rising every 20 s. Rates in kbit/s. Pure rules over a clock the
// caller passes; not free-threaded (the pusher holds its lock).
#pragma once

#include <cstdint>
#include <optional>

namespace orvan::internal {

inline constexpr int64_t kDbrStepSpacingMs = 2000;
inline constexpr int64_t kDbrRecoverQuietMs = 5000;
inline constexpr int64_t kDbrRecoverSpacingMs = 3000;
inline constexpr int64_t kDbrCeilingRaiseMs = 20000;

class DynamicBitrate {
 public:
  struct Step {
    int kbps = 0;
    int fps = 0;
    int limitKbps = 0;  // recovery: the soft ceiling it climbed under
  };

  // Starts over (every connect attempt).
  void reset(int configuredKbps, int configuredFps);
  // A new configured rate; a held-down current rate stays held down.
  // Returns the rate the encoder should now run at.
  int setConfigured(int kbps);

  std::optional<Step> onCongestion(bool writeLatency, int64_t nowMs);
  std::optional<Step> maybeRecover(int64_t nowMs);

  int floorKbps() const;
  int configuredKbps() const { return configuredKbps_; }
  int currentKbps() const { return currentKbps_; }
  int currentFps() const { return currentFps_; }
  int ceilingKbps() const { return ceilingKbps_; }

 private:
  int configuredKbps_ = 0;
  int configuredFps_ = 0;
  int currentKbps_ = 0;
  int currentFps_ = 0;
  int ceilingKbps_ = 0;
  // -1: never; a fresh state allows a step at once.
  int64_t lastStepMs_ = -1;
  int64_t lastRecoverMs_ = -1;
  int64_t lastEventMs_ = -1;
  int64_t lastCeilingRaiseMs_ = -1;
};

}  // namespace orvan::internal
