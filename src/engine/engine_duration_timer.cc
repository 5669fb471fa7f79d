// The call timer: one thread per engine that counts the seconds of every
// session in a channel and reports them for the default connection, asks the
// peers for statistics and hands the call monitor its passes.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr int64_t kSecondMs = 1000;
// The timer wakes at least this often.
constexpr int32_t kMaxWakeIntervalMs = 1000;
// Peer statistics are asked for at most this often.
constexpr int64_t kStatsRefreshMs = 250;

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t InteractiveEngineImpl::nowMs() const {
  const int64_t elapsed = SteadyMillis() - clockOriginMs_;
  return clockOriginMs_ + static_cast<int64_t>(static_cast<double>(elapsed) * services_.timeSpeed);
}

void InteractiveEngineImpl::startDurationTimer() {
  std::lock_guard<std::mutex> control(durationControlLock_);
  if (durationRunning_.load()) return;
  if (durationThread_.joinable()) durationThread_.join();
  durationRunning_.store(true);
  try {
    durationThread_ = std::thread([this] { durationTimerLoop(); });
  } catch (const std::system_error& e) {
    // Leave the flag clear so that the next join tries again.
    durationRunning_.store(false);
    RTC_LOG(LS_ERROR) << "Call timer thread could not be started: " << e.what();
  }
}

void InteractiveEngineImpl::stopDurationTimer() {
  std::lock_guard<std::mutex> control(durationControlLock_);
  {
    std::lock_guard<std::mutex> state(durationStateLock_);
    durationRunning_.store(false);
  }
  durationWake_.notify_one();
  if (durationThread_.joinable()) durationThread_.join();
}

bool InteractiveEngineImpl::durationTimerRunning() const { return durationRunning_.load(); }

void InteractiveEngineImpl::durationTimerLoop() {
  int64_t secondMark = 0;
  int64_t lastStatsRefresh = 0;
  while (durationRunning_.load()) {
    const int32_t interval = volumeIndicationIntervalMs_.load();
    const int32_t waitMs = interval <= 0 ? kMaxWakeIntervalMs : std::min(interval, kMaxWakeIntervalMs);
    const auto realWait = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(waitMs) * 1000.0 / services_.timeSpeed));
    {
      std::unique_lock<std::mutex> state(durationStateLock_);
      durationWake_.wait_until(state, std::chrono::steady_clock::now() + realWait,
                               [this] { return !durationRunning_.load(); });
      if (!durationRunning_.load()) break;
    }
    const int64_t now = nowMs();
    if (secondMark == 0) secondMark = now;
    if (now - secondMark >= kSecondMs) {
      countCallSecond();
      // At most one second per wake-up; the mark keeps its phase.
      secondMark = now - ((now - secondMark) % kSecondMs);
    }
    if (now - lastStatsRefresh >= kStatsRefreshMs) {
      // The reports arrive on the signaling thread; the monitor reads the
      // snapshots they leave.
      statistics_->requestPeerStats();
      statistics_->sampleGroupStats();
      lastStatsRefresh = now;
    }
    postMonitorTick(now);
  }
}

void InteractiveEngineImpl::postMonitorTick(int64_t nowMs) {
  if (monitorTickPending_.exchange(true)) return;
  const int32_t volumeInterval = volumeIndicationIntervalMs_.load();
  postControl([this, nowMs, volumeInterval] {
    monitorTickPending_.store(false);
    monitor_->tick(nowMs, volumeInterval);
  });
}

void InteractiveEngineImpl::countCallSecond() {
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    if (session->inChannel()) session->countSecondInChannel();
  }
  const SessionPtr session = sessions().defaultSession();
  if (!session || !hasEventHandler(session)) return;
  const int64_t seconds = session->secondsInChannel();
  postEvent(session, [seconds](IEngineEventHandler* handler) { handler->onDuration(seconds); });
}

}  // namespace orvan
