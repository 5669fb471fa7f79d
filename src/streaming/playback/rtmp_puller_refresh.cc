// RtmpPuller: the refresh thread, which presents decoded pictures at their
// time (pacing after ffplay: frame timer, sync thresholds, the late-frame drop
// against the audio clock) and samples the watchers.
#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "internal/webrtc_compat.h"
#include "streaming/playback/rtmp_puller_helpers.h"

namespace orvan::internal {
namespace {

// Pacing after ffplay.
constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1;
constexpr double kNoSyncThreshold = 10.0;
// Waits for data shorter than this are not counted as buffering.
constexpr int64_t kBufferingCountedNs = 100'000'000;

}  // namespace

bool RtmpPuller::audioIsMaster() const { return audioStreamIndex_ >= 0 && audioOutputLive_; }

double RtmpPuller::masterClock() const {
  if (audioIsMaster()) return audioClock_.get();
  if (videoStreamIndex_ >= 0) return videoClock_.get();
  return externalClock_.get();
}

void RtmpPuller::present(DecodedFrame& vp) {
  auto preview = std::atomic_load(&previewPlayer_);
  if (preview) preview->renderVideoFrame(vp.frame);
  if (videoFrameCallback_) videoFrameCallback_(vp.frame, rotation_);
  if (!std::isnan(vp.pts)) lastPresentedPts_ = vp.pts;
  ++presentedWindow_;
  const int w = vp.frame->width(), h = vp.frame->height();
  if (!firstVideoReported_.exchange(true)) {
    RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 6] first video frame " << w << "x" << h;
    notify([&](IPullerListener& l) { l.onFirstVideoFrame(w, h); });
  }
  int dw = 0, dh = 0;
  if (videoSizeChanged(w, h, rotation_, &dw, &dh)) {
    {
      std::lock_guard<std::mutex> lock(statsMutex_);
      stats_.width = w;
      stats_.height = h;
    }
    notify([&](IPullerListener& l) { l.onVideoSizeChanged(w, h, rotation_, dw, dh); });
  }
  if (bufferingOpen_.exchange(false)) {
    const int64_t d = PullerNowNs() - bufferingStartNs_;
    if (d >= kBufferingCountedNs) {
      bufferingTotalMs_ += d / 1'000'000;
      ++bufferingCount_;
    }
    notify([](IPullerListener& l) { l.onBufferingStateChanged(false); });
  }
  if (seekLanding_.exchange(false)) {
    const int64_t pos = positionMs();
    notify([&](IPullerListener& l) { l.onSeekComplete(pos, 0, "ok"); });
  }
  hls_.onPresented(vp.qualityId, vp.generation);
}

void RtmpPuller::refreshLoop() {
  double frameTimer = 0;
  double lastPts = std::nan("");
  double lastDuration = 0.04;
  int lastSerial = -1;
  double waitCountedTo = 0;  // steady seconds up to which dataWaitNs_ has counted
  renderWindowStartNs_ = PullerNowNs();
  while (!stopRequested_) {
    const int64_t now = PullerNowNs();
    if (now - renderWindowStartNs_ >= 1'000'000'000) {
      std::lock_guard<std::mutex> lock(statsMutex_);
      stats_.renderFps = static_cast<int32_t>(presentedWindow_.exchange(0) * 1'000'000'000LL / (now - renderWindowStartNs_));
      renderWindowStartNs_ = now;
    }
    if (state_ == PullStreamingState::PLAYING) {
      sampleStallState();
      sampleFrameCatching();
      checkStallWindow();
    }
    if (paused_ && !showOneWhilePaused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    DecodedFrame vp;
    if (!frames_.front(videoQueue_.serial(), &vp)) {
      if (firstVideoReported_ && !bufferingOpen_ && state_ == PullStreamingState::PLAYING && !paused_ &&
          !eofReached_ && videoStreamIndex_ >= 0) {
        bufferingStartNs_ = PullerNowNs();
        bufferingOpen_ = true;
        armStallWindow();
        notify([](IPullerListener& l) { l.onBufferingStateChanged(true); });
      }
      // The picture is overdue and nothing is left to decode: it waits for data.
      const double now = SteadySeconds();
      const double due = frameTimer + lastDuration / effectiveRate_;
      if (bufferingOpen_ && now > due && videoQueue_.nbPackets() == 0) {
        dataWaitNs_ += static_cast<int64_t>((now - std::max(due, waitCountedTo)) * 1e9);
      }
      waitCountedTo = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const double t = SteadySeconds();
    if (vp.serial != lastSerial || showOneWhilePaused_) {
      // A discontinuity: present at once and restart the timer.
      frameTimer = t;
      lastSerial = vp.serial;
      lastPts = vp.pts;
      videoClock_.set(vp.pts, vp.serial);
      if (std::isnan(externalClock_.get())) externalClock_.set(vp.pts, vp.serial);
      frames_.popFront(vp.serial, nullptr);
      showOneWhilePaused_ = false;
      present(vp);
      continue;
    }
    const double rate = effectiveRate_;
    double duration = (!std::isnan(vp.pts) && !std::isnan(lastPts)) ? vp.pts - lastPts : 0;
    if (duration <= 0 || duration > 1.0) duration = vp.duration > 0 ? vp.duration : lastDuration;
    lastDuration = duration;
    double delay = duration / rate;
    if (audioIsMaster()) {
      const double diff = videoClock_.get() - masterClock();
      const double threshold = std::clamp(delay, kSyncThresholdMin, kSyncThresholdMax);
      if (!std::isnan(diff) && std::abs(diff) < kNoSyncThreshold) {
        if (diff <= -threshold) {
          delay = std::max(0.0, delay + diff);
        } else if (diff >= threshold && delay > kFrameDupThreshold) {
          delay += diff;
        } else if (diff >= threshold) {
          delay = 2 * delay;
        }
      }
    }
    if (t < frameTimer + delay) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(frameTimer + delay - t, 0.005)));
      continue;
    }
    frameTimer += delay;
    if (t - frameTimer > kSyncThresholdMax) frameTimer = t;
    lastPts = vp.pts;
    videoClock_.set(vp.pts, vp.serial);
    DecodedFrame next;
    // Late behind the audio clock and the next frame is due too: drop this one.
    if (frames_.popFront(vp.serial, &next) && audioIsMaster() &&
        t > frameTimer + std::max(0.0, next.pts - vp.pts) / rate) {
      continue;
    }
    present(vp);
  }
  stopFrameCatching("render loop exiting");
}

}  // namespace orvan::internal
