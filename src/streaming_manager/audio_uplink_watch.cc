#include "streaming_manager/audio_uplink_watch.h"

#include <chrono>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";
constexpr int64_t kUplinkStallMs = 3000;
constexpr int64_t kSilenceWarnMs = 6000;
constexpr double kSilenceLevel = 0.000001;
constexpr int kMicrophoneNotFound = 202;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<StreamingError> AudioUplinkWatch::check(const StreamingStats& stats, bool active) {
  const int64_t now = SteadyMs();
  const uint64_t sent = static_cast<uint64_t>(stats.audioBytesSent);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active) {
    lastBytesSent_ = sent;
    lastProgressMs_ = now;
    lastSignalMs_ = now;
    stalled_ = false;
    return std::nullopt;
  }
  if (lastProgressMs_ == 0 || sent > lastBytesSent_) {
    lastBytesSent_ = sent;
    lastProgressMs_ = now;
  }
  if (stats.audioLevel > kSilenceLevel || lastSignalMs_ == 0) lastSignalMs_ = now;
  if (now - lastSignalMs_ > kSilenceWarnMs && now - lastSilenceWarnMs_ > kSilenceWarnMs) {
    lastSilenceWarnMs_ = now;
    RTC_LOG(LS_WARNING) << kTag << ": captured signal all 0s for " << now - lastSignalMs_
                        << "ms (still sending packets — warning, not a fault)";
  }
  const int64_t idle = now - lastProgressMs_;
  if (idle <= kUplinkStallMs && stalled_) {
    stalled_ = false;
    RTC_LOG(LS_WARNING) << kTag << ": audio uplink recovered";
  } else if (idle > kUplinkStallMs && !stalled_) {
    stalled_ = true;
    RTC_LOG(LS_WARNING) << kTag << ": no audio packets going out for " << idle << "ms";
    return StreamingError{4, "no audio packets are going out", kMicrophoneNotFound, 0};
  }
  return std::nullopt;
}

}  // namespace orvan::internal
