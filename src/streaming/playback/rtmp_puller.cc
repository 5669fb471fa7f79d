#include "streaming/playback/rtmp_puller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "internal/webrtc_compat.h"
#include "platform/codec_threads.h"
#include "streaming/live_push/payload_scrambler.h"
#include "streaming/playback/av_frame_video_frame.h"
#include "streaming/playback/codec_parameters.h"
#include "streaming/playback/ffmpeg_log.h"
#include "streaming/playback/hls_playlist.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace orvan::internal {
namespace {

// Demuxer read gate (on-demand sources): stop reading while this much waits.
constexpr int64_t kMaxQueueBytes = 15 * 1024 * 1024;
constexpr int64_t kMinQueuePackets = 25;
constexpr int64_t kMinQueueMs = 1000;
// While an HLS switch holds the playing variant, the switch step runs this
// often in place of reading.
constexpr int kHoldServiceMs = 5;
// Live: a backlog above this is dropped to the live edge.
constexpr int64_t kLiveOverflowMs = 10000;
constexpr size_t kFrameQueueSize = 3;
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
constexpr int64_t kCatchEnterMs = 3000;
constexpr int64_t kCatchExitMs = 2000;
constexpr int kPacketsResetVodBudget = 25;
// Re-opens of a source whose landed seek found no data, before the seek fails.
constexpr int kMaxSeekReopens = 2;
constexpr int kMaxRetries = 30;
// Audio without an output waits this long for the first video frame to start the clock.
constexpr int64_t kAudioWaitForVideoNs = 3'000'000'000;
// The head of a live RTMP stream (read in place of probing) ends once it has
// shown both a video and an audio stream, or after this much media time of
// one kind alone: a stream may carry one kind only, and a kind that comes
// later still joins (RtmpPuller::adoptLateStream).
constexpr int64_t kRtmpHeadSpanMs = 200;
// ... or after this many bytes.
constexpr int64_t kRtmpHeadBytes = 1 << 20;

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

// FLV gives no picture size; the decoder's threads are sized to it. The
// codec's parser reads it from the sequence header and a key frame.
void FillPictureSize(AVCodecParameters* params, const AVPacket* key) {
  if (params->width > 0 && params->height > 0) return;
  AVCodecParserContext* parser = av_parser_init(params->codec_id);
  if (parser == nullptr) return;
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  if (ctx != nullptr && avcodec_parameters_to_context(ctx, params) >= 0) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, ctx, &out, &outSize, key->data, key->size, key->pts, key->dts, key->pos);
    if (parser->width > 0 && parser->height > 0) {
      params->width = parser->width;
      params->height = parser->height;
    }
  }
  avcodec_free_context(&ctx);
  av_parser_close(parser);
}

// FLV's audio flags say 44.1 kHz stereo for any AAC; the sequence header
// (AudioSpecificConfig) has the real rate and channel count.
void FillAacFormat(AVCodecParameters* params) {
  if (params->codec_id != AV_CODEC_ID_AAC || params->extradata == nullptr || params->extradata_size < 2) return;
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  const uint8_t* d = params->extradata;
  const int size = params->extradata_size;
  int bit = 0;
  auto read = [&](int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= size) return -1;
      v = (v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  if (read(5) == 31) read(6);  // object type
  const int index = read(4);
  const int rate = index == 15 ? read(24) : index >= 0 && index < 13 ? kRates[index] : -1;
  const int config = read(4);
  const int channels = config >= 1 && config <= 6 ? config : config == 7 ? 8 : 0;
  if (rate > 0) params->sample_rate = rate;
  if (channels > 0 && channels != params->ch_layout.nb_channels) {
    av_channel_layout_uninit(&params->ch_layout);
    av_channel_layout_default(&params->ch_layout, channels);
  }
}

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

struct RtmpPuller::Decoder {
  AVCodecContext* ctx = nullptr;
  // The stream the decoder is open for: a variant tag's key, else -1 - stream index.
  int64_t streamKey = 0;
  AVRational timeBase{1, 1000};
  // A packet of another stream, kept while the frames still in the decoder
  // are drained out; it reopens the decoder on the next turn.
  AVPacket* stashed = nullptr;
  int stashedSerial = 0;
  ~Decoder() {
    av_packet_free(&stashed);
    avcodec_free_context(&ctx);
  }
};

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
  catching_ = false;
  appChoseRate_ = std::abs(userRate_ - 1.0) > 1e-9;
  loopRounds_ = 0;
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
  frameCond_.notify_all();
  pauseCond_.notify_all();
  if (demuxThread_.joinable()) demuxThread_.join();
  if (refreshThread_.joinable()) refreshThread_.join();
  std::lock_guard<std::mutex> lock(frameMutex_);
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
    if (!sessionActive_ || stopRequested_ || paused == paused_) return;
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
  frameCond_.notify_all();
}

bool RtmpPuller::performSeek() {
  seekRequested_ = false;
  const int64_t targetMs = seekTargetMs_;
  const bool accurate = seekAccurate_;
  if (formatCtx_->pb != nullptr && !(formatCtx_->pb->seekable & AVIO_SEEKABLE_NORMAL) &&
      !(formatCtx_->iformat->flags & AVFMT_NO_BYTE_SEEK) && isRtmp_) {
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
  inputIo_->armDeadline(int64_t{std::max(1000, config_.connectTimeoutMs)} * 1'000'000);
  const int rc = avformat_seek_file(formatCtx_, -1, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
  inputIo_->disarmDeadline();
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": seek to " << targetMs << "ms failed: " << ErrText(rc);
    const std::string message = "seek failed: " + ErrText(rc);
    notify([&](IPullerListener& l) { l.onSeekComplete(-1, kErrSeekFailed, message); });
    return false;
  }
  lastSeekSec_ = ts / double(AV_TIME_BASE);
  videoQueue_.flush();
  audioQueue_.flush();
  audioSerial_ = audioQueue_.serial();
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    frames_.clear();
  }
  accurateSerial_ = videoQueue_.serial();
  accurateFromSec_ = accurate ? startSec + targetMs / 1000.0 : -1.0;
  if (auto p = std::atomic_load(&previewPlayer_)) p->flushAudioForSeek();
  audioClock_.reset();
  externalClock_.reset();
  eofReached_ = false;
  packetsSinceSeek_ = 0;
  landedSeekTargetMs_ = targetMs;
  landedSeekAccurate_ = accurate;
  if (videoStreamIndex_ >= 0) {
    seekLanding_ = true;
    if (paused_) showOneWhilePaused_ = true;
  } else {
    lastPresentedPts_ = startSec + targetMs / 1000.0;
    notify([&](IPullerListener& l) { l.onSeekComplete(targetMs, 0, "ok"); });
  }
  return true;
}

bool RtmpPuller::loopSeekToStart() {
  if (formatCtx_ == nullptr) return false;
  const int64_t start = formatCtx_->start_time == AV_NOPTS_VALUE ? 0 : formatCtx_->start_time;
  const int rc = av_seek_frame(formatCtx_, -1, start, AVSEEK_FLAG_BACKWARD);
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
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    frames_.clear();
  }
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
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    frames_.clear();
  }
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
      if (videoStreamIndex_ >= 0) videoDecodeThread_ = std::thread([this] { videoDecodeLoop(); });
      if (audioStreamIndex_ >= 0) audioDecodeThread_ = std::thread([this] { audioDecodeLoop(); });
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
      {
        // Taken so that a decode thread between its check and its wait sees the abort.
        std::lock_guard<std::mutex> lock(frameMutex_);
      }
      frameCond_.notify_all();
      if (videoDecodeThread_.joinable()) videoDecodeThread_.join();
      if (audioDecodeThread_.joinable()) audioDecodeThread_.join();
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
  frameCond_.notify_all();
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

bool RtmpPuller::preparePlaylist(std::string* openUrl, int64_t timeoutUs) {
  std::string text, reason;
  const AVIOInterruptCB interrupt = inputIo_->interruptCallback();
  inputIo_->armDeadline(timeoutUs * 1000);
  const int rc = FetchPlaylistText(url_, &interrupt, timeoutUs, kMaxPlaylistBytes, &text, &reason);
  inputIo_->disarmDeadline();
  if (stopRequested_ || rebuildRequested_) return false;
  if (rc < 0) {
    if (!reason.empty()) {
      refusedReason_ = reason;
    } else {
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": playlist fetch failed: " << ErrText(rc);
      lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
    }
    return false;
  }
  HlsPlaylistInfo info;
  if (!ParseHlsPlaylist(text, url_, &info, &reason)) {
    refusedReason_ = reason;
    return false;
  }
  if (!info.master) return true;
  const size_t first = hls_.firstVariant(info.variants);
  *openUrl = info.variants[first].url;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": HLS variants=" << info.variants.size() << " starting with " << first;
  hls_.begin(std::move(info.variants), first, timeoutUs);
  return true;
}

bool RtmpPuller::connectAndOpen() {
  const int64_t timeoutUs = int64_t{std::max(1000, config_.connectTimeoutMs)} * 1000;
  // Each source opens only what it needs: a remote playlist may name only
  // network resources, never local files.
  const std::string protocols =
      isRtmp_ ? "rtmp,rtmps,rtmpt,rtmpts,tcp,tls" : isLocal_ ? "file" : "http,https,tls,tcp,crypto";
  const bool network = !isRtmp_ && !isLocal_;
  inputIo_ = std::make_unique<InputIo>(protocols, timeoutUs);
  inputIo_->setAbortTest([this] { return stopRequested_ || rebuildRequested_ || stallAbort_; });
  inputIo_->setByteCounter(&bytesReceived_);
  std::string openUrl = url_;
  if (network && LooksLikeHlsPlaylist(url_) && !preparePlaylist(&openUrl, timeoutUs)) return false;

  formatCtx_ = avformat_alloc_context();
  if (formatCtx_ == nullptr) return false;
  inputIo_->install(formatCtx_, network);
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "rw_timeout", timeoutUs, 0);
  av_dict_set(&options, "protocol_whitelist", protocols.c_str(), 0);
  if (isRtmp_) {
    // Live. Not probed: readRtmpHead reads the first packets and keeps them,
    // the first key frame among them.
    av_dict_set(&options, "rtmp_live", "live", 0);
    av_dict_set(&options, "rtmp_buffer", "100", 0);
    // The commands of the handshake are small writes: without this each waits
    // for the server's delayed acknowledgement (about 40 ms apiece).
    av_dict_set(&options, "tcp_nodelay", "1", 0);
    if (!tcUrl_.empty()) av_dict_set(&options, "rtmp_tcurl", tcUrl_.c_str(), 0);
  } else {
    formatCtx_->probesize = 8 * 1024 * 1024;
    formatCtx_->max_analyze_duration = 10 * AV_TIME_BASE;
    if (network) {
      av_dict_set_int(&options, "timeout", timeoutUs, 0);
      InputIo::addNestedOpenOptions(&options);
      av_dict_set(&options, "live_start_index", kHlsLiveStartIndex, 0);
    }
    AVDictionary* ioOptions = nullptr;
    av_dict_copy(&ioOptions, options, 0);
    int ioError = 0;
    inputIo_->armDeadline(timeoutUs * 1000);
    AVIOContext* pb = ioBuffer_.open(openUrl, &formatCtx_->interrupt_callback, &ioOptions, &ioError, &bytesReceived_,
                                     streaming::kWideIoBufferBytes);
    av_dict_free(&ioOptions);
    if (pb != nullptr) {
      formatCtx_->pb = pb;
      customIoOpen_ = true;
    } else if (ioError < 0) {
      av_dict_free(&options);
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 1] FAILED ret=" << ioError << " " << ErrText(ioError);
      if (stopRequested_ || rebuildRequested_) {
        lastOpenError_ = 0;
      } else if (isLocal_) {
        localFailure_ = ioError;
      } else {
        lastOpenError_ = ioError == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : ioError;
      }
      return false;
    } else {
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": wide avio buffer unavailable, falling back to the default 32KB";
    }
  }
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 1] avformat_open_input -> " << (isRtmp_ ? "rtmp source" : openUrl);
  inputIo_->armDeadline(timeoutUs * 1000);
  int64_t stageStart = NowNs();
  // RTMP always carries FLV: naming it saves probing, which would wait for
  // 2 KB of media beyond the first key frame (tens of milliseconds on a thin
  // live stream) before the open returns.
  const AVInputFormat* format = isRtmp_ ? av_find_input_format("flv") : nullptr;
  int rc = avformat_open_input(&formatCtx_, openUrl.c_str(), format, &options);
  av_dict_free(&options);
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 1] avformat_open_input took " << (NowNs() - stageStart) / 1000000
                      << "ms ret=" << rc;
  if (rc < 0) {
    inputIo_->disarmDeadline();
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": open failed: " << ErrText(rc);
    if (stopRequested_ || rebuildRequested_) {
      lastOpenError_ = 0;
    } else if (isLocal_) {
      lastOpenError_ = 0;
      localFailure_ = rc;
    } else {
      // Our own deadline cut the open: a time-out, worth another attempt.
      lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
    }
    return false;
  }
  inputIo_->armDeadline(timeoutUs * 1000);
  stageStart = NowNs();
  rc = isRtmp_ ? readRtmpHead() : avformat_find_stream_info(formatCtx_, nullptr);
  inputIo_->disarmDeadline();
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 2] " << (isRtmp_ ? "stream head" : "avformat_find_stream_info")
                      << " took " << (NowNs() - stageStart) / 1000000 << "ms ret=" << rc;
  if (rc < 0) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 2] probe failed: " << ErrText(rc);
    if (!stopRequested_ && !rebuildRequested_) {
      if (isLocal_) {
        localFailure_ = rc;
      } else {
        lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
      }
    }
    return false;
  }
  const int video = av_find_best_stream(formatCtx_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(formatCtx_, AVMEDIA_TYPE_AUDIO, -1, video >= 0 ? video : -1, nullptr, 0);
  videoStreamIndex_ = video >= 0 ? video : -1;
  audioStreamIndex_ = audio >= 0 ? audio : -1;
  if (videoStreamIndex_ < 0 && audioStreamIndex_ < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": [STAGE 3] no playable stream";
    // Not the end of playback: a file has nothing to play, a live stream has
    // not started yet (tried again within the budget).
    if (isLocal_) {
      localFailure_ = AVERROR_STREAM_NOT_FOUND;
    } else if (!isRtmp_) {
      lastOpenError_ = AVERROR_STREAM_NOT_FOUND;
    }
    return false;
  }
  for (unsigned i = 0; i < formatCtx_->nb_streams; ++i) {
    AVStream* s = formatCtx_->streams[i];
    s->discard = (int(i) == videoStreamIndex_ || int(i) == audioStreamIndex_) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    std::lock_guard<std::mutex> lock(paramsMutex_);
    streamParams_[int(i)] = CopyCodecParameters(s->codecpar);
    streamTimeBase_[int(i)] = s->time_base;
  }
  if (videoStreamIndex_ >= 0) {
    AVStream* vs = formatCtx_->streams[videoStreamIndex_];
    videoQueue_.setTimeBase(vs->time_base);
    int rotation = 0;
    const uint8_t* matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix != nullptr) {
      const double theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
      rotation = ((static_cast<int>(std::lround(theta)) % 360) + 360) % 360;
    }
    rotation_ = rotation;
    if (auto p = std::atomic_load(&previewPlayer_); p && rotation != 0) p->setVideoRotation(rotation);
  }
  if (audioStreamIndex_ >= 0) audioQueue_.setTimeBase(formatCtx_->streams[audioStreamIndex_]->time_base);
  durationMs_ = formatCtx_->duration > 0 && !isRtmp_ ? formatCtx_->duration / 1000 : -1;
  startTimeSec_ = formatCtx_->start_time == AV_NOPTS_VALUE ? 0.0 : formatCtx_->start_time / double(AV_TIME_BASE);
  if (isRtmp_) {
    // Not probed: positions count from the first packet read, as a probe's start time would.
    double first = -1;
    for (const AVPacket* p : headPackets_) {
      if (p->pts == AV_NOPTS_VALUE || !routePacket(p)) continue;
      const double sec = p->pts * av_q2d(formatCtx_->streams[p->stream_index]->time_base);
      if (first < 0 || sec < first) first = sec;
    }
    startTimeSec_ = std::max(0.0, first);
  }
  loopUnavailable_ = isRtmp_ || durationMs_ <= 0;
  packetsThisConnection_ = 0;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    if (videoStreamIndex_ >= 0) {
      const AVCodecParameters* p = formatCtx_->streams[videoStreamIndex_]->codecpar;
      stats_.videoCodec = avcodec_get_name(p->codec_id);
      stats_.width = p->width;
      stats_.height = p->height;
    }
    if (audioStreamIndex_ >= 0)
      stats_.audioCodec = avcodec_get_name(formatCtx_->streams[audioStreamIndex_]->codecpar->codec_id);
    stats_.mediaTransport = isRtmp_ ? "rtmp" : isLocal_ ? "file" : "http";
  }
  if (hls_.active()) hls_.attachMain(formatCtx_, inputIo_.get(), videoStreamIndex_, audioStreamIndex_);
  statWindowStartNs_ = NowNs();
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 3] streams video=" << videoStreamIndex_
                   << " audio=" << audioStreamIndex_ << " duration=" << durationMs_ << "ms";
  return true;
}

int RtmpPuller::readRtmpHead() {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return AVERROR(ENOMEM);
  bool video = false, audio = false;
  int64_t firstMs = AV_NOPTS_VALUE;
  int64_t bytes = 0;
  int rc = 0;
  while (!(video && audio) && bytes < kRtmpHeadBytes) {
    rc = av_read_frame(formatCtx_, packet);
    if (rc < 0) break;
    AVStream* st = formatCtx_->streams[packet->stream_index];
    const AVMediaType type = st->codecpar->codec_type;
    bytes += packet->size;
    const bool media = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    if (type == AVMEDIA_TYPE_VIDEO && (packet->flags & AV_PKT_FLAG_KEY)) FillPictureSize(st->codecpar, packet);
    if (type == AVMEDIA_TYPE_AUDIO && !audio) FillAacFormat(st->codecpar);
    video = video || type == AVMEDIA_TYPE_VIDEO;
    audio = audio || type == AVMEDIA_TYPE_AUDIO;
    const int64_t ms =
        packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet->dts, st->time_base, {1, 1000});
    if (media && firstMs == AV_NOPTS_VALUE) firstMs = ms;
    AVPacket* held = av_packet_alloc();
    if (held == nullptr) break;
    av_packet_move_ref(held, packet);
    headPackets_.push_back(held);
    if (media && ms != AV_NOPTS_VALUE && firstMs != AV_NOPTS_VALUE && ms - firstMs >= kRtmpHeadSpanMs) break;
  }
  av_packet_free(&packet);
  // A read that failed after some media ends the head; the demux loop meets the failure again.
  return video || audio || rc >= 0 ? 0 : rc;
}

void RtmpPuller::adoptLateStream(int index, const AVPacket* packet) {
  AVStream* s = formatCtx_->streams[index];
  const AVMediaType type = s->codecpar->codec_type;
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  if (!video && type != AVMEDIA_TYPE_AUDIO) return;
  std::thread& decodeThread = video ? videoDecodeThread_ : audioDecodeThread_;
  if ((video ? videoStreamIndex_ : audioStreamIndex_) >= 0 || decodeThread.joinable()) return;
  if (video && !(packet->flags & AV_PKT_FLAG_KEY)) return;  // a picture starts at a key frame
  if (video) {
    FillPictureSize(s->codecpar, packet);
  } else {
    FillAacFormat(s->codecpar);
  }
  {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    streamParams_[index] = CopyCodecParameters(s->codecpar);
    streamTimeBase_[index] = s->time_base;
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    (video ? stats_.videoCodec : stats_.audioCodec) = avcodec_get_name(s->codecpar->codec_id);
  }
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 3] " << (video ? "video" : "audio") << " stream " << index
                      << " came after the start, joining";
  (video ? videoQueue_ : audioQueue_).setTimeBase(s->time_base);
  (video ? videoStreamIndex_ : audioStreamIndex_) = index;
  decodeThread = video ? std::thread([this] { videoDecodeLoop(); }) : std::thread([this] { audioDecodeLoop(); });
}

// The switch happened: the target variant's input is read from now on.
void RtmpPuller::adoptInput(std::unique_ptr<HlsVariantSwitcher::Handover> handover, QueueSink& sink) {
  if (formatCtx_ != nullptr) avformat_close_input(&formatCtx_);
  ioBuffer_.close();
  formatCtx_ = std::exchange(handover->input->ctx, nullptr);
  inputIo_ = std::move(handover->input->io);
  inputIo_->setAbortTest([this] { return stopRequested_ || rebuildRequested_ || stallAbort_; });
  inputIo_->setByteCounter(&bytesReceived_);
  videoStreamIndex_ = handover->input->videoIndex;
  audioStreamIndex_ = handover->input->audioIndex;
  for (const int index : {videoStreamIndex_.load(), audioStreamIndex_.load()}) {
    if (index < 0) continue;
    std::lock_guard<std::mutex> lock(paramsMutex_);
    streamParams_[index] = CopyCodecParameters(formatCtx_->streams[index]->codecpar);
    streamTimeBase_[index] = formatCtx_->streams[index]->time_base;
  }
  hls_.attachMain(formatCtx_, inputIo_.get(), videoStreamIndex_, audioStreamIndex_);
  for (AVPacket* packet : handover->packets) hls_.routeMain(packet, sink);
}

void RtmpPuller::cleanupFFmpeg() {
  audioOutputLive_ = false;
  hls_.end();
  if (formatCtx_ != nullptr) avformat_close_input(&formatCtx_);
  formatCtx_ = nullptr;
  customIoOpen_ = false;
  for (AVPacket* p : headPackets_) av_packet_free(&p);
  headPackets_.clear();
  ioBuffer_.close();
  inputIo_.reset();
  {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    streamParams_.clear();
    streamTimeBase_.clear();
  }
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
    bool framesLeft;
    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      framesLeft = !frames_.empty();
    }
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
      readPaused ? av_read_pause(formatCtx_) : av_read_play(formatCtx_);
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
    // Read gate: on-demand sources read ahead only so far.
    const int64_t bytes = videoQueue_.sizeBytes() + audioQueue_.sizeBytes();
    const bool videoFull = videoStreamIndex_ < 0 ||
                           (videoQueue_.nbPackets() > kMinQueuePackets && videoQueue_.durationMs() > kMinQueueMs);
    const bool audioFull = audioStreamIndex_ < 0 ||
                           (audioQueue_.nbPackets() > kMinQueuePackets && audioQueue_.durationMs() > kMinQueueMs);
    if (!isRtmp_ && (bytes > kMaxQueueBytes || (videoFull && audioFull))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (isRtmp_ && currentBacklogMs() > kLiveOverflowMs) {
      if (!liveOverflowReported_) {
        liveOverflowReported_ = true;
        dispatchError(kErrLiveBufferOverflow, "live buffer above 10 s, dropped to the live edge");
      }
      videoQueue_.flush();
      audioQueue_.flush();
      audioSerial_ = audioQueue_.serial();
    }
    int rc = 0;
    if (!headPackets_.empty()) {
      AVPacket* held = headPackets_.front();
      headPackets_.pop_front();
      av_packet_move_ref(packet, held);
      av_packet_free(&held);
    } else {
      inputIo_->armDeadline(timeoutNs);
      rc = av_read_frame(formatCtx_, packet);
      inputIo_->disarmDeadline();
    }
    if (rc < 0) {
      if (stopRequested_ || rebuildRequested_) break;
      if (stallAbort_.exchange(false)) {
        RTC_LOG(LS_WARNING) << "RtmpPuller" << ": read aborted by the stall detector";
        break;  // reconnectWanted_ and resumeAtMs_ are set: the session loop reconnects
      }
      const bool eof = rc == AVERROR_EOF || avio_feof(formatCtx_->pb);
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
      if (!seekGaveNothing && durationMs_ > 0 && endedAt >= 0 && durationMs_ - endedAt > kEndedEarlyMarginMs)
        endedEarlyAtMs_ = endedAt;
      break;
    }
    if (packetsSinceSeek_ >= 0 && packetsSinceSeek_++ == 0) seekReopenAttempts_ = 0;
    if (++packetsThisConnection_ == kPacketsResetVodBudget) {
      vodRetryCount_ = 0;
      vodRetryActive_ = false;
      liveOverflowReported_ = false;
    }
    if (isRtmp_ && !routePacket(packet)) adoptLateStream(packet->stream_index, packet);
    updateByteStats(packet);
    if (!config_.xorKey.empty() && packet->stream_index == videoStreamIndex_) {
      uint8_t key[32];
      const size_t keyLength = ParseXorKeyHex(config_.xorKey, key, sizeof key);
      if (keyLength > 0 && av_packet_make_writable(packet) >= 0) {
        const AVCodecParameters* p = formatCtx_->streams[packet->stream_index]->codecpar;
        DecryptVideoPacket(packet->data, packet->size, key, keyLength, p->codec_id == AV_CODEC_ID_H264);
      }
    }
    if (hls_.active()) {
      hls_.routeMain(packet, sink);
    } else if (routePacket(packet)) {
      if (packet->stream_index == audioStreamIndex_) {
        audioQueue_.put(packet);
      } else {
        videoQueue_.put(packet);
      }
    }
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

// ---- Decoding --------------------------------------------------------------------

bool RtmpPuller::openDecoder(Decoder& decoder, const AVCodecParameters* params, bool video) {
  avcodec_free_context(&decoder.ctx);
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (codec == nullptr) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": no decoder for " << avcodec_get_name(params->codec_id);
    return false;
  }
  decoder.ctx = avcodec_alloc_context3(codec);
  if (decoder.ctx == nullptr || avcodec_parameters_to_context(decoder.ctx, params) < 0) return false;
  decoder.ctx->pkt_timebase = decoder.timeBase;
  if (video) {
    // Live: slice threads only, so no frames wait in a frame-thread pipeline,
    // and only as many as the picture can use: starting one per core is the
    // slowest step of a live start on a busy machine (a third of a second for
    // nine threads under load), and a small picture gains nothing from them.
    const bool live = isRtmp_ || durationMs_ <= 0;
    decoder.ctx->thread_count = live ? CodecThreadsForPicture(params->width, params->height) : 0;
    decoder.ctx->thread_type = live ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
    if (live) decoder.ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  const int rc = avcodec_open2(decoder.ctx, codec, nullptr);
  if (rc < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": [STAGE 3] decoder open failed: " << ErrText(rc);
    avcodec_free_context(&decoder.ctx);
    return false;
  }
  if (video) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.videoDecoder = std::string("FFmpeg ") + codec->name;
    stats_.hardwareDecoding = 0;
    stats_.decoderFallbackReason = "no platform hardware decoder on this machine";
  }
  return true;
}

// Takes the next packet of `queue` into `decoder`: opens the decoder when the
// packet is of another stream, flushes it when the queue's serial moved on
// (a seek), and sends the packet (or the drain marker, reported in `drain`).
RtmpPuller::FeedResult RtmpPuller::feedDecoder(AvPacketQueue& queue, Decoder& decoder, bool video,
                                               int& decoderSerial, int& serial, bool& drain, int32_t* qualityId,
                                               uint64_t* generation) {
  AVPacket* packet = nullptr;
  const bool fromStash = decoder.stashed != nullptr;
  if (fromStash) {
    packet = std::exchange(decoder.stashed, nullptr);
    serial = decoder.stashedSerial;
  } else if (!queue.get(&packet, true, &serial)) {
    return FeedResult::kStop;
  }
  const bool marker = packet->data == nullptr && packet->size == 0;
  // An HLS variant's packets name their stream by a tag (variants come from
  // inputs of their own); others by their stream index.
  const VariantTag* tag = TagOf(packet);
  const int64_t key = tag != nullptr ? tag->key : -1 - packet->stream_index;
  if (!fromStash && !marker && key != decoder.streamKey && decoder.ctx != nullptr && serial == decoderSerial) {
    // Another stream follows (an HLS variant switch): the frames the decoder
    // still holds are shown first.
    decoder.stashed = packet;
    decoder.stashedSerial = serial;
    drain = true;
    avcodec_send_packet(decoder.ctx, nullptr);
    return FeedResult::kSent;
  }
  if (tag != nullptr) {
    if (qualityId != nullptr) *qualityId = tag->qualityId;
    if (generation != nullptr) *generation = tag->generation;
  }
  if (!marker && key != decoder.streamKey) {
    std::shared_ptr<AVCodecParameters> params;
    if (tag != nullptr) {
      params = tag->params;
      decoder.timeBase = tag->timeBase;
    } else {
      std::lock_guard<std::mutex> lock(paramsMutex_);
      params = streamParams_[packet->stream_index];
      decoder.timeBase = streamTimeBase_[packet->stream_index];
    }
    decoder.streamKey = key;
    if (!params || !openDecoder(decoder, params.get(), video)) {
      av_packet_free(&packet);
      return FeedResult::kSkip;
    }
    decoderSerial = serial;
  }
  if (decoder.ctx == nullptr) {
    av_packet_free(&packet);
    return FeedResult::kSkip;
  }
  if (serial != decoderSerial) {
    avcodec_flush_buffers(decoder.ctx);
    decoderSerial = serial;
  }
  drain = packet->data == nullptr && packet->size == 0;
  const int rc = avcodec_send_packet(decoder.ctx, drain ? nullptr : packet);
  av_packet_free(&packet);
  return rc < 0 && rc != AVERROR(EAGAIN) ? FeedResult::kSkip : FeedResult::kSent;
}

void RtmpPuller::videoDecodeLoop() {
  Decoder decoder;
  I420Converter converter;
  AVFrame* frame = av_frame_alloc();
  int decoderSerial = -1;
  int32_t qualityId = -1;
  uint64_t generation = 0;
  while (!stopRequested_) {
    int serial = 0;
    bool drain = false;
    const FeedResult fed = feedDecoder(videoQueue_, decoder, true, decoderSerial, serial, drain, &qualityId, &generation);
    if (fed == FeedResult::kStop) break;
    if (fed == FeedResult::kSkip) continue;
    int rc = 0;
    while ((rc = avcodec_receive_frame(decoder.ctx, frame)) >= 0) {
      ++decodedFrames_;
      const int64_t ts = frame->best_effort_timestamp;
      const double pts = ts == AV_NOPTS_VALUE ? std::nan("") : ts * av_q2d(decoder.timeBase);
      const double from = accurateFromSec_;
      if (from >= 0 && serial == accurateSerial_ && !std::isnan(pts) && pts + 0.001 < from) {
        av_frame_unref(frame);
        continue;
      }
      DecodedFrame vp;
      vp.pts = pts;
      vp.duration = frame->pkt_duration > 0 ? frame->pkt_duration * av_q2d(decoder.timeBase) : 0;
      vp.serial = serial;
      vp.qualityId = qualityId;
      vp.generation = generation;
      vp.frame = converter.wrap(frame, std::isnan(pts) ? INT64_MIN : static_cast<int64_t>(pts * 1e9), rotation_);
      av_frame_unref(frame);
      if (!vp.frame) continue;
      std::unique_lock<std::mutex> lock(frameMutex_);
      frameCond_.wait(lock, [&] {
        return frames_.size() < kFrameQueueSize || stopRequested_ || videoQueue_.aborted() ||
               videoQueue_.serial() != serial;
      });
      if (stopRequested_ || videoQueue_.aborted()) break;
      if (videoQueue_.serial() != serial) continue;
      frames_.push_back(std::move(vp));
    }
    if (drain) avcodec_flush_buffers(decoder.ctx);
  }
  av_frame_free(&frame);
}

void RtmpPuller::audioDecodeLoop() {
  Decoder decoder;
  AVFrame* frame = av_frame_alloc();
  SwrContext* swr = nullptr;
  int swrRate = 0, swrFormat = -1, swrChannels = 0;
  std::vector<int16_t> pcm;
  int decoderSerial = -1;
  while (!stopRequested_) {
    waitWhilePaused();
    int serial = 0;
    bool drain = false;
    const FeedResult fed = feedDecoder(audioQueue_, decoder, false, decoderSerial, serial, drain);
    if (fed == FeedResult::kStop) break;
    if (fed == FeedResult::kSkip) continue;
    int rc = 0;
    while ((rc = avcodec_receive_frame(decoder.ctx, frame)) >= 0) {
      const int channels = std::min(2, frame->ch_layout.nb_channels);
      if (channels < 1 || frame->sample_rate < 1) {
        av_frame_unref(frame);
        continue;
      }
      if (swr == nullptr || swrRate != frame->sample_rate || swrFormat != frame->format ||
          swrChannels != frame->ch_layout.nb_channels) {
        swr_free(&swr);
        AVChannelLayout out;
        av_channel_layout_default(&out, channels);
        if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
          swr_free(&swr);
          av_frame_unref(frame);
          continue;
        }
        swrRate = frame->sample_rate;
        swrFormat = frame->format;
        swrChannels = frame->ch_layout.nb_channels;
      }
      pcm.resize(static_cast<size_t>(frame->nb_samples + 32) * channels);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
      const int samples = swr_convert(swr, out, frame->nb_samples + 32,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      const int64_t ts = frame->best_effort_timestamp;
      const double pts = ts == AV_NOPTS_VALUE ? std::nan("") : ts * av_q2d(decoder.timeBase);
      const int rate = frame->sample_rate;
      av_frame_unref(frame);
      if (samples <= 0 || serial != audioQueue_.serial()) continue;
      const double from = accurateFromSec_;
      if (from >= 0 && serial == accurateSerial_ && !std::isnan(pts) && pts + samples / double(rate) < from)
        continue;
      if (!firstAudioReported_.exchange(true)) {
        notify([&](IPullerListener& l) { l.onFirstAudioFrame(rate, channels); });
      }
      AudioFrame af;
      af.samples = pcm.data();
      af.frames = samples;
      af.channels = channels;
      af.sampleRate = rate;
      af.timestampNs = std::isnan(pts) ? INT64_MIN : static_cast<int64_t>(pts * 1e9);
      af.playbackRate = effectiveRate_;
      auto preview = std::atomic_load(&previewPlayer_);
      if (preview && preview->hasAudioOutput()) {
        preview->queueAudioFrame(af);
      } else if (!std::isnan(pts)) {
        // No audio output: hand audio on at its media time on the master clock,
        // which the first shown video frame starts (bounded, should video never come).
        if (videoStreamIndex_ < 0 && std::isnan(externalClock_.get())) externalClock_.set(pts, serial);
        const int64_t giveUpNs = NowNs() + kAudioWaitForVideoNs;
        // Ends too when the connection ends (the queue is aborted): the picture
        // that would release it may never come.
        while (!stopRequested_ && !audioQueue_.aborted() && serial == audioQueue_.serial()) {
          // Video as master: never run ahead of the picture on screen by more
          // than a frame, so late video holds the sound back with it.
          double clock = masterClock();
          if (videoStreamIndex_ >= 0 && lastPresentedPts_ >= 0) clock = std::min(clock, lastPresentedPts_ + 0.05);
          if (std::isnan(clock) ? NowNs() > giveUpNs : clock >= pts) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (audioFrameCallback_) audioFrameCallback_(af);
    }
    if (drain) avcodec_flush_buffers(decoder.ctx);
  }
  swr_free(&swr);
  av_frame_free(&frame);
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
    {
      std::unique_lock<std::mutex> lock(frameMutex_);
      while (!frames_.empty() && frames_.front().serial != videoQueue_.serial()) frames_.pop_front();
      if (frames_.empty()) {
        frameCond_.notify_all();
        if (firstVideoReported_ && !bufferingOpen_ && state_ == PullStreamingState::PLAYING && !paused_ &&
            !eofReached_ && videoStreamIndex_ >= 0) {
          bufferingStartNs_ = NowNs();
          bufferingOpen_ = true;
          armStallWindow();
          lock.unlock();
          notify([](IPullerListener& l) { l.onBufferingStateChanged(true); });
        } else {
          lock.unlock();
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
      vp = frames_.front();
    }
    const double t = SteadySeconds();
    if (vp.serial != lastSerial || showOneWhilePaused_) {
      // A discontinuity: present at once and restart the timer.
      frameTimer = t;
      lastSerial = vp.serial;
      lastPts = vp.pts;
      videoClock_.set(vp.pts, vp.serial);
      if (std::isnan(externalClock_.get())) externalClock_.set(vp.pts, vp.serial);
      {
        std::lock_guard<std::mutex> lock(frameMutex_);
        if (!frames_.empty()) frames_.pop_front();
      }
      frameCond_.notify_all();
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
    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      if (!frames_.empty()) frames_.pop_front();
      // Late behind the audio clock and the next frame is due too: drop this one.
      if (audioIsMaster() && !frames_.empty() && frames_.front().serial == vp.serial &&
          t > frameTimer + std::max(0.0, frames_.front().pts - vp.pts) / rate) {
        frameCond_.notify_all();
        continue;
      }
    }
    frameCond_.notify_all();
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
  const int64_t now = NowNs();
  if (now - lastCatchSampleNs_ < 2'000'000'000) return;
  lastCatchSampleNs_ = now;
  if (appChoseRate_) {
    if (catching_) stopFrameCatching("app controls the rate");
    return;
  }
  const double band = backlog < 4000 ? 1.2 : backlog < 7000 ? 1.4 : 1.6;
  if (!catching_) {
    if (backlog > kCatchEnterMs) {
      catching_ = true;
      catchStartBacklogMs_ = backlog;
      catchRate_ = band;
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": 追帧 start, backlog=" << backlog << "ms enterAt=" << kCatchEnterMs
                          << "ms rate=" << band;
      applyRate(band);
      notify([&](IPullerListener& l) { l.onFrameCatchingStart(band); });
    }
    return;
  }
  if (backlog <= kCatchExitMs) {
    stopFrameCatching("caught up");
  } else if (backlog > 2 * catchStartBacklogMs_) {
    stopFrameCatching("backlog still growing — cannot catch up");
  } else if (std::abs(band - catchRate_) > 1e-9) {
    catchRate_ = band;
    RTC_LOG(LS_INFO) << "RtmpPuller" << ": 追帧 rate=" << band << " backlog=" << backlog << "ms (started at "
                     << catchStartBacklogMs_ << "ms)";
    applyRate(band);
    notify([&](IPullerListener& l) { l.onFrameCatchingStart(band); });
  }
}

void RtmpPuller::stopFrameCatching(const char* reason) {
  if (!catching_.exchange(false)) return;
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": 追帧 end (" << reason << "), restoring rate " << userRate_;
  catchRate_ = 1.0;
  catchStartBacklogMs_ = 0;
  applyRate(userRate_);
  notify([](IPullerListener& l) { l.onFrameCatchingEnd(); });
}

}  // namespace orvan::internal
