// A media clock that runs at a speed from its last setting, can be frozen,
// and carries the serial of the stream segment it was set from.
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace orvan::internal {

inline double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Free-threaded.
class PlaybackClock {
 public:
  static constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

  void set(double pts, int serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    pts_ = pts;
    serial_ = serial;
    lastUpdate_ = SteadySeconds();
  }
  // Media time now; NaN when unknown.
  double get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::isnan(pts_)) return kNoTime;
    if (paused_) return pts_;
    return pts_ + (SteadySeconds() - lastUpdate_) * speed_;
  }
  int serial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
  }
  void setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused == paused_) return;
    const double now = SteadySeconds();
    if (paused && !std::isnan(pts_)) pts_ += (now - lastUpdate_) * speed_;
    lastUpdate_ = now;
    paused_ = paused;
  }
  // Accounts the time so far at the old speed, then runs at `speed`.
  void setSpeed(double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = SteadySeconds();
    if (!paused_ && !std::isnan(pts_)) pts_ += (now - lastUpdate_) * speed_;
    lastUpdate_ = now;
    speed_ = speed;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    pts_ = kNoTime;
    lastUpdate_ = SteadySeconds();
  }

 private:
  mutable std::mutex mutex_;
  double pts_ = kNoTime;
  double lastUpdate_ = 0;
  double speed_ = 1.0;
  bool paused_ = false;
  int serial_ = -1;
};

}  // namespace orvan::internal
