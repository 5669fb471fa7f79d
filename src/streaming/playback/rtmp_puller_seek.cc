// RtmpPuller: pause, seek, the end of the media held open, and loop by
// seeking to the start. seekTo and setPaused run on application threads; the
// rest on the demux thread.
#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/webrtc_compat.h"
#include "streaming/playback/rtmp_puller_helpers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace orvan::internal {
namespace {

// A seek into the last this many ms lands this far before the end.
constexpr int64_t kSeekEndMarginMs = 200;

}  // namespace

void RtmpPuller::setPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    // Held at the end of the media there is nothing to pause: a seek plays on.
    if (!sessionActive_ || stopRequested_ || endedHeld_ || paused == paused_) return;
    audioClock_.setPaused(paused);
    videoClock_.setPaused(paused);
    externalClock_.setPaused(paused);
    paused_ = paused;
  }
  pauseCond_.notify_all();
  if (auto p = std::atomic_load(&previewPlayer_)) paused ? p->pause() : p->resume();
  if (paused) {
    state_ = PullStreamingState::PAUSED;
    dispatchState(PullStreamingState::PAUSED, "Paused");
  } else {
    state_ = PullStreamingState::PLAYING;
    dispatchState(PullStreamingState::PLAYING, "Playing");
  }
}

void RtmpPuller::waitWhilePaused() {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseCond_.wait(lock, [this] { return !paused_ || stopRequested_ || seekRequested_; });
}

void RtmpPuller::seekTo(int64_t positionMs, bool accurate) {
  if (!initialized_ || state_ == PullStreamingState::IDLE) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": seek ignored, not playing";
    notify([](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekNotPlaying, "not playing"); });
    return;
  }
  if (stopRequested_ || !sessionActive_) {
    notify([](IPullerListener& l) {
      l.onSeekComplete(-1, kErrSeekNotPlaying, "playback session has ended, call startPull to replay");
    });
    return;
  }
  requestSeek(std::max<int64_t>(0, positionMs), accurate);
  pauseCond_.notify_all();
  frames_.wake();
}

void RtmpPuller::requestSeek(int64_t positionMs, bool accurate, bool resume) {
  seekTargetMs_ = positionMs;
  seekAccurate_ = accurate;
  seekIsResume_ = resume;
  seekRequested_ = true;
}

void RtmpPuller::flushForDiscontinuity(bool clearFrames) {
  videoQueue_.flush();
  audioQueue_.flush();
  audioSerial_ = audioQueue_.serial();
  if (clearFrames) frames_.clear();
  if (auto p = std::atomic_load(&previewPlayer_)) p->flushAudioForSeek();
  audioClock_.reset();
  externalClock_.reset();
  eofReached_ = false;
}

bool RtmpPuller::performSeek() {
  seekRequested_ = false;
  int64_t targetMs = seekTargetMs_;
  // The last 200 ms land 200 ms before the end: a seek onto the end itself
  // would find no frame to show.
  if (const int64_t duration = durationMs_; duration > 0 && targetMs > duration - kSeekEndMarginMs)
    targetMs = duration < kSeekEndMarginMs ? 0 : duration - kSeekEndMarginMs;
  const bool accurate = seekAccurate_;
  const bool resume = seekIsResume_;
  AVFormatContext* input = source_.input();
  if (isRtmp_ || durationMs_ <= 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek rejected, source is not seekable";
    notify([](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekNotSeekable, "source is not seekable"); });
    return false;
  }
  const double startSec = startTimeSec_;
  const int64_t ts = static_cast<int64_t>((startSec + targetMs / 1000.0) * AV_TIME_BASE);
  source_.io()->armDeadline(readTimeoutNs());
  const int rc = avformat_seek_file(input, -1, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
  source_.io()->disarmDeadline();
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek to " << targetMs << "ms failed: " << PullerErrText(rc);
    const std::string message = "seek failed: " + PullerErrText(rc);
    notify([&](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekFailed, message); });
    return false;
  }
  lastSeekSec_ = ts / double(AV_TIME_BASE);
  overflowNotified_ = false;
  flushForDiscontinuity(true);
  if (accurate) {
    accurateCut_.set(startSec + targetMs / 1000.0, videoQueue_.serial());
  } else {
    accurateCut_.clear();
  }
  packetsSinceSeek_ = 0;
  landedSeekTargetMs_ = targetMs;
  landedSeekAccurate_ = accurate;
  landedSeekIsResume_ = resume;
  bool resumed = false;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    if (endedHeld_ && !stopRequested_) {
      endedHeld_ = false;
      resumed = true;
    }
  }
  if (resumed) reportStatus(PullStreamingState::PLAYING, "Playing");
  if (videoStreamIndex_ >= 0) {
    seekLanding_ = true;
    if (paused_) showOneWhilePaused_ = true;
  } else {
    lastPresentedPts_ = startSec + targetMs / 1000.0;
    notify([&](IPullerListener& l) { l.onSeekComplete(targetMs, 0, "ok"); });
  }
  return true;
}

bool RtmpPuller::holdAtEnd() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    // Paused at the end: reported once playback resumes and drains again.
    if (paused_ || stopRequested_ || seekRequested_) return !stopRequested_;
    endedHeld_ = true;
    state_ = PullStreamingState::STOPPED;
  }
  endSession("playback_ended");
  reportStatus(PullStreamingState::STOPPED, "Playback ended");
  dispatchPlaybackFinished(positionMs(), durationMs_, loopUnavailable_);
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": end of media — holding the pipeline open, an explicit seek/start resumes it";
  while (!stopRequested_) {
    // A seek that fails leaves the end held; one that lands plays on.
    if (seekRequested_ && performSeek()) return true;
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCond_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopRequested_ || seekRequested_; });
  }
  return false;
}

bool RtmpPuller::waitForPlayoutDrain() {
  // The end markers are queued; wait until the decoders and the presentation
  // have used up what was read.
  const int64_t limitNs = PullerNowNs() + 60'000'000'000LL;
  while (!stopRequested_ && !seekRequested_ && PullerNowNs() < limitNs) {
    const bool framesLeft = !frames_.empty();
    if (videoQueue_.nbPackets() == 0 && audioQueue_.nbPackets() == 0 && !framesLeft) {
      // Let the last frame stay on screen for its time and the audio play out.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopRequested_ && !seekRequested_;
}

bool RtmpPuller::loopSeekToStart() {
  AVFormatContext* input = source_.input();
  if (input == nullptr) return false;
  const int64_t start = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
  const int rc = av_seek_frame(input, -1, start, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": loop seek to start failed: " << PullerErrText(rc);
    return false;
  }
  lastSeekSec_ = start / double(AV_TIME_BASE);
  // What was read before the wrap has been shown (the end waited for it).
  flushForDiscontinuity(false);
  return true;
}

void RtmpPuller::announceLoopRound() {
  const int64_t round = ++loopRounds_;
  const int64_t duration = durationMs_;
  const int64_t position = positionMs();
  const int64_t endedAt = position < 0 ? lastEndedAtMs_ : position;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": loop round " << round << " (duration=" << duration
                   << "ms, endedAt=" << endedAt << "ms, mode=" << (seekToStartUnusable_ ? "reopen" : "seek") << ")";
  notify([&](IPullerListener& l) { l.onLoopComplete(round, endedAt, duration); });
}

bool RtmpPuller::canSeekToStart() const {
  const AVFormatContext* input = source_.input();
  if (input == nullptr) return false;
  // A demuxer that seeks by time itself (HLS) needs no byte seeking.
  return (input->pb != nullptr && (input->pb->seekable & AVIO_SEEKABLE_NORMAL)) ||
         (input->iformat->flags & AVFMT_NO_BYTE_SEEK);
}

// Loop at the end of the media: back to the start by seeking where the input
// can, else by re-opening the source. A round that produced no data is
// re-opened once; when that gives nothing either, looping is off for the
// session.
RtmpPuller::LoopStep RtmpPuller::loopAtEnd(int64_t packetsRead, int64_t endedAt) {
  if (packetsRead == 0 && loopRounds_ >= 1 && seekToStartUnusable_) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": loop restart produced no data twice — loop unavailable for this session";
    loopUnavailable_ = true;
    return LoopStep::kEnd;
  }
  if (endedAt >= 1) lastEndedAtMs_ = endedAt;
  const bool roundGaveNothing = packetsRead == 0 && loopRounds_ >= 1;
  if (!roundGaveNothing && !seekToStartUnusable_ && canSeekToStart()) {
    if (loopSeekToStart()) {
      announceLoopRound();
      return LoopStep::kWrapped;
    }
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": loop seek to start failed — falling back to re-open";
  }
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": loop cannot rewind this source — re-opening for the next round";
  seekToStartUnusable_ = true;
  loopReopen_ = true;
  return LoopStep::kReopen;
}

}  // namespace orvan::internal
