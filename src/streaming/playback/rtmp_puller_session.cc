// RtmpPuller: the session loop (demux thread): open the source, run the
// decoders and the demux loop for one connection, then decide from what the
// connection left behind whether to end, fail, rebuild, re-open or
// reconnect; the reconnect budgets and the status reports.
#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <string>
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

bool IsRecoverableOpenError(int err) {
  return !(err == AVERROR_EXIT || err == AVERROR_PROTOCOL_NOT_FOUND || err == AVERROR_HTTP_UNAUTHORIZED || err == AVERROR_HTTP_FORBIDDEN ||
           err == AVERROR_HTTP_NOT_FOUND);
}

}  // namespace

void RtmpPuller::reportStatus(PullStreamingState state, const std::string& message) {
  if (stopRequested_) return;
  const PullStreamingState shown = paused_ ? PullStreamingState::PAUSED : state;
  state_ = shown;
  dispatchState(shown, shown == PullStreamingState::PAUSED ? "Paused" : message);
}

bool RtmpPuller::waitInterval(int64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopRequested_) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
  }
  return false;
}

bool RtmpPuller::scheduleRetry() {
  const int n = liveRetryCount_++;
  if (n >= reconnectCount()) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": Max retry count reached (" << reconnectCount() << ")";
    return false;
  }
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": Scheduling retry " << liveRetryCount_ << "/" << reconnectCount();
  return true;
}

void RtmpPuller::resetVodBudget() {
  vodRetryCount_ = 0;
  vodRetryActive_ = false;
}

int64_t RtmpPuller::readTimeoutNs() const { return int64_t{std::max(1000, config_.connectTimeoutMs)} * 1'000'000; }

void RtmpPuller::resetForStreamBreak(const char* reason) {
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": stream break (" << reason << ")";
  flushForDiscontinuity(true);
  videoClock_.reset();
  stallAbort_ = false;
  stallArmed_ = false;
  reconnectWanted_ = false;
}

int64_t RtmpPuller::endPresentation() {
  frames_.clear();
  return positionMs();
}

void RtmpPuller::endSession(const char* reason) {
  closeBufferingIfOpen(reason);
  closeStallIfOpen(reason);
  stopFrameCatching("session ended");
}

void RtmpPuller::failSession(int32_t code, const std::string& error, const std::string& detail) {
  dispatchError(code, error);
  endSession("non_recoverable");
  reportStatus(PullStreamingState::FAILED, "Failed: " + detail);
  state_ = PullStreamingState::FAILED;
  resetVodBudget();
}

void RtmpPuller::sessionLoop() {
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": Demux thread started";
  sessionActive_ = true;
  while (!stopRequested_) {
    reportStatus(PullStreamingState::CONNECTING, "Connecting to " + url_);
    if (connectAndOpen()) {
      if (videoStreamIndex_ >= 0) videoDecoder_.start(isRtmp_ || durationMs_ <= 0);
      if (audioStreamIndex_ >= 0) audioDecoder_.start();
      reportStatus(PullStreamingState::PLAYING, "Playing");
      const int attempts = vodRetryActive_ ? vodRetryCount_ : liveRetryCount_;
      if (attempts >= 1) dispatchReconnectState(false, attempts, reconnectCount(), "rtmp", true, "Reconnected");
      const int64_t start = startPositionMs_.exchange(-1);
      if (start >= 1) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 5] start position " << start
                            << "ms (accurate, before first read)";
        requestSeek(start, true);
      }
      demuxLoop();
      videoQueue_.abort();
      audioQueue_.abort();
      videoDecoder_.join();
      audioDecoder_.join();
      videoQueue_.flush();
      audioQueue_.flush();
      videoQueue_.clearAbort();
      audioQueue_.clearAbort();
      // A reconnect or rebuild resumes where the picture stands now that the
      // connection has ended, not where it stood when its end was asked for:
      // data already in hand played on meanwhile.
      if ((reconnectWanted_ || rebuildRequested_) && resumeAtMs_ > 0) {
        const int64_t pos = endPresentation();
        if (pos > 0) resumeAtMs_ = pos;
      }
    }
    cleanupFFmpeg();
    if (stopRequested_) break;
    if (seekReopen_) {
      // The landed seek found nothing before the end: open again and seek there again.
      seekReopen_ = false;
      requestSeek(landedSeekTargetMs_, landedSeekAccurate_, landedSeekIsResume_);
      resetForStreamBreak("seek reopen");
      continue;
    }
    if (rebuildRequested_.exchange(false)) {
      const int64_t resume = resumeAtMs_.exchange(-1);
      const bool resumes = !isRtmp_ && resume > 0;
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [DEBUG] rebuilding"
                          << (resumes ? ", resuming at " + std::to_string(resume) + "ms" : ", from the live edge");
      if (resumes) requestSeek(resume, false, true);
      lastOpenError_ = 0;
      resetForStreamBreak("debug rebuild");
      continue;
    }
    if (!refusedReason_.empty()) {
      RTC_LOG(LS_ERROR) << "RtmpPuller" << ": source refused: " << refusedReason_;
      failSession(kErrResourceRefused, "playback failed, resource missing or not permitted: " + refusedReason_,
                  refusedReason_);
      break;
    }
    if (localFailure_ != 0) {
      const std::string text = PullerErrText(localFailure_);
      RTC_LOG(LS_ERROR) << "RtmpPuller" << ": local file unplayable: " << text;
      failSession(kErrResourceRefused, "playback failed, resource missing or not permitted: " + text, text);
      break;
    }
    if (isRtmp_) {
      if (scheduleRetry()) {
        reportStatus(PullStreamingState::RECONNECTING,
                     "Reconnecting (attempt " + std::to_string(liveRetryCount_) + ")");
        dispatchReconnectState(true, liveRetryCount_, reconnectCount(), "rtmp", true, "Reconnecting");
        resetForStreamBreak("live reconnect");
        if (!waitInterval(reconnectIntervalMs())) break;
        continue;
      }
      endSession("max_retries_exceeded");
      dispatchReconnectState(false, liveRetryCount_, reconnectCount(), "rtmp", true, "Max retries exceeded");
      reportStatus(PullStreamingState::FAILED, "Max retries exceeded");
      state_ = PullStreamingState::FAILED;
      dispatchError(0, "Max retries exceeded");
      break;
    }
    const bool wanted = reconnectWanted_.exchange(false);
    if (wanted || lastOpenError_ != 0) {
      if (lastOpenError_ != 0 && !IsRecoverableOpenError(lastOpenError_)) {
        const std::string text = PullerErrText(lastOpenError_);
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": non-recoverable error " << lastOpenError_ << " (" << text
                            << "), not reconnecting";
        if (lastOpenError_ != AVERROR_EXIT && lastOpenError_ != AVERROR_PROTOCOL_NOT_FOUND) {
          failSession(kErrResourceRefused, "playback failed, resource missing or not permitted: " + text, text);
          break;
        }
      } else if (reconnectCount() >= 1) {
        const int max = reconnectCount();
        const int n = vodRetryCount_++;
        if (n < max) {
          if (!vodRetryActive_) {
            vodRetryActive_ = true;
            closeBufferingIfOpen("reconnecting");
          }
          reportStatus(PullStreamingState::RECONNECTING,
                       "Reconnecting (" + std::to_string(n + 1) + "/" + std::to_string(max) + ")");
          dispatchReconnectState(true, n + 1, max, "rtmp", true, "Reconnecting");
          if (n > 0 && !waitInterval(reconnectIntervalMs())) break;
          if (stopRequested_) break;
          RTC_LOG(LS_WARNING) << "RtmpPuller" << ": execute reconnect attempt " << (n + 1) << "/" << max
                              << " (interval " << reconnectIntervalMs() << "ms)";
          const int64_t resume = resumeAtMs_.exchange(-1);
          if (resume >= 1) requestSeek(resume, false, true);
          lastOpenError_ = 0;
          resetForStreamBreak("vod reconnect");
          continue;
        }
        RTC_LOG(LS_ERROR) << "RtmpPuller" << ": reconnect budget exhausted (" << max << " attempts)";
        dispatchReconnectState(false, n + 1, max, "rtmp", true, "Max retries exceeded");
        endSession("max_retries_exceeded");
        dispatchError(kErrReconnectBudgetSpent, "Max retries exceeded (" + std::to_string(max) + " attempts)");
        reportStatus(PullStreamingState::FAILED, "Max retries exceeded");
        state_ = PullStreamingState::FAILED;
        resetVodBudget();
        break;
      }
    }
    if (loopReopen_) {
      loopReopen_ = false;
      resetForStreamBreak("loop reopen");
      announceLoopRound();
      continue;
    }
    if (endedEarlyAtMs_ >= 0) {
      const std::string text = "source ended early (" + std::to_string(endedEarlyAtMs_) + "ms of " +
                               std::to_string(durationMs_) + "ms)" + (endedEarlyLooping_ ? ", loop stopped" : "");
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": " << text;
      failSession(kErrSourceEndedEarly, text, text);
      break;
    }
    endSession("playback_ended");
    reportStatus(PullStreamingState::STOPPED, "Playback ended");
    state_ = PullStreamingState::STOPPED;
    dispatchPlaybackFinished(positionMs(), durationMs_, loopUnavailable_);
    break;
  }
  if (stopRequested_) {
    endSession("stopped");
    state_ = PullStreamingState::STOPPED;
    dispatchState(PullStreamingState::STOPPED, "Stopped");
  }
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    paused_ = false;
    sessionActive_ = false;
  }
  frames_.wake();
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": Demux thread exited";
}

bool RtmpPuller::connectAndOpen() {
  SourceAddress address;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    address.url = url_;
    address.tcUrl = tcUrl_;
    address.rtmp = isRtmp_;
    address.local = isLocal_;
    address.timeoutUs = readTimeoutNs() / 1000;
  }
  OpenedSource opened;
  const bool ok = source_.open(address, [this] { return inputInterrupted(); }, &bytesReceived_, &opened);
  lastOpenError_ = source_.lastOpenError();
  localFailure_ = source_.localFailure();
  refusedReason_ = source_.refusedReason();
  if (!ok) return false;
  AVFormatContext* input = source_.input();
  videoStreamIndex_ = opened.videoIndex;
  audioStreamIndex_ = opened.audioIndex;
  customIoOpen_ = opened.customIo;
  setStreamCodecs(input);
  if (videoStreamIndex_ >= 0) {
    videoQueue_.setTimeBase(input->streams[videoStreamIndex_]->time_base);
    rotation_ = opened.rotation;
    if (auto p = std::atomic_load(&previewPlayer_); p && opened.rotation != 0) p->setVideoRotation(opened.rotation);
  }
  if (audioStreamIndex_ >= 0) audioQueue_.setTimeBase(input->streams[audioStreamIndex_]->time_base);
  durationMs_ = opened.durationMs;
  startTimeSec_ = opened.startTimeSec;
  loopUnavailable_ = isRtmp_ || durationMs_ <= 0;
  packetsThisConnection_ = 0;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    if (videoStreamIndex_ >= 0) {
      const AVCodecParameters* p = input->streams[videoStreamIndex_]->codecpar;
      stats_.videoCodec = avcodec_get_name(p->codec_id);
      stats_.width = p->width;
      stats_.height = p->height;
    }
    if (audioStreamIndex_ >= 0)
      stats_.audioCodec = avcodec_get_name(input->streams[audioStreamIndex_]->codecpar->codec_id);
    stats_.mediaTransport = isRtmp_ ? "rtmp" : isLocal_ ? "file" : "http";
  }
  setUpPayloadKey();
  if (hls_.active()) hls_.attachMain(input, source_.io(), videoStreamIndex_, audioStreamIndex_);
  statWindowStartNs_ = PullerNowNs();
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 3] streams video=" << videoStreamIndex_
                   << " audio=" << audioStreamIndex_ << " duration=" << durationMs_ << "ms";
  return true;
}

void RtmpPuller::setStreamCodecs(const AVFormatContext* input) {
  for (const int index : {videoStreamIndex_.load(), audioStreamIndex_.load()}) {
    if (index >= 0) streamCodecs_.set(index, input->streams[index]->codecpar, input->streams[index]->time_base);
  }
}

void RtmpPuller::adoptLateStream(int index, const AVPacket* packet) {
  AVStream* s = source_.input()->streams[index];
  const AVMediaType type = s->codecpar->codec_type;
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  if (!video && type != AVMEDIA_TYPE_AUDIO) return;
  if ((video ? videoStreamIndex_ : audioStreamIndex_) >= 0 ||
      (video ? videoDecoder_.running() : audioDecoder_.running()))
    return;
  if (video && !(packet->flags & AV_PKT_FLAG_KEY)) return;  // a picture starts at a key frame
  source_.completeLateStream(index, packet);
  streamCodecs_.set(index, s->codecpar, s->time_base);
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    (video ? stats_.videoCodec : stats_.audioCodec) = avcodec_get_name(s->codecpar->codec_id);
  }
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 3] " << (video ? "video" : "audio") << " stream " << index
                      << " came after the start, joining";
  (video ? videoQueue_ : audioQueue_).setTimeBase(s->time_base);
  (video ? videoStreamIndex_ : audioStreamIndex_) = index;
  if (video) {
    videoDecoder_.start(true);
  } else {
    audioDecoder_.start();
  }
}

void RtmpPuller::cleanupFFmpeg() {
  audioOutputLive_ = false;
  hls_.end();
  source_.close();
  customIoOpen_ = false;
  streamCodecs_.clear();
  videoStreamIndex_ = -1;
  audioStreamIndex_ = -1;
}

}  // namespace orvan::internal
