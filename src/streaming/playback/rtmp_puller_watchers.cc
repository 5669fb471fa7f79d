// RtmpPuller: the watchers the refresh thread samples: the buffering report,
// the stall report, the dead-connection window and live catch-up.
#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <string>

#include "internal/webrtc_compat.h"
#include "streaming/playback/rtmp_puller_helpers.h"

namespace orvan::internal {
namespace {

// The dead-connection window: fewer bytes than this in that long while buffering.
constexpr int64_t kStallWindowBytes = 16384;
constexpr int64_t kStallWindowNs = 10'000'000'000;

}  // namespace

void RtmpPuller::closeBufferingIfOpen(const char* reason) {
  if (!bufferingOpen_.exchange(false)) return;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": closing open buffering state (" << reason << ")";
  notify([](IPullerListener& l) { l.onBufferingStateChanged(false); });
}

void RtmpPuller::closeStallIfOpen(const char* reason) {
  if (!stallOpen_.exchange(false)) return;
  // The counters belong to the refresh thread: it starts them over itself.
  stallCountsStale_ = true;
  dispatchPlaybackStallStateChanged(false, std::string("session ended: ") + reason);
}

void RtmpPuller::armStallWindow() {
  if (eofReached_ || stallArmed_) return;
  stallWindowStartNs_ = PullerNowNs();
  stallWindowStartBytes_ = bytesReceived_;
  stallArmed_ = true;
}

// A connection of our own reader that delivers almost nothing for 10 s while
// the picture waits is dead: reconnect and resume where playback stands.
void RtmpPuller::checkStallWindow() {
  if (!stallArmed_) return;
  if (paused_ || state_ != PullStreamingState::PLAYING || eofReached_ || isRtmp_ || reconnectCount() < 1 ||
      !customIoOpen_) {
    stallArmed_ = false;
    return;
  }
  const int64_t received = bytesReceived_ - stallWindowStartBytes_;
  const int64_t now = PullerNowNs();
  if (received >= kStallWindowBytes) {
    stallWindowStartNs_ = now;
    stallWindowStartBytes_ = bytesReceived_;
    return;
  }
  if (now - stallWindowStartNs_ < kStallWindowNs) return;
  RTC_LOG(LS_ERROR) << "RtmpPuller" << ": stalled " << kStallWindowNs / 1'000'000'000 << "s with only +"
                    << received / 1024 << "KB arriving — connection looks dead, reconnecting";
  stallArmed_ = false;
  const int64_t pos = positionMs();
  resumeAtMs_ = pos > 0 ? pos : -1;
  reconnectWanted_ = true;
  stallAbort_ = true;
}

void RtmpPuller::sampleStallState() {
  if (videoStreamIndex_ < 0) return;
  if (paused_ || stallCountsStale_.exchange(false)) {
    lastStallFrames_ = -1;
    stallIdle_ = stallActive_ = 0;
    return;
  }
  const int64_t now = PullerNowNs();
  if (lastStallFrames_ < 0) {
    lastStallFrames_ = decodedFrames_;
    lastStallSampleNs_ = now;
    return;
  }
  if (now - lastStallSampleNs_ < 1'000'000'000) return;
  lastStallSampleNs_ = now;
  const int64_t frames = decodedFrames_;
  const bool unchanged = frames == lastStallFrames_;
  lastStallFrames_ = frames;
  if (unchanged) {
    stallActive_ = 0;
    const int n = ++stallIdle_;
    bool closed = false;
    if (n >= 3 && stallOpen_.compare_exchange_strong(closed, true)) {
      dispatchPlaybackStallStateChanged(true, "no decoded video frame for " + std::to_string(n) + "s");
    }
  } else {
    stallIdle_ = 0;
    const int n = ++stallActive_;
    bool open = true;
    if (n >= 2 && stallOpen_.compare_exchange_strong(open, false)) {
      dispatchPlaybackStallStateChanged(false, "decoded video frames for " + std::to_string(n) + "s");
    }
  }
}

int64_t RtmpPuller::currentBacklogMs() const {
  if (!isRtmp_) return -1;
  if (videoStreamIndex_ < 0 && audioStreamIndex_ < 0) return -1;
  const int64_t v = videoStreamIndex_ >= 0 ? videoQueue_.durationMs() : 0;
  const int64_t a = audioStreamIndex_ >= 0 ? audioQueue_.durationMs() : 0;
  return std::max(v, a);
}

void RtmpPuller::sampleFrameCatching() {
  const int64_t backlog = currentBacklogMs();
  if (backlog < 0) return;
  if (paused_) {
    stopFrameCatching("paused");
    return;
  }
  LiveCatchUp::Decision d;
  int64_t startBacklog = 0;
  {
    std::lock_guard<std::mutex> lock(catchMutex_);
    d = catchUp_.sample(backlog, appChoseRate_, PullerNowNs());
    startBacklog = catchUp_.startBacklogMs();
  }
  switch (d.action) {
    case LiveCatchUp::Action::kNone:
      return;
    case LiveCatchUp::Action::kStart:
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": 追帧 start, backlog=" << backlog << "ms enterAt=" << LiveCatchUp::kEnterMs
                          << "ms rate=" << d.rate;
      break;
    case LiveCatchUp::Action::kChangeRate:
      RTC_LOG(LS_INFO) << "RtmpPuller" << ": 追帧 rate=" << d.rate << " backlog=" << backlog << "ms (started at "
                       << startBacklog << "ms)";
      break;
    case LiveCatchUp::Action::kStop:
      endFrameCatching(d.reason);
      return;
  }
  applyRate(d.rate);
  const double rate = d.rate;
  notify([&](IPullerListener& l) { l.onFrameCatchingStart(rate); });
}

void RtmpPuller::stopFrameCatching(const char* reason) {
  {
    std::lock_guard<std::mutex> lock(catchMutex_);
    if (!catchUp_.stop()) return;
  }
  endFrameCatching(reason);
}

void RtmpPuller::endFrameCatching(const char* reason) {
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": 追帧 end (" << reason << "), restoring rate " << userRate_;
  applyRate(userRate_);
  notify([](IPullerListener& l) { l.onFrameCatchingEnd(); });
}

}  // namespace orvan::internal
