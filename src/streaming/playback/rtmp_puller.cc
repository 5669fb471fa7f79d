#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "internal/webrtc_compat.h"
#include "streaming/playback/ffmpeg_log.h"
#include "streaming/playback/local_file_url.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace orvan::internal {
namespace {

constexpr int kMaxRetries = 30;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void InitFFmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureFFmpegLogRedirect();
    avformat_network_init();
    RTC_LOG(LS_INFO) << "RtmpPuller" << ": FFmpeg initialized, av_log redirected to RTC_LOG (level=WARNING)";
  });
}

}  // namespace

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
  if (const std::string foreign = streaming::ForeignFileUrlReason(url); !foreign.empty()) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": startPull refused: " << foreign;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    url_ = streaming::NormalizeLocalFileUrl(url);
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
  endedEarlyLooping_ = false;
  lastEarlyEndMs_ = -1;
  seekToStartUnusable_ = false;
  loopReopen_ = false;
  lastEndedAtMs_ = -1;
  packetsSinceSeek_ = -1;
  seekReopenAttempts_ = 0;
  seekReopen_ = false;
  landedSeekTargetMs_ = -1;
  landedSeekAccurate_ = false;
  landedSeekIsResume_ = false;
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

// ---- HLS variants -----------------------------------------------------------

std::vector<HlsQuality> RtmpPuller::hlsQualities() const { return hls_.qualities(); }

HlsQualityStatus RtmpPuller::hlsQualityStatus() const { return hls_.status(); }

int RtmpPuller::selectHlsQuality(int qualityId) {
  return hls_.select(qualityId, !config_.xorKey.empty(), stopRequested_ || eofReached_);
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

}  // namespace orvan::internal
