#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "internal/webrtc_compat.h"
#include "streaming/live_push/payload_scrambler.h"
#include "streaming/playback/ffmpeg_log.h"
#include "streaming/playback/read_gate.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace orvan::internal {
namespace {

// While an HLS switch holds the playing variant, the switch step runs this
// often in place of reading.
constexpr int kHoldServiceMs = 5;
// Live: a backlog of this much is reported once (9001); playback goes on.
constexpr int64_t kLiveOverflowMs = 10001;
// Pacing after ffplay.
constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1;
constexpr double kNoSyncThreshold = 10.0;
// Watchers.
// The dead-connection window: fewer bytes than this in that long while buffering.
constexpr int64_t kStallWindowBytes = 16384;
constexpr int64_t kStallWindowNs = 10'000'000'000;
constexpr int64_t kBufferingCountedNs = 100'000'000;
constexpr int kPacketsResetVodBudget = 25;
// A seek into the last this many ms lands this far before the end.
constexpr int64_t kSeekEndMarginMs = 200;
// Re-opens of a source whose landed seek found no data, before the seek fails.
constexpr int kMaxSeekReopens = 2;
constexpr int kMaxRetries = 30;
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ErrText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool IsRecoverableOpenError(int err) {
  return !(err == AVERROR_EXIT || err == AVERROR_PROTOCOL_NOT_FOUND || err == AVERROR_HTTP_UNAUTHORIZED || err == AVERROR_HTTP_FORBIDDEN ||
           err == AVERROR_HTTP_NOT_FOUND);
}

void InitFFmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureFFmpegLogRedirect();
    avformat_network_init();
    RTC_LOG(LS_INFO) << "RtmpPuller" << ": FFmpeg initialized, av_log redirected to RTC_LOG (level=WARNING)";
  });
}

}  // namespace

std::string NormalizeLocalFileUrl(const std::string& url) {
  return StartsWith(url, "file://") ? url.substr(7) : url;
}

std::unique_ptr<IPuller> PullerFactory::createRtmpPuller() { return std::make_unique<RtmpPuller>(); }

RtmpPuller::RtmpPuller() { InitFFmpegOnce(); }

RtmpPuller::~RtmpPuller() { release(); }

bool RtmpPuller::initialize(const PullConfig& config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (initialized_) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Already initialized";
    return true;
  }
  config_ = config;
  initialized_ = true;
  state_ = PullStreamingState::IDLE;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": Initialized, protocol=RTMP" << ", retryCount=" << reconnectCount()
                   << ", retryDelay=" << reconnectIntervalMs() << "ms";
  return true;
}

void RtmpPuller::release() {
  stopPull();
  std::lock_guard<std::mutex> lock(configMutex_);
  std::atomic_store(&previewPlayer_, std::shared_ptr<IPreviewPlayer>());
  if (initialized_.exchange(false)) RTC_LOG(LS_INFO) << "RtmpPuller" << ": Released";
  state_ = PullStreamingState::IDLE;
}

bool RtmpPuller::startPull(const std::string& url, const std::string& tcUrl) {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": startPull before initialize";
    return false;
  }
  stopPull();
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    url_ = NormalizeLocalFileUrl(url);
    tcUrl_ = tcUrl;
    isRtmp_ = StartsWith(url_, "rtmp");
    isLocal_ = url_.find("://") == std::string::npos;
  }
  if (url_.empty()) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": startPull with an empty address";
    return false;
  }
  stopRequested_ = false;
  rebuildRequested_ = false;
  stallAbort_ = false;
  reconnectWanted_ = false;
  resumeAtMs_ = -1;
  liveRetryCount_ = 0;
  vodRetryCount_ = 0;
  vodRetryActive_ = false;
  lastOpenError_ = 0;
  localFailure_ = 0;
  refusedReason_.clear();
  lastSeekSec_ = 0;
  hls_.resetSelection();
  endedEarlyAtMs_ = -1;
  packetsSinceSeek_ = -1;
  seekReopenAttempts_ = 0;
  seekReopen_ = false;
  landedSeekTargetMs_ = -1;
  landedSeekAccurate_ = false;
  lastVideoSizeKey_ = 0;
  firstVideoReported_ = false;
  firstAudioReported_ = false;
  bufferingOpen_ = false;
  bufferingTotalMs_ = 0;
  bufferingCount_ = 0;
  stallOpen_ = false;
  lastStallFrames_ = -1;
  stallIdle_ = stallActive_ = 0;
  {
    std::lock_guard<std::mutex> lock(catchMutex_);
    catchUp_.stop();
  }
  appChoseRate_ = std::abs(userRate_ - 1.0) > 1e-9;
  loopRounds_ = 0;
  overflowNotified_ = false;
  endedHeld_ = false;
  paused_ = false;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_ = StreamingStats();
  }
  audioClock_.reset();
  videoClock_.reset();
  externalClock_.reset();
  videoQueue_.flush();
  audioQueue_.flush();
  videoQueue_.clearAbort();
  audioQueue_.clearAbort();
  state_ = PullStreamingState::CONNECTING;
  demuxThread_ = std::thread([this] { sessionLoop(); });
  refreshThread_ = std::thread([this] { refreshLoop(); });
  return true;
}

void RtmpPuller::stopPull() {
  stopRequested_ = true;
  videoQueue_.abort();
  audioQueue_.abort();
  frames_.wake();
  pauseCond_.notify_all();
  if (demuxThread_.joinable()) demuxThread_.join();
  if (refreshThread_.joinable()) refreshThread_.join();
  frames_.clear();
}

void RtmpPuller::setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (auto old = std::atomic_load(&previewPlayer_)) old->setAudioClockCallback({});
  std::atomic_store(&previewPlayer_, player);
  if (!player) return;
  if (rotation_ != 0) player->setVideoRotation(rotation_);
  player->setAudioClockCallback([this](double t) {
    if (!std::isnan(t)) {
      audioClock_.set(t, audioSerial_);
      audioOutputLive_ = true;
    }
  });
  player->setPlaybackRate(effectiveRate_);
}

void RtmpPuller::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  volume_ = volume;
  std::lock_guard<std::mutex> lock(configMutex_);
  if (auto p = std::atomic_load(&previewPlayer_)) p->setVolume(volume);
}

void RtmpPuller::setMuted(bool muted) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (auto p = std::atomic_load(&previewPlayer_)) p->setMuted(muted);
}

void RtmpPuller::setPlaybackRate(double rate) {
  rate = std::clamp(rate, 0.25, 4.0);
  userRate_ = rate;
  if (std::abs(rate - 1.0) > 1e-9) appChoseRate_ = true;
  applyRate(rate);
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": playbackRate=" << rate;
}

void RtmpPuller::applyRate(double rate) {
  std::lock_guard<std::mutex> lock(configMutex_);
  audioClock_.setSpeed(rate);
  videoClock_.setSpeed(rate);
  externalClock_.setSpeed(rate);
  effectiveRate_ = rate;
  if (auto p = std::atomic_load(&previewPlayer_)) p->setPlaybackRate(rate);
}

void RtmpPuller::setStartPositionMs(int64_t positionMs) { startPositionMs_ = positionMs; }

void RtmpPuller::setReconnectPolicy(int maxAttempts, int64_t intervalMs) {
  const int count = std::clamp(maxAttempts, 0, kMaxRetries);
  const int64_t interval = intervalMs < 1 ? 4000 : std::clamp<int64_t>(intervalMs, 3000, 30000);
  policyMaxRetries_ = count;
  policyIntervalMs_ = interval;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": reconnect policy = " << count << " attempts / " << interval << "ms"
                   << ((count != maxAttempts || interval != intervalMs) ? " (clamped)" : "");
}

int RtmpPuller::reconnectCount() const {
  if (policyMaxRetries_ >= 0) return policyMaxRetries_;
  return std::clamp(config_.maxRetryCount, 0, kMaxRetries);
}

int64_t RtmpPuller::reconnectIntervalMs() const {
  if (policyIntervalMs_ >= 0) return policyIntervalMs_;
  return config_.retryDelayMs < 1 ? 4000 : std::clamp<int64_t>(config_.retryDelayMs, 3000, 30000);
}

void RtmpPuller::debugTriggerRebuild() {
  const PullStreamingState s = state_;
  if (s == PullStreamingState::BUFFERING || s == PullStreamingState::PLAYING ||
      s == PullStreamingState::PAUSED) {
    const int64_t pos = positionMs();
    resumeAtMs_ = pos < 1 ? -1 : pos;
    rebuildRequested_ = true;
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [DEBUG] manual rebuild requested at " << pos
                        << "ms (does not spend reconnect budget)";
  } else {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": debugTriggerRebuild ignored, state=" << PullStateName(s);
  }
}

int64_t RtmpPuller::positionMs() const {
  const double pts = lastPresentedPts_;
  if (pts < 0) return -1;
  return static_cast<int64_t>(std::llround((pts - startTimeSec_) * 1000.0));
}

StreamingStats RtmpPuller::getStats() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  StreamingStats s = stats_;
  s.bufferedMs = std::max(videoQueue_.durationMs(), audioQueue_.durationMs());
  s.isLoading = bufferingOpen_;
  s.bufferingMsTotal = bufferingTotalMs_;
  s.bufferingCount = bufferingCount_;
  return s;
}

// ---- Pause and seek -------------------------------------------------------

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
  seekTargetMs_ = std::max<int64_t>(0, positionMs);
  seekAccurate_ = accurate;
  seekRequested_ = true;
  pauseCond_.notify_all();
  frames_.wake();
}

bool RtmpPuller::performSeek() {
  seekRequested_ = false;
  int64_t targetMs = seekTargetMs_;
  // The last 200 ms land 200 ms before the end: a seek onto the end itself
  // would find no frame to show.
  if (const int64_t duration = durationMs_; duration > 0 && targetMs > duration - kSeekEndMarginMs)
    targetMs = duration < kSeekEndMarginMs ? 0 : duration - kSeekEndMarginMs;
  const bool accurate = seekAccurate_;
  AVFormatContext* input = source_.input();
  if (input->pb != nullptr && !(input->pb->seekable & AVIO_SEEKABLE_NORMAL) &&
      !(input->iformat->flags & AVFMT_NO_BYTE_SEEK) && isRtmp_) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek rejected, source is not seekable";
    notify([](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekNotSeekable, "source is not seekable"); });
    return false;
  }
  if (isRtmp_ || durationMs_ <= 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek rejected, source is not seekable";
    notify([](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekNotSeekable, "source is not seekable"); });
    return false;
  }
  const double startSec = startTimeSec_;
  const int64_t ts = static_cast<int64_t>((startSec + targetMs / 1000.0) * AV_TIME_BASE);
  source_.io()->armDeadline(int64_t{std::max(1000, config_.connectTimeoutMs)} * 1'000'000);
  const int rc = avformat_seek_file(input, -1, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
  source_.io()->disarmDeadline();
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek to " << targetMs << "ms failed: " << ErrText(rc);
    const std::string message = "seek failed: " + ErrText(rc);
    notify([&](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekFailed, message); });
    return false;
  }
  lastSeekSec_ = ts / double(AV_TIME_BASE);
  overflowNotified_ = false;
  videoQueue_.flush();
  audioQueue_.flush();
  audioSerial_ = audioQueue_.serial();
  frames_.clear();
  if (accurate) {
    accurateCut_.set(startSec + targetMs / 1000.0, videoQueue_.serial());
  } else {
    accurateCut_.clear();
  }
  if (auto p = std::atomic_load(&previewPlayer_)) p->flushAudioForSeek();
  audioClock_.reset();
  externalClock_.reset();
  eofReached_ = false;
  packetsSinceSeek_ = 0;
  landedSeekTargetMs_ = targetMs;
  landedSeekAccurate_ = accurate;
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

bool RtmpPuller::loopSeekToStart() {
  AVFormatContext* input = source_.input();
  if (input == nullptr) return false;
  const int64_t start = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
  const int rc = av_seek_frame(input, -1, start, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": loop seek to start failed: " << ErrText(rc);
    return false;
  }
  lastSeekSec_ = start / double(AV_TIME_BASE);
  videoQueue_.flush();
  audioQueue_.flush();
  audioSerial_ = audioQueue_.serial();
  if (auto p = std::atomic_load(&previewPlayer_)) p->flushAudioForSeek();
  audioClock_.reset();
  externalClock_.reset();
  eofReached_ = false;
  return true;
}

void RtmpPuller::announceLoopRound() {
  const int64_t round = ++loopRounds_;
  const int64_t duration = durationMs_;
  const int64_t endedAt = positionMs();
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": loop round " << round << " (duration=" << duration
                   << "ms, endedAt=" << endedAt << "ms, mode=seek)";
  notify([&](IPullerListener& l) { l.onLoopComplete(round, endedAt, duration); });
}

// ---- Session loop (demux thread) --------------------------------------------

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

void RtmpPuller::resetForStreamBreak(const char* reason) {
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": stream break (" << reason << ")";
  videoQueue_.flush();
  audioQueue_.flush();
  audioSerial_ = audioQueue_.serial();
  frames_.clear();
  if (auto p = std::atomic_load(&previewPlayer_)) p->flushAudioForSeek();
  audioClock_.reset();
  videoClock_.reset();
  externalClock_.reset();
  stallAbort_ = false;
  stallArmed_ = false;
  reconnectWanted_ = false;
  eofReached_ = false;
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
  vodRetryCount_ = 0;
  vodRetryActive_ = false;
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
        seekTargetMs_ = start;
        seekAccurate_ = true;
        seekRequested_ = true;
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
      seekTargetMs_ = landedSeekTargetMs_;
      seekAccurate_ = landedSeekAccurate_;
      seekRequested_ = true;
      resetForStreamBreak("seek reopen");
      continue;
    }
    if (rebuildRequested_.exchange(false)) {
      const int64_t resume = resumeAtMs_.exchange(-1);
      const bool resumes = !isRtmp_ && resume > 0;
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [DEBUG] rebuilding"
                          << (resumes ? ", resuming at " + std::to_string(resume) + "ms" : ", from the live edge");
      if (resumes) {
        seekTargetMs_ = resume;
        seekAccurate_ = false;
        seekRequested_ = true;
      }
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
      const std::string text = ErrText(localFailure_);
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
        const std::string text = ErrText(lastOpenError_);
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": non-recoverable error " << lastOpenError_ << " (" << text
                            << "), not reconnecting";
        if (lastOpenError_ != AVERROR_EXIT && lastOpenError_ != AVERROR_PROTOCOL_NOT_FOUND) {
          dispatchError(kErrResourceRefused, "playback failed, resource missing or not permitted: " + text);
          endSession("non_recoverable");
          reportStatus(PullStreamingState::FAILED, "Failed: " + text);
          state_ = PullStreamingState::FAILED;
          vodRetryCount_ = 0;
          vodRetryActive_ = false;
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
          if (resume >= 1) {
            seekTargetMs_ = resume;
            seekAccurate_ = false;
            seekRequested_ = true;
          }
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
        vodRetryCount_ = 0;
        vodRetryActive_ = false;
        break;
      }
    }
    if (endedEarlyAtMs_ >= 0) {
      const std::string text = "source ended early (" + std::to_string(endedEarlyAtMs_) + "ms of " +
                               std::to_string(durationMs_) + "ms)";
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

// Sink of the variant switching: the packet queues.
class RtmpPuller::QueueSink : public HlsVariantSwitcher::Sink {
 public:
  explicit QueueSink(RtmpPuller& puller) : puller_(puller) {}
  void putVideo(AVPacket* packet) override { puller_.videoQueue_.put(packet); }
  void putAudio(AVPacket* packet) override { puller_.audioQueue_.put(packet); }

 private:
  RtmpPuller& puller_;
};

bool RtmpPuller::connectAndOpen() {
  SourceAddress address;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    address.url = url_;
    address.tcUrl = tcUrl_;
    address.rtmp = isRtmp_;
    address.local = isLocal_;
    address.timeoutUs = int64_t{std::max(1000, config_.connectTimeoutMs)} * 1000;
  }
  OpenedSource opened;
  const bool ok = source_.open(
      address, [this] { return stopRequested_ || rebuildRequested_ || stallAbort_; }, &bytesReceived_, &opened);
  lastOpenError_ = source_.lastOpenError();
  localFailure_ = source_.localFailure();
  refusedReason_ = source_.refusedReason();
  if (!ok) return false;
  AVFormatContext* input = source_.input();
  videoStreamIndex_ = opened.videoIndex;
  audioStreamIndex_ = opened.audioIndex;
  customIoOpen_ = opened.customIo;
  for (const int index : {opened.videoIndex, opened.audioIndex}) {
    if (index >= 0) streamCodecs_.set(index, input->streams[index]->codecpar, input->streams[index]->time_base);
  }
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
  statWindowStartNs_ = NowNs();
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 3] streams video=" << videoStreamIndex_
                   << " audio=" << audioStreamIndex_ << " duration=" << durationMs_ << "ms";
  return true;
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

void RtmpPuller::setUpPayloadKey() {
  xorKeyLength_ = 0;
  xorVideoIsH264_ = false;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    text = config_.xorKey;
  }
  if (text.empty()) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": session decryption = OFF (no xorKey)";
    return;
  }
  xorKeyLength_ = ParseXorKeyHex(text, xorKey_, sizeof xorKey_);
  if (xorKeyLength_ == 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": invalid xorKey, pulling WITHOUT decryption";
    return;
  }
  AVFormatContext* input = source_.input();
  xorVideoIsH264_ =
      videoStreamIndex_ >= 0 && input->streams[videoStreamIndex_]->codecpar->codec_id == AV_CODEC_ID_H264;
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": RTMP XOR decrypt enabled, key_len=" << xorKeyLength_
                      << " video=" << (xorVideoIsH264_ ? "H264" : "H265/other");
}

// A scrambled push scrambles video units past their first 32 bytes and audio
// frames whole (src/streaming/live_push/payload_scrambler.h).
void RtmpPuller::unscramble(AVPacket* packet) {
  if (xorKeyLength_ == 0 || packet->size < 1) return;
  const bool video = packet->stream_index == videoStreamIndex_;
  if (!video && packet->stream_index != audioStreamIndex_) return;
  if (av_packet_make_writable(packet) < 0) return;
  if (video) {
    DecryptVideoPacket(packet->data, packet->size, xorKey_, xorKeyLength_, xorVideoIsH264_);
  } else {
    XorAudioFull(packet->data, packet->size, xorKey_, xorKeyLength_);
  }
}

// Live: a backlog beyond 10 s is reported once a session (the application may
// reload); playback goes on, never cut mid-GOP.
void RtmpPuller::noteLiveOverflow() {
  if (!isRtmp_ || !firstVideoReported_ || overflowNotified_) return;
  const int64_t vq = videoQueue_.durationMs(), aq = audioQueue_.durationMs();
  if (std::max(vq, aq) < kLiveOverflowMs) return;
  overflowNotified_ = true;
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": buffer overflow vq_ms=" << vq << " aq_ms=" << aq
                      << " — notifying app to reload";
  dispatchError(kErrLiveBufferOverflow, "buffer delay >10s, reload required");
}

// The switch happened: the target variant's input is read from now on.
void RtmpPuller::adoptInput(std::unique_ptr<HlsVariantSwitcher::Handover> handover, QueueSink& sink) {
  source_.adopt(
      *handover->input, [this] { return stopRequested_ || rebuildRequested_ || stallAbort_; }, &bytesReceived_);
  AVFormatContext* input = source_.input();
  videoStreamIndex_ = handover->input->videoIndex;
  audioStreamIndex_ = handover->input->audioIndex;
  for (const int index : {videoStreamIndex_.load(), audioStreamIndex_.load()}) {
    if (index >= 0) streamCodecs_.set(index, input->streams[index]->codecpar, input->streams[index]->time_base);
  }
  hls_.attachMain(input, source_.io(), videoStreamIndex_, audioStreamIndex_);
  for (AVPacket* packet : handover->packets) hls_.routeMain(packet, sink);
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

// ---- Demux loop ---------------------------------------------------------------

void RtmpPuller::updateByteStats(const AVPacket* packet) {
  if (packet->stream_index == videoStreamIndex_) {
    videoBytesWindow_ += packet->size;
    ++videoPacketsWindow_;
  } else {
    audioBytesWindow_ += packet->size;
  }
  const int64_t now = NowNs();
  const int64_t span = now - statWindowStartNs_;
  if (span < 1'000'000'000) return;
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.videoBitrateKbps = static_cast<int32_t>(videoBytesWindow_ * 8 * 1'000'000 / span);
  stats_.audioBitrateKbps = static_cast<int32_t>(audioBytesWindow_ * 8 * 1'000'000 / span);
  stats_.totalBitrateBps = (videoBytesWindow_ + audioBytesWindow_) * 8 * 1'000'000'000 / span;
  stats_.netSpeedKbps = stats_.videoBitrateKbps + stats_.audioBitrateKbps;
  stats_.fps = static_cast<int32_t>(videoPacketsWindow_ * 1'000'000'000 / span);
  videoBytesWindow_ = audioBytesWindow_ = videoPacketsWindow_ = 0;
  statWindowStartNs_ = now;
}

bool RtmpPuller::waitForPlayoutDrain() {
  // The end markers are queued; wait until the decoders and the presentation
  // have used up what was read.
  const int64_t limitNs = NowNs() + 60'000'000'000LL;
  while (!stopRequested_ && !seekRequested_ && NowNs() < limitNs) {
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

void RtmpPuller::demuxLoop() {
  AVPacket* packet = av_packet_alloc();
  QueueSink sink(*this);
  bool readPaused = false;
  const int64_t timeoutNs = int64_t{std::max(1000, config_.connectTimeoutMs)} * 1'000'000;
  while (!stopRequested_) {
    if (seekRequested_) performSeek();
    if (paused_ != readPaused) {
      readPaused = paused_;
      readPaused ? av_read_pause(source_.input()) : av_read_play(source_.input());
    }
    if (readPaused && !seekRequested_) {
      std::unique_lock<std::mutex> lock(pauseMutex_);
      pauseCond_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    if (hls_.active()) {
      auto handover = hls_.service(sink, videoQueue_.serial(), lastSeekSec_, dataWaitNs_);
      if (handover) adoptInput(std::move(handover), sink);
      if (hls_.holding()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldServiceMs));
        continue;
      }
    }
    // Read gate: sources are read ahead only so far.
    const QueueFill video{videoStreamIndex_ >= 0, videoQueue_.nbPackets(), videoQueue_.durationMs()};
    const QueueFill audio{audioStreamIndex_ >= 0, audioQueue_.nbPackets(), audioQueue_.durationMs()};
    if (ReadGateHolds(video, audio, videoQueue_.sizeBytes() + audioQueue_.sizeBytes(),
                      isRtmp_ ? kReadGateLiveFillMs : kReadGateFillMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int rc = 0;
    if (!source_.takeHeadPacket(packet)) {
      source_.io()->armDeadline(timeoutNs);
      rc = av_read_frame(source_.input(), packet);
      source_.io()->disarmDeadline();
    }
    if (rc < 0) {
      if (stopRequested_ || rebuildRequested_) break;
      if (stallAbort_.exchange(false)) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": read aborted by the stall detector";
        break;  // reconnectWanted_ and resumeAtMs_ are set: the session loop reconnects
      }
      const bool eof = rc == AVERROR_EOF || avio_feof(source_.input()->pb);
      if (isRtmp_) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": Disconnected: " << ErrText(rc);
        break;
      }
      if (!eof) {
        // A broken connection mid-playback: reconnect and resume here.
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": read failed: " << ErrText(rc);
        const int64_t pos = positionMs();
        resumeAtMs_ = pos > 0 ? pos : -1;
        reconnectWanted_ = !isLocal_;
        if (isLocal_) localFailure_ = rc;
        break;
      }
      eofReached_ = true;
      AVPacket* marker = av_packet_alloc();
      if (videoStreamIndex_ >= 0) {
        marker->stream_index = videoStreamIndex_;
        videoQueue_.put(marker);
      }
      if (audioStreamIndex_ >= 0) {
        marker->stream_index = audioStreamIndex_;
        audioQueue_.put(marker);
      }
      av_packet_free(&marker);
      if (hls_.active()) hls_.onEndOfInput(sink);
      const bool seekGaveNothing = packetsSinceSeek_ == 0;
      if (seekGaveNothing && seekReopenAttempts_ < kMaxSeekReopens) {
        ++seekReopenAttempts_;
        RTC_LOG(LS_WARNING) << "RtmpPuller"
                            << ": seek produced no packets before EOF — re-opening the source and seeking again "
                               "(attempt "
                            << seekReopenAttempts_ << "/" << kMaxSeekReopens << ")";
        packetsSinceSeek_ = -1;
        seekReopen_ = true;
        break;
      }
      if (seekGaveNothing) {
        RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek still delivers nothing after re-open — giving up";
        packetsSinceSeek_ = -1;
        seekLanding_ = false;
        notify([](IPullerListener& l) {
          l.onSeekComplete(-1, kErrSeekNoData, "seek failed: source stopped delivering after seek");
        });
      }
      if (!waitForPlayoutDrain()) continue;
      if (loopEnabled_ && !loopUnavailable_ && loopSeekToStart()) {
        announceLoopRound();
        continue;
      }
      // Data that stops well before the announced duration is a truncated
      // source, not the end of the media.
      // After a seek that found no data the position is not where the data ended.
      const int64_t endedAt = positionMs();
      if (!seekGaveNothing && durationMs_ > 0 && endedAt >= 0 && durationMs_ - endedAt > kEndedEarlyMarginMs) {
        endedEarlyAtMs_ = endedAt;
        break;
      }
      if (!holdAtEnd()) break;
      continue;
    }
    if (packetsSinceSeek_ >= 0 && packetsSinceSeek_++ == 0) seekReopenAttempts_ = 0;
    if (++packetsThisConnection_ == kPacketsResetVodBudget) {
      vodRetryCount_ = 0;
      vodRetryActive_ = false;
    }
    if (isRtmp_ && !routePacket(packet)) adoptLateStream(packet->stream_index, packet);
    updateByteStats(packet);
    unscramble(packet);
    if (hls_.active()) {
      hls_.routeMain(packet, sink);
    } else if (routePacket(packet)) {
      if (packet->stream_index == audioStreamIndex_) {
        audioQueue_.put(packet);
      } else {
        videoQueue_.put(packet);
      }
    }
    // Counted with this packet queued: the read gate stops right past 10 s.
    noteLiveOverflow();
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
}

// ---- HLS variants -----------------------------------------------------------

std::vector<HlsQuality> RtmpPuller::hlsQualities() const { return hls_.qualities(); }

HlsQualityStatus RtmpPuller::hlsQualityStatus() const { return hls_.status(); }

int RtmpPuller::selectHlsQuality(int qualityId) {
  return hls_.select(qualityId, !config_.xorKey.empty(), stopRequested_ || eofReached_);
}

bool RtmpPuller::routePacket(const AVPacket* packet) const {
  return packet->stream_index == videoStreamIndex_ || packet->stream_index == audioStreamIndex_;
}

// ---- The decode threads' host ------------------------------------------------------

void RtmpPuller::onVideoDecoderOpened(const std::string& name, bool platform, const std::string& fallbackNote) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.videoDecoder = name;
  stats_.hardwareDecoding = platform ? 1 : 0;
  if (!fallbackNote.empty() || platform) stats_.decoderFallbackReason = fallbackNote;
}

double RtmpPuller::audioClock() const { return audioIsMaster() ? audioClock_.get() : std::nan(""); }

void RtmpPuller::onAudioDecoded(int sampleRate, int channels) {
  if (!firstAudioReported_.exchange(true)) {
    notify([&](IPullerListener& l) { l.onFirstAudioFrame(sampleRate, channels); });
  }
}

void RtmpPuller::startExternalClock(double pts, int serial) {
  if (std::isnan(externalClock_.get())) externalClock_.set(pts, serial);
}

void RtmpPuller::deliverAudio(const AudioFrame& frame) {
  if (audioFrameCallback_) audioFrameCallback_(frame);
}

// ---- Presentation (refresh thread) -------------------------------------------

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
    const int64_t d = NowNs() - bufferingStartNs_;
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
  renderWindowStartNs_ = NowNs();
  while (!stopRequested_) {
    const int64_t now = NowNs();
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
        bufferingStartNs_ = NowNs();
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

// ---- Watchers -------------------------------------------------------------------

void RtmpPuller::closeBufferingIfOpen(const char* reason) {
  if (!bufferingOpen_.exchange(false)) return;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": closing open buffering state (" << reason << ")";
  notify([](IPullerListener& l) { l.onBufferingStateChanged(false); });
}

void RtmpPuller::closeStallIfOpen(const char* reason) {
  if (!stallOpen_.exchange(false)) return;
  lastStallFrames_ = -1;
  stallIdle_ = stallActive_ = 0;
  dispatchPlaybackStallStateChanged(false, std::string("session ended: ") + reason);
}

void RtmpPuller::armStallWindow() {
  if (eofReached_ || stallArmed_) return;
  stallWindowStartNs_ = NowNs();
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
  const int64_t now = NowNs();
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
  if (paused_) {
    lastStallFrames_ = -1;
    stallIdle_ = stallActive_ = 0;
    return;
  }
  const int64_t now = NowNs();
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
    if (!stallOpen_ && n >= 3) {
      stallOpen_ = true;
      dispatchPlaybackStallStateChanged(true, "no decoded video frame for " + std::to_string(n) + "s");
    }
  } else {
    stallIdle_ = 0;
    const int n = ++stallActive_;
    if (stallOpen_ && n >= 2) {
      stallOpen_ = false;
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
    d = catchUp_.sample(backlog, appChoseRate_, NowNs());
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
