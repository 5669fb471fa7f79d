#include "streaming/live_push/rtmp_pusher.h"

#include <future>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/live_push/codec_records.h"
#include "streaming/live_push/rtmp_error_text.h"
#include "streaming/live_push/rtmp_url.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "RtmpPusher";
constexpr int kOpusPreSkip = 312;
constexpr int kOpusRate = 48000;
constexpr int64_t kAudioWorkerWaitMs = 100;
// An audio frame this much fresher than the anchor moves the anchor.
constexpr int64_t kAudioReanchorMs = 10;
// The AAC encoder holds this many samples back before its first packet.
constexpr int64_t kAacLookAheadSamples = 1024;

int64_t MsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RtmpPusher::RtmpPusher() : controlQueue_(Executor::Create("orvan-rtmp-control")) {}

RtmpPusher::~RtmpPusher() {
  if (controlQueue_ && controlQueue_->isCurrent()) {
    RTC_LOG(LS_ERROR) << kTag << ": destroyed on its own control queue";
  }
  release();
  if (controlQueue_ && !controlQueue_->isCurrent()) {
    controlQueue_->shutdown();
    controlQueue_->drain();
  }
}

void RtmpPusher::runOnControl(std::function<void()> step) {
  if (!controlQueue_ || controlQueue_->isCurrent()) {
    step();
    return;
  }
  std::promise<void> done;
  controlQueue_->post([&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

template <typename T>
T RtmpPusher::runOnControl(std::function<T()> step) {
  T result{};
  runOnControl(std::function<void()>([&] { result = step(); }));
  return result;
}

void RtmpPusher::reportState(StreamingState state, const std::string& message,
                             const std::map<std::string, std::any>& extra) {
  if (IPusherListener* listener = listener_.load()) listener->onStateUpdate(state, message, extra);
}

void RtmpPusher::reportError(int code, const std::string& message) {
  StreamingError error;
  error.code = code;
  error.message = message;
  if (IPusherListener* listener = listener_.load()) listener->onError(error);
}

bool RtmpPusher::isStreaming() const {
  PusherState s = state_.load();
  return s == PusherState::PUSHING || s == PusherState::PUSHING_WITH_PREVIEW;
}

bool RtmpPusher::hasLiveSession() const { return isStreaming() || connecting_.load(); }

bool RtmpPusher::initialize(const StreamConfig& config) {
  return runOnControl<bool>([&] { return initializeOnControl(config); });
}

bool RtmpPusher::initializeOnControl(const StreamConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() != PusherState::UNINITIALIZED) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized (state=" << static_cast<int>(state_.load()) << ")";
    return true;
  }
  config_ = config;
  maxRetries_ = config.reconnectLimit;
  retryIntervalMs_ = config.reconnectIntervalMs;
  state_.store(PusherState::INITIALIZED);
  reportState(StreamingState::IDLE, "Initialized");
  if (!videoSendQueue_) videoSendQueue_ = Executor::Create("orvan-rtmp-video-send", Executor::kHigh);
  RTC_LOG(LS_INFO) << kTag << ": Initialized " << config.width << "x" << config.height << "@" << config.fps;
  return true;
}

void RtmpPusher::release() {
  runOnControl([this] { releaseOnControl(); });
}

void RtmpPusher::releaseOnControl() {
  if (state_.load() == PusherState::UNINITIALIZED) return;
  stopAudioWorker();
  stopRequested_.store(true);
  listener_.store(nullptr);
  connecting_.store(false);
  state_.store(PusherState::UNINITIALIZED);
  stopTransport();
  std::shared_ptr<Executor> sendQueue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_.reset();
    sendQueue = std::move(videoSendQueue_);
  }
  if (sendQueue) {
    sendQueue->shutdown();
    sendQueue->drain();
  }
  RTC_LOG(LS_INFO) << kTag << ": release() completed successfully";
}

void RtmpPusher::setVideoEncoder(std::shared_ptr<IPushVideoEncoder> encoder) {
  runOnControl([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_ = std::move(encoder);
  });
}

bool RtmpPusher::startPush(const std::string& url, const std::string& tcUrl) {
  return runOnControl<bool>([&] { return startPushOnControl(url, tcUrl); });
}

bool RtmpPusher::startPushOnControl(const std::string& url, const std::string& tcUrl) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == PusherState::UNINITIALIZED) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized (state=UNINITIALIZED)";
      reportError(0, "Not initialized");
      return false;
    }
    if (isStreaming() || connecting_.load()) {
      RTC_LOG(LS_WARNING) << kTag << ": Already streaming or connecting (state=" << static_cast<int>(state_.load())
                          << ")";
      return true;
    }
    stopRequested_.store(false);
    retryCount_.store(0);
    pushUrl_ = url;
    tcUrl_ = tcUrl;
    connecting_.store(true);
  }
  reportState(StreamingState::CONNECTING, "Connecting to server");
  RTC_LOG(LS_INFO) << kTag << ": Platform start stream to " << RedactStreamUrl(url);
  ++connectGeneration_;
  joinConnectThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connecting_.load() || state_.load() == PusherState::UNINITIALIZED) {
      RTC_LOG(LS_INFO) << kTag << ": platformStartStream() cancelled before encoder init";
      connecting_.store(false);
      reportState(StreamingState::FAILED, "Failed to connect");
      reportError(0, "Failed to start stream");
      return false;
    }
    resetStreamTimelineLocked();
  }
  startConnectAttempt();
  RTC_LOG(LS_INFO) << kTag << ": Stream connection initiated to " << RedactStreamUrl(url);
  return true;
}

void RtmpPusher::stopPush() {
  runOnControl([this] { stopPushOnControl(); });
}

void RtmpPusher::stopPushOnControl() {
  stopAudioWorker();
  PusherState after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isStreaming() && !connecting_.load()) {
      RTC_LOG(LS_INFO) << kTag << ": Not pushing, nothing to stop (state=" << static_cast<int>(state_.load()) << ")";
      return;
    }
    stopRequested_.store(true);
    connecting_.store(false);
    PusherState s = state_.load();
    after = s == PusherState::PUSHING_WITH_PREVIEW ? PusherState::PREVIEWING
            : s == PusherState::PUSHING            ? PusherState::INITIALIZED
                                                   : s;
  }
  stopTransport();
  if (state_.load() != PusherState::UNINITIALIZED) state_.store(after);
  reportState(StreamingState::STOPPED, "Stream stopped");
  RTC_LOG(LS_INFO) << kTag << ": Stream stopped, state=" << static_cast<int>(state_.load());
}

void RtmpPusher::stopTransport() {
  RTC_LOG(LS_INFO) << kTag << ": Platform stop stream";
  stopRequested_.store(true);
  ++connectGeneration_;
  std::shared_ptr<FFmpegRtmpClient> client;
  std::shared_ptr<FFmpegRtmpClient> attempt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = std::move(client_);
    attempt = std::move(attemptClient_);
    audioParamsSent_ = false;
  }
  // A connect blocked in its open gives up now instead of after its timeout.
  if (attempt) attempt->abort();
  if (client) client->disconnect();
  joinConnectThread();
}

void RtmpPusher::joinConnectThread() {
  if (connectThread_.joinable()) connectThread_.join();
}

void RtmpPusher::setVideoBitrate(int kbps) {
  if (kbps < 1) return;
  runOnControl([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    setVideoBitrateLocked(kbps);
  });
}

void RtmpPusher::setVideoBitrateLocked(int kbps) {
  config_.videoBitrate = kbps * 1000;
  const int current = dbr_.setConfigured(kbps);
  if (encoder_) encoder_->setBitrate(current * 1000);
  stats_.targetBitrateKbps = current;
}

void RtmpPusher::updateConfig(const StreamConfig& config) {
  runOnControl([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    const int oldBitrate = config_.videoBitrate;
    config_ = config;
    if (config.videoBitrate != oldBitrate && config.videoBitrate >= 1000) {
      setVideoBitrateLocked(config.videoBitrate / 1000);
      config_.videoBitrate = config.videoBitrate;
    }
    maxRetries_ = config.reconnectLimit;
    retryIntervalMs_ = config.reconnectIntervalMs;
  });
}

StreamingStats RtmpPusher::getStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// ---- connect attempts ----

void RtmpPusher::startConnectAttempt() {
  joinConnectThread();
  const uint64_t attemptId = connectGeneration_.load();
  auto client = std::make_shared<FFmpegRtmpClient>();
  std::string url, tcUrl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = pushUrl_;
    tcUrl = tcUrl_;
    if (config_.xorKey.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": payload scrambling = OFF (no xorKey)";
    } else if (!client->setXorKey(config_.xorKey)) {
      RTC_LOG(LS_ERROR) << kTag << ": failed to apply xorKey to the RTMP client";
    }
    client->setVideoFps(config_.fps);
    dbr_.reset(config_.videoBitrate / 1000, config_.fps);
    stats_.targetBitrateKbps = dbr_.currentKbps();
    attemptClient_ = client;
  }
  std::weak_ptr<Executor> queue = controlQueue_;
  client->setStateCallback([this, queue, attemptId](RtmpConnectionState state, const std::string& message) {
    if (state != RtmpConnectionState::FAILED) return;
    if (auto q = queue.lock()) q->post([this, attemptId, message] { onConnectFailed(attemptId, message); });
  });
  client->setErrorCallback([this, queue, attemptId](int code, const std::string& message) {
    if (auto q = queue.lock()) q->post([this, attemptId, code, message] { onTransportError(attemptId, code, message); });
  });
  client->setKeyFrameRequestCallback([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (encoder_) encoder_->requestKeyFrame();
  });
  client->setCongestionCallback([this](int valueMs, bool writeLatency) { onCongestionEvent(valueMs, writeLatency); });
  connectFailureReported_ = false;
  connectThread_ = std::thread([this, queue, client, url, tcUrl, attemptId] {
    RTC_LOG(LS_INFO) << kTag << ": RTMP connection thread - connect() to " << RedactStreamUrl(url)
                     << " tcUrl=" << (tcUrl.empty() ? "(default)" : RedactStreamUrl(tcUrl));
    bool ok = client->connect(url, tcUrl, kRtmpConnectTimeoutMs);
    if (auto q = queue.lock()) {
      q->post([this, client, ok, attemptId] { onConnectAttemptDone(attemptId, client, ok); });
    }
  });
}

void RtmpPusher::onConnectFailed(uint64_t attemptId, const std::string& reason) {
  if (attemptId != connectGeneration_.load() || stopRequested_.load()) return;
  connectFailureReported_ = true;
  handleConnectionFailed(reason);
}

void RtmpPusher::onConnectAttemptDone(uint64_t attemptId, const std::shared_ptr<FFmpegRtmpClient>& client, bool ok) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attemptClient_ == client) attemptClient_.reset();
  }
  if (attemptId != connectGeneration_.load() || stopRequested_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": stale RTMP connect result (stopped or superseded), dropping";
    client->disconnect();
    return;
  }
  if (ok) {
    RTC_LOG(LS_INFO) << kTag << ": RTMP connected, storing client";
    storeConnectedClient(client);
    handleConnectionSuccess();
    return;
  }
  client->disconnect();
  if (connectFailureReported_) return;
  onPushFailed();
  reportState(StreamingState::FAILED, "Failed to connect to RTMP server");
  reportError(0, "Failed to connect to RTMP server");
}

void RtmpPusher::storeConnectedClient(const std::shared_ptr<FFmpegRtmpClient>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_ = client;
  client->setExpectVideo(encoder_ != nullptr);
  const int channels = config_.stereo ? 2 : 1;
  if (config_.audioCodec == 1) {
    const int opusChannels = encoderAudioChannels_ > 0 ? encoderAudioChannels_ : channels;
    std::vector<uint8_t> head =
        encoderAudioConfig_.empty() ? BuildOpusHead(opusChannels, kOpusRate, kOpusPreSkip) : encoderAudioConfig_;
    client->setAudioCodecParams(RtmpAudioCodec::OPUS, head, kOpusRate, opusChannels);
    audioParamsSent_ = true;
  } else if (encoderAudioRate_ > 0 && encoderAudioChannels_ > 0) {
    // What the encoder produces, not the configured rate: an FLV header that
    // announces 44.1 kHz for 48 kHz frames plays slow and drifts.
    std::vector<uint8_t> asc = encoderAudioConfig_.empty()
                                   ? GenerateAudioSpecificConfig(encoderAudioRate_, encoderAudioChannels_)
                                   : encoderAudioConfig_;
    client->setAudioCodecParams(RtmpAudioCodec::AAC, asc, encoderAudioRate_, encoderAudioChannels_);
    audioParamsSent_ = true;
  } else if (config_.audioSampleRate > 0) {
    client->setAudioCodecParams(RtmpAudioCodec::AAC, GenerateAudioSpecificConfig(config_.audioSampleRate, channels),
                                config_.audioSampleRate, channels);
    audioParamsSent_ = true;
  }
  if (encoder_) encoder_->requestKeyFrame();
}

void RtmpPusher::handleConnectionSuccess() {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == PusherState::UNINITIALIZED || stopRequested_.load()) {
      RTC_LOG(LS_INFO) << kTag << ": Ignoring connection success after stop/release";
      return;
    }
    retryCount_.store(0);
    connecting_.store(false);
    PusherState s = state_.load();
    if (s == PusherState::PREVIEWING) state_.store(PusherState::PUSHING_WITH_PREVIEW);
    if (s == PusherState::INITIALIZED) state_.store(PusherState::PUSHING);
    url = pushUrl_;
  }
  startAudioWorker();
  // The URL in the report is redacted like every log line: the listener's
  // texts end up in logs too.
  reportState(StreamingState::STREAMING, "Publishing",
              {{"protocol", std::string("rtmp")}, {"url", RedactStreamUrl(url)}});
  RTC_LOG(LS_INFO) << kTag << ": Connection successful, state=" << static_cast<int>(state_.load());
}

void RtmpPusher::handleConnectionFailed(const std::string& reason) {
  if (stopRequested_.load()) return;
  const std::string text = MapRtmpErrorReason(reason);
  RTC_LOG(LS_ERROR) << kTag << ": Connection failed: " << text;
  if (IsFatalRtmpError(reason)) {
    RTC_LOG(LS_WARNING) << kTag << ": fatal error, not retrying: " << reason;
    onPushFailed();
    reportState(StreamingState::FAILED, text);
    reportError(0, text);
    return;
  }
  if (scheduleRetry(text)) return;
  onPushFailed();
  reportState(StreamingState::FAILED, "Max retries reached: " + text);
  reportError(0, "Max retries reached");
}

bool RtmpPusher::scheduleRetry(const std::string& text) {
  int max = 0;
  int64_t interval = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    max = maxRetries_;
    interval = retryIntervalMs_;
  }
  if (retryCount_.load() >= max) {
    RTC_LOG(LS_WARNING) << kTag << ": Max retries (" << max << ") reached";
    return false;
  }
  const int n = ++retryCount_;
  reportState(StreamingState::RECONNECTING, "Retry " + std::to_string(n) + "/" + std::to_string(max) + ": " + text);
  RTC_LOG(LS_INFO) << kTag << ": Scheduling retry " << n << "/" << max << " in " << interval << "ms";
  const uint64_t generation = connectGeneration_.load();
  controlQueue_->postDelayed(
      [this, generation, n, max] {
        if (generation != connectGeneration_.load() || stopRequested_.load()) return;
        RTC_LOG(LS_INFO) << kTag << ": retrying connection " << n << "/" << max;
        startConnectAttempt();
      },
      static_cast<int32_t>(interval));
  return true;
}

void RtmpPusher::onPushFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  PusherState s = state_.load();
  if (s == PusherState::PUSHING_WITH_PREVIEW) state_.store(PusherState::PREVIEWING);
  if (s == PusherState::PUSHING) state_.store(PusherState::INITIALIZED);
  connecting_.store(false);
}

void RtmpPusher::onTransportError(uint64_t attemptId, int code, const std::string& message) {
  if (attemptId != connectGeneration_.load() || stopRequested_.load()) return;
  RTC_LOG(LS_ERROR) << kTag << ": RTMP error " << code << ": " << message;
  if (code == kRtmpErrorResolutionChanged) {
    restartTransportForResolutionChange();
    return;
  }
  reportError(0, message);
}

void RtmpPusher::restartTransportForResolutionChange() {
  std::shared_ptr<FFmpegRtmpClient> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isStreaming()) return;
    old = std::move(client_);
    resetStreamTimelineLocked();
  }
  RTC_LOG(LS_WARNING) << kTag << ": Video resolution changed mid-stream. "
                      << "Reconnecting RTMP so the new resolution gets a fresh FLV header.";
  ++connectGeneration_;
  if (old) old->disconnect();
  reportState(StreamingState::RECONNECTING, "Resolution changed, reconnecting...");
  retryCount_.store(0);
  startConnectAttempt();
}

// ---- media path ----

void RtmpPusher::resetStreamTimelineLocked() {
  streamStarted_ = false;
  statsWindowStarted_ = false;
  audioParamsSent_ = false;
  audioAnchored_ = false;
  lastVideoTs_ = 0;
  lastVideoWallMs_ = 0;
  audioOffsetMs_ = 0;
  lastAudioTs_ = -1;
  stats_.mediaRemoteIP.clear();
}

void RtmpPusher::pushEncodedVideoFrame(const EncodedVideoFrame& frame) {
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = videoSendQueue_;
  }
  if (!queue) return;
  queue->post([this, copy = frame] { deliverEncodedVideoFrame(copy); });
}

void RtmpPusher::deliverEncodedVideoFrame(const EncodedVideoFrame& frame) {
  std::shared_ptr<FFmpegRtmpClient> client;
  int64_t t = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isStreaming() || !client_) return;
    stats_.width = frame.width;
    stats_.height = frame.height;
    stats_.videoCodec = frame.codec == VideoCodecType::H265 ? "H.265" : "H.264";
    if (stats_.videoDecoder.empty() && encoder_) stats_.videoDecoder = encoder_->name();
    if (!client_->isConnected()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!streamStarted_) {
      streamStarted_ = true;
      streamStartTime_ = now;
      lastVideoTs_ = 0;
      lastVideoWallMs_ = 0;
      RTC_LOG(LS_INFO) << kTag << ": Stream started (video first), using shared wall clock timing";
    }
    t = MsBetween(streamStartTime_, now);
    if (lastVideoWallMs_ > 0 && t - lastVideoWallMs_ > 1000) {
      RTC_LOG(LS_INFO) << kTag << ": video still " << t - lastVideoWallMs_
                       << "ms with no new frame (keeping real timeline)";
    }
    lastVideoWallMs_ = t;
    t = std::max(t, lastVideoTs_ + 1);
    lastVideoTs_ = t;
    dbrMaybeRecoverLocked();
    client = client_;
    if (!statsWindowStarted_) {
      statsWindowStarted_ = true;
      statsWindowStart_ = now;
      windowFrames_ = windowVideoBytes_ = windowAudioBytes_ = 0;
    }
    ++windowFrames_;
    windowVideoBytes_ += static_cast<int64_t>(frame.data.size());
    stats_.videoBytesSent += static_cast<int64_t>(frame.data.size());
    const int64_t elapsed = MsBetween(statsWindowStart_, now);
    if (elapsed >= 1000) {
      stats_.fps = static_cast<int32_t>((elapsed / 2 + windowFrames_ * 1000) / elapsed);
      stats_.videoBitrateKbps = static_cast<int32_t>(windowVideoBytes_ * 8 / elapsed);
      stats_.totalBitrateBps = int64_t{stats_.videoBitrateKbps} * 1000;
      stats_.audioBitrateKbps = static_cast<int32_t>(windowAudioBytes_ * 8 / elapsed);
      const double rtt = client_->getUplinkRttMs();
      if (rtt >= 0) stats_.rttMs = rtt;
      if (stats_.mediaRemoteIP.empty() && !pushUrl_.empty()) {
        size_t scheme = pushUrl_.find("://");
        size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        std::string authority = pushUrl_.substr(start, pushUrl_.find('/', start) - start);
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority = authority.substr(at + 1);
        size_t colon = authority.rfind(':');
        int port = colon == std::string::npos ? 0 : atoi(authority.c_str() + colon + 1);
        stats_.mediaRemoteIP = authority.substr(0, colon);
        stats_.mediaRemotePort = port >= 1 ? port : kDefaultRtmpPort;
        stats_.mediaTransport = "tcp";
      }
      if (statsReportCounter_ > 0) {
        statsReportCounter_ = 0;
        RTC_LOG(LS_INFO) << kTag << ": [sender-stats] videoKbps=" << stats_.videoBitrateKbps
                         << " audioKbps=" << stats_.audioBitrateKbps << " fps=" << stats_.fps << " size="
                         << stats_.width << "x" << stats_.height << " target=" << dbr_.currentKbps() << "kbps";
      } else {
        ++statsReportCounter_;
      }
      statsWindowStart_ = now;
      windowFrames_ = windowVideoBytes_ = windowAudioBytes_ = 0;
    }
  }
  const RtmpVideoCodec codec = frame.codec == VideoCodecType::H265 ? RtmpVideoCodec::HEVC : RtmpVideoCodec::H264;
  if (frame.isKeyFrame && !frame.sps.empty() && !frame.pps.empty()) {
    client->setVideoCodecParams(codec, frame.vps, frame.sps, frame.pps, frame.width, frame.height);
  }
  client->sendVideoPacket(frame.data.data(), frame.data.size(), t, t, frame.isKeyFrame);
}

void RtmpPusher::pushEncodedAudioFrame(const EncodedAudioFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frame.codecConfig.empty()) encoderAudioConfig_ = frame.codecConfig;
    if (frame.sampleRate > 0) encoderAudioRate_ = frame.sampleRate;
    if (frame.channels > 0) encoderAudioChannels_ = frame.channels;
  }
  if (!isStreaming() || !audioWorkerRunning_.load()) return;
  {
    std::lock_guard<std::mutex> lock(audioLock_);
    encodedAudioQueue_.push_back(frame);
  }
  audioSignal_.notify_one();
}

void RtmpPusher::setAudioEncoderFormat(int sampleRate, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new encoder: its first frame brings its own configuration record; the
  // last encoder's (perhaps of another codec) no longer holds.
  encoderAudioConfig_.clear();
  encoderAudioRate_ = sampleRate;
  encoderAudioChannels_ = channels;
}

void RtmpPusher::startAudioWorker() {
  if (audioWorkerRunning_.exchange(true)) return;
  audioWorker_ = std::thread([this] { audioWorkerLoop(); });
  RTC_LOG(LS_INFO) << kTag << ": Audio worker thread started";
}

void RtmpPusher::stopAudioWorker() {
  if (!audioWorkerRunning_.exchange(false)) return;
  audioSignal_.notify_all();
  if (audioWorker_.joinable()) audioWorker_.join();
  RTC_LOG(LS_INFO) << kTag << ": Audio worker thread stopped";
}

void RtmpPusher::audioWorkerLoop() {
  while (audioWorkerRunning_.load()) {
    std::unique_lock<std::mutex> lock(audioLock_);
    audioSignal_.wait_for(lock, std::chrono::milliseconds(kAudioWorkerWaitMs),
                          [this] { return !encodedAudioQueue_.empty() || !audioWorkerRunning_.load(); });
    if (encodedAudioQueue_.empty()) continue;
    EncodedAudioFrame frame = std::move(encodedAudioQueue_.front());
    encodedAudioQueue_.pop_front();
    lock.unlock();
    if (isStreaming()) processAudioFrame(frame);
  }
  std::lock_guard<std::mutex> lock(audioLock_);
  encodedAudioQueue_.clear();
}

void RtmpPusher::processAudioFrame(const EncodedAudioFrame& frame) {
  std::shared_ptr<FFmpegRtmpClient> client;
  bool sendParams = false;
  std::vector<uint8_t> config;
  int rate = 0, channels = 0;
  int64_t t = 0;
  const bool opus = frame.codec == AudioCodecType::Opus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isStreaming() || !client_) return;
    client = client_;
    if (!audioParamsSent_) {
      if (opus) {
        config = frame.codecConfig.empty() ? BuildOpusHead(frame.channels, kOpusRate, kOpusPreSkip) : frame.codecConfig;
        rate = kOpusRate;
        channels = frame.channels;
        sendParams = true;
      } else if (!frame.codecConfig.empty()) {
        config = frame.codecConfig;
        sendParams = true;
      } else if (frame.sampleRate >= 1 && frame.channels >= 1) {
        config = GenerateAudioSpecificConfig(frame.sampleRate, frame.channels);
        sendParams = true;
      }
      if (!opus) {
        rate = frame.sampleRate;
        channels = frame.channels;
      }
      audioParamsSent_ = sendParams;
    }
    stats_.audioCodec = opus ? "Opus" : "AAC";
    if (!client->isConnected()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!streamStarted_) {
      streamStarted_ = true;
      streamStartTime_ = now;
      RTC_LOG(LS_INFO) << kTag << ": Stream started (audio first), using shared wall clock timing";
    }
    const int64_t p = frame.ptsNs / 1000000;
    // A frame cannot reach us sooner than its codec allows (the frame's own
    // samples plus the encoder's look-ahead); that much of its age belongs to
    // the codec, and video is stamped on arrival with no such delay, so it is
    // taken out of the anchor.
    const int64_t codecDelayMs =
        frame.sampleRate > 0
            ? (int64_t{frame.samplesPerChannel} + (opus ? kOpusPreSkip : kAacLookAheadSamples)) * 1000 / frame.sampleRate
            : 0;
    if (!audioAnchored_) {
      audioOffsetMs_ = MsBetween(streamStartTime_, now) - p - codecDelayMs;
      audioAnchored_ = true;
      RTC_LOG(LS_INFO) << kTag << ": Audio pts anchored: sample-clock " << p << "ms -> timeline "
                       << p + audioOffsetMs_ << "ms";
    } else if (const int64_t fresher = MsBetween(streamStartTime_, now) - p - codecDelayMs;
               fresher < audioOffsetMs_ - kAudioReanchorMs) {
      // The first frame came late (its producer or encoder was catching up):
      // the anchor follows the freshest frame, or the lag at the start would
      // stay between sound and picture for the whole push.
      RTC_LOG(LS_INFO) << kTag << ": Audio pts re-anchored " << audioOffsetMs_ - fresher << "ms earlier";
      audioOffsetMs_ = fresher;
    }
    t = std::max(audioOffsetMs_ + p, lastAudioTs_ + 1);
    lastAudioTs_ = t;
    windowAudioBytes_ += static_cast<int64_t>(frame.data.size());
    stats_.audioBytesSent += static_cast<int64_t>(frame.data.size());
  }
  if (sendParams) {
    client->setAudioCodecParams(opus ? RtmpAudioCodec::OPUS : RtmpAudioCodec::AAC, config, rate, channels);
  }
  client->sendAudioPacket(frame.data.data(), frame.data.size(), t);
}

// ---- dynamic bitrate ----

void RtmpPusher::onCongestionEvent(int valueMs, bool writeLatency) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<DynamicBitrate::Step> step = dbr_.onCongestion(writeLatency, SteadyMs());
  if (!step) return;
  RTC_LOG(LS_WARNING) << kTag << ": DBR throttle DOWN (" << (writeLatency ? "soft/write-latency " : "hard/backlog ")
                      << valueMs << "ms) -> " << step->kbps << "kbps @" << step->fps << "fps";
  applyEncoderRateLocked(step->kbps, step->fps);
}

void RtmpPusher::dbrMaybeRecoverLocked() {
  std::optional<DynamicBitrate::Step> step = dbr_.maybeRecover(SteadyMs());
  if (!step) return;
  RTC_LOG(LS_INFO) << kTag << ": DBR recover UP -> " << step->kbps << "kbps @" << step->fps << "fps (soft ceiling "
                   << step->limitKbps << ")";
  applyEncoderRateLocked(step->kbps, step->fps);
}

void RtmpPusher::applyEncoderRateLocked(int kbps, int fps) {
  stats_.targetBitrateKbps = kbps;
  if (!encoder_) return;
  encoder_->setBitrate(kbps * 1000);
  encoder_->setFrameRate(fps);
}

}  // namespace orvan::internal
