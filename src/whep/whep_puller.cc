#include "whep/whep_puller.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"
#include "internal/webrtc_compat.h"
#include "platform/audio_hal.h"
#include "platform/network_reachability.h"
#include "streaming/audio_devices/audio_device_switching.h"
#include "whep/reconnect_policy.h"
#include "whep/whep_webrtc_impl.h"
#include "whip/media_exchange.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WhepPuller";
constexpr char kProtocol[] = "whep";
constexpr char kCallbackQueueName[] = "whep_cb";
constexpr char kSupervisorThreadName[] = "whep_session";
constexpr char kSlotContentType[] = "text/plain; charset=utf-8";
constexpr auto kSlotRequestTimeout = std::chrono::seconds(10);
// Audio ticks without a decoded frame before video counts as gone (~3 s).
constexpr int kAudioOnlyTicks = 11;
constexpr auto kSlotSourcePoll = std::chrono::milliseconds(500);
// A session grows to at least this many times its slots: every renegotiation
// offers all slots so far, so growing one slot per bind made the server
// negotiate as many offers as members came, each longer than the last.
constexpr int kSlotGrowthFactor = 2;

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool IsRejection(int status) { return status == 400 || status == 401 || status == 404 || status == 410; }

}  // namespace

const char* WhepPullStateName(WhepPullState state) {
  switch (state) {
    case WhepPullState::kIdle: return "IDLE";
    case WhepPullState::kConnecting: return "CONNECTING";
    case WhepPullState::kBuffering: return "BUFFERING";
    case WhepPullState::kPlaying: return "PLAYING";
    case WhepPullState::kReconnecting: return "RECONNECTING";
    case WhepPullState::kPaused: return "PAUSED";
    case WhepPullState::kStopped: return "STOPPED";
    case WhepPullState::kFailed: return "FAILED";
  }
  return "UNKNOWN";
}

struct WhepPuller::SlotAnswer {
  bool answered = false;
  int status = 0;
  std::string error;
  whip::ResourceAnswer raw;
};

WhepPuller::WhepPuller() = default;

WhepPuller::~WhepPuller() {
  release();
  // Tasks still queued see callbackQueueRunning_ false and do nothing.
  callbackQueue_.reset();
}

void WhepPuller::setListener(IWhepPullerListener* listener) { listener_ = listener; }

void WhepPuller::setErrorCallback(std::function<void(const StreamingError&)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorCallback_ = std::move(callback);
}

void WhepPuller::setVideoFrameCallback(VideoFrameCallback callback) {
  std::atomic_store(&videoCallback_, std::make_shared<VideoFrameCallback>(std::move(callback)));
}

void WhepPuller::setAudioFrameCallback(AudioFrameCallback callback) {
  std::atomic_store(&audioCallback_, std::make_shared<AudioFrameCallback>(std::move(callback)));
}

void WhepPuller::setTimings(const Timings& timings) {
  std::lock_guard<std::mutex> lock(mutex_);
  timings_ = timings;
}

// --- callback queue ---

void WhepPuller::ensureCallbackQueue() {
  if (callbackQueue_) {
    callbackQueueRunning_ = true;
    return;
  }
  taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
  callbackQueue_ = taskQueueFactory_->CreateTaskQueue(kCallbackQueueName, webrtc::TaskQueueFactory::Priority::NORMAL);
  callbackQueueRunning_ = true;
}

void WhepPuller::postCallback(std::function<void()> task) {
  if (!callbackQueue_ || !callbackQueueRunning_) return;
  callbackQueue_->PostTask([this, task = std::move(task)] {
    if (callbackQueueRunning_) task();
  });
}

void WhepPuller::postDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  if (!callbackQueue_ || !callbackQueueRunning_) return;
  callbackQueue_->PostDelayedTask(
      [this, task = std::move(task)] {
        if (callbackQueueRunning_) task();
      },
      webrtc::TimeDelta::Millis(delay.count()));
}

void WhepPuller::postStateUpdate(WhepPullState state, const std::string& message) {
  postCallback([this, state, message] {
    RTC_LOG(LS_INFO) << "[PULLER] state=" << WhepPullStateName(state) << ", msg=" << message;
    if (IWhepPullerListener* listener = listener_.load()) listener->onPullStateUpdate(state, message, {});
  });
}

void WhepPuller::postError(const StreamingError& error) {
  postCallback([this, error] {
    RTC_LOG(LS_ERROR) << "[PULLER] error: " << error.message;
    if (IWhepPullerListener* listener = listener_.load()) {
      listener->onPullError(error);
      return;
    }
    std::function<void(const StreamingError&)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = errorCallback_;
    }
    if (callback) callback(error);
  });
}

void WhepPuller::postFirstVideoFrame(int width, int height) {
  postCallback([this, width, height] {
    if (IWhepPullerListener* listener = listener_.load()) listener->onFirstVideoFrame(width, height);
  });
}

void WhepPuller::postVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  postCallback([=, this] {
    if (IWhepPullerListener* listener = listener_.load()) {
      listener->onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
    }
  });
}

void WhepPuller::postFirstAudioFrame(int sampleRate, int channels) {
  postCallback([this, sampleRate, channels] {
    if (IWhepPullerListener* listener = listener_.load()) listener->onFirstAudioFrame(sampleRate, channels);
  });
}

void WhepPuller::dispatchReconnectState(bool entering, int attempt, int maxAttempts, const std::string& detail) {
  if (maxAttempts >= 1) attempt = std::min(attempt, maxAttempts);
  if (attempt == 0) return;
  const int enteringFlag = entering ? 1 : 0;
  if (enteringFlag == lastReconnectEntering_.load() && (!entering || attempt == lastReconnectAttempt_.load())) return;
  lastReconnectEntering_ = enteringFlag;
  lastReconnectAttempt_ = attempt;
  WhepReconnectInfo info;
  info.entering = entering;
  info.attempt = attempt;
  info.maxAttempts = maxAttempts;
  info.protocol = kProtocol;
  info.networkAvailable = NetworkReachability().available();
  info.videoAvailable = videoAvailable_.load();
  postCallback([this, info, detail] {
    RTC_LOG(LS_INFO) << "[PULLER] reconnect entering=" << info.entering << " attempt=" << info.attempt << "/"
                     << info.maxAttempts << " protocol=" << info.protocol << " video=" << info.videoAvailable
                     << " detail=" << detail;
    if (IWhepPullerListener* listener = listener_.load()) listener->onReconnectStateChanged(info, detail);
  });
}

void WhepPuller::dispatchStall(bool stalled, const std::string& reason) {
  postCallback([this, stalled, reason] {
    RTC_LOG(LS_INFO) << "[PULLER] playback " << (stalled ? "STALLED" : "resumed") << " (" << reason << ")";
    if (IWhepPullerListener* listener = listener_.load()) listener->onPlaybackStallStateChanged(stalled, reason);
  });
}

bool WhepPuller::videoSizeChanged(int width, int height, int rotation, int& displayWidth, int& displayHeight) {
  if (width <= 0 || height <= 0) return false;
  const int64_t key = (static_cast<int64_t>(width) << 40) | (static_cast<int64_t>(height) << 16) |
                      ((rotation & 0x1FF) + 1);
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    if (key == lastSizeKey_) return false;
    lastSizeKey_ = key;
  }
  const bool swapped = rotation == 90 || rotation == 270;
  displayWidth = swapped ? height : width;
  displayHeight = swapped ? width : height;
  RTC_LOG(LS_INFO) << "[PULLER] video size: decoded " << width << "x" << height << ", rotation " << rotation
                   << ", display " << displayWidth << "x" << displayHeight;
  return true;
}

// --- session signals ---

void WhepPuller::notifySession() {
  { std::lock_guard<std::mutex> lock(sessionMutex_); }
  sessionChanged_.notify_all();
}

void WhepPuller::signalSessionUp() {
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    sessionUp_ = true;
  }
  sessionChanged_.notify_all();
}

void WhepPuller::signalSessionFailure(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (lastFailureReason_.empty()) lastFailureReason_ = reason;
    sessionFailed_ = true;
  }
  sessionChanged_.notify_all();
}

void WhepPuller::reportConnectOutcome(WhepConnectOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (connectOutcomeSet_) return;
    connectOutcomeSet_ = true;
    connectOutcome_ = outcome;
  }
  sessionChanged_.notify_all();
}

WhepConnectOutcome WhepPuller::waitForConnectOutcome(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(sessionMutex_);
  const WhepPullState state = state_.load();
  if (!connectOutcomeSet_ && (state == WhepPullState::kIdle || state == WhepPullState::kStopped)) {
    return WhepConnectOutcome::kStopped;
  }
  if (!sessionChanged_.wait_for(lock, wait, [this] { return connectOutcomeSet_; })) {
    return WhepConnectOutcome::kTimedOut;
  }
  return connectOutcome_;
}

// --- lifecycle ---

bool WhepPuller::initialize(const WhepPullConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return true;
  config_ = config;
  slotCount_ = std::clamp(config.slotCount, 1, kWhepMaxSlots);
  config_.slotCount = slotCount_;
  ensureCallbackQueue();
  webrtc_ = std::make_unique<WebRTCImpl>(this);
  if (!webrtc_->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize WebRTC";
    webrtc_.reset();
    return false;
  }
  initialized_ = true;
  state_ = WhepPullState::kIdle;
  {
    std::lock_guard<std::mutex> device(deviceMutex_);
    appliedPlayoutValid_ = false;
  }
  if (!playbackDeviceId().empty()) applyPlaybackDevice();
  RTC_LOG(LS_INFO) << kTag << ": Initialized, protocol=WHEP";
  return true;
}

bool WhepPuller::startPull(const std::string& url, const std::string&) {
  if (negotiationThread_.joinable()) {
    RTC_LOG(LS_WARNING) << kTag << ": startPull with a session already running — stopping it first";
    stopPull();
  }
  bool sessionOnly = false;
  std::string sessionStream, sessionQuery;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || !webrtc_) return false;
    sessionOnly = config_.sessionOnly;
    std::string playUrl = url;
    if (sessionOnly) {
      std::string base;
      if (!SplitSessionUrl(url, base, sessionStream, sessionQuery)) {
        RTC_LOG(LS_ERROR) << kTag << ": sessionOnly: cannot split stream out of " << whip::UrlForLog(url);
        return false;
      }
      playUrl = base + "?session=1";
      sessionStream_ = sessionStream;
      sessionQuery_ = sessionQuery;
      RTC_LOG(LS_WARNING) << kTag << ": sessionOnly url=" << whip::UrlForLog(playUrl) << " stream=" << sessionStream;
    }
    url_ = playUrl;
  }
  shouldStop_ = false;
  firstVideoSeen_ = false;
  firstAudioSeen_ = false;
  for (auto& live : slotLive_) live = false;
  slotApiRejected_ = false;
  if (sessionOnly) bindSlotOnce(0, sessionStream, sessionQuery, nullptr, true);
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    sessionUp_ = false;
    sessionFailed_ = false;
    lastFailureReason_.clear();
    connectOutcomeSet_ = false;
  }
  iceDisconnected_ = false;
  rebuildRequested_ = false;
  state_ = WhepPullState::kConnecting;
  negotiationThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kSupervisorThreadName);
    supervisorLoop();
  });
  return true;
}

void WhepPuller::stopPull() {
  RTC_LOG(LS_WARNING) << kTag << ": stopPull start, state=" << WhepPullStateName(state_.load());
  if (state_.load() == WhepPullState::kIdle && !negotiationThread_.joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": stopPull noop for idle session";
    return;
  }
  shouldStop_ = true;
  notifySession();
  reportConnectOutcome(WhepConnectOutcome::kStopped);
  if (negotiationThread_.joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": stopPull joining negotiationThread";
    negotiationThread_.join();
  }
  WebRTCImpl* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    webrtc = webrtc_.get();
  }
  if (webrtc != nullptr) {
    RTC_LOG(LS_INFO) << kTag << ": stopPull joining httpThread";
    webrtc->setShuttingDown();
    webrtc->joinHttpThread();
    deleteWhepResource();
  }
  std::atomic_store(&previewPlayer_, std::shared_ptr<IVideoFrameSink>());
  if (webrtc != nullptr) webrtc->closePeerConnectionForStop();
  closeStallIfOpen("stopped");
  state_ = WhepPullState::kStopped;
  RTC_LOG(LS_INFO) << kTag << ": stopPull done";
}

void WhepPuller::release() {
  RTC_LOG(LS_INFO) << kTag << ": release start";
  stopPull();
  std::unique_ptr<WebRTCImpl> webrtc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    webrtc = std::move(webrtc_);
    initialized_ = false;
    state_ = WhepPullState::kIdle;
    callbackQueueRunning_ = false;
  }
  if (webrtc) webrtc->release();
  webrtc.reset();
  std::atomic_store(&previewPlayer_, std::shared_ptr<IVideoFrameSink>());
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

bool WhepPuller::isPlaying() const { return state_.load() == WhepPullState::kPlaying; }

WhepPullState WhepPuller::getState() const { return state_.load(); }

WhepPullConfig WhepPuller::configCopy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

std::string WhepPuller::currentUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void WhepPuller::setResourceUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  resourceUrl_ = url;
}

std::string WhepPuller::resourceUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resourceUrl_;
}

void WhepPuller::deleteWhepResource() {
  std::string resource;
  WebRTCImpl* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resource = std::move(resourceUrl_);
    resourceUrl_.clear();
    webrtc = webrtc_.get();
  }
  if (!resource.empty() && webrtc != nullptr) webrtc->deleteWhepResource(resource);
}

// --- supervisor ---

bool WhepPuller::waitSession(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(sessionMutex_);
  sessionChanged_.wait_for(lock, wait, [this] { return shouldStop_.load(); });
  return !shouldStop_;
}

bool WhepPuller::waitForSessionUp() {
  const auto wait = timings_.sessionUpWait;
  std::unique_lock<std::mutex> lock(sessionMutex_);
  const bool signalled =
      sessionChanged_.wait_for(lock, wait, [this] { return shouldStop_ || sessionUp_ || sessionFailed_; });
  if (shouldStop_) return false;
  if (signalled) return sessionUp_ && !sessionFailed_;
  if (lastFailureReason_.empty()) {
    lastFailureReason_ = "negotiation timed out after " + std::to_string(wait.count()) + "ms";
  }
  sessionFailed_ = true;
  return false;
}

std::string WhepPuller::monitorSession() {
  int64_t lastVideo = decodedVideoFrames_.load();
  int64_t lastAudio = audioDataCallbacks_.load();
  Clock::time_point lastMedia = Clock::now();
  Clock::time_point lastVideoCheck = lastMedia;
  int64_t checkedVideo = -1;
  int stalledSeconds = 0, progressingSeconds = 0, noVideoTicks = 0;
  Clock::time_point iceDownSince{};
  bool previousIceDown = false;
  if (shouldStop_) return {};
  while (!shouldStop_) {
    {
      std::unique_lock<std::mutex> lock(sessionMutex_);
      sessionChanged_.wait_for(lock, timings_.monitorTick,
                               [this] { return shouldStop_ || sessionFailed_ || rebuildRequested_; });
      if (shouldStop_) return {};
      if (sessionFailed_) return lastFailureReason_.empty() ? "session failed" : lastFailureReason_;
      if (rebuildRequested_) return {};
    }
    const bool iceDown = iceDisconnected_.load();
    const int64_t video = decodedVideoFrames_.load();
    const int64_t audio = audioDataCallbacks_.load();
    const Clock::time_point now = Clock::now();
    if (iceDown && previousIceDown && now - iceDownSince >= timings_.iceDisconnectedLimit) {
      return "ICE disconnected for " + std::to_string(timings_.iceDisconnectedLimit.count()) + "ms";
    }
    if (iceDown && !previousIceDown) iceDownSince = now;

    if (video != lastVideo) {
      if (!videoAvailable_.exchange(true)) {
        RTC_LOG(LS_WARNING) << kTag << ": upstream video back — video_available=true";
      }
      noVideoTicks = 0;
    } else if (audio != lastAudio) {
      if (noVideoTicks++ >= kAudioOnlyTicks && videoAvailable_.exchange(false)) {
        RTC_LOG(LS_WARNING) << kTag << ": upstream video gone (audio still arriving) — video_available=false";
      }
    }

    if (checkedVideo < 0) {
      if (video != 0) {
        checkedVideo = video;
        lastVideoCheck = now;
      }
    } else if (now - lastVideoCheck >= std::chrono::seconds(1)) {
      if (video == checkedVideo) {
        if (stalledSeconds >= 2 && !stallOpen_.exchange(true)) {
          dispatchStall(true, "no decoded video frame for " + std::to_string(stalledSeconds + 1) + "s");
        }
        ++stalledSeconds;
        progressingSeconds = 0;
      } else {
        if (progressingSeconds >= 1 && stallOpen_.exchange(false)) {
          dispatchStall(false, "decoded video frames for " + std::to_string(progressingSeconds + 1) + "s");
        }
        ++progressingSeconds;
        stalledSeconds = 0;
        checkedVideo = video;
      }
      lastVideoCheck = now;
    }

    if (video == lastVideo && audio == lastAudio) {
      if (configCopy().noMediaWatchdog && now - lastMedia >= timings_.noMediaLimit) {
        return "no media for " + std::to_string(timings_.noMediaLimit.count()) + "ms";
      }
    } else {
      lastMedia = now;
    }
    lastVideo = video;
    lastAudio = audio;
    previousIceDown = iceDown;
  }
  return {};
}

void WhepPuller::closeStallIfOpen(const std::string& reason) {
  if (stallOpen_.exchange(false)) dispatchStall(false, "session ended: " + reason);
}

void WhepPuller::teardownSessionForRetry() {
  WebRTCImpl* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    webrtc = webrtc_.get();
  }
  if (webrtc == nullptr) return;
  webrtc->setShuttingDown();
  webrtc->joinHttpThread();
  webrtc->closePeerConnectionForStop();
  deleteWhepResource();
  // The stack stays: it is shared with the publishers and other players of
  // this scene; the next attempt makes a new peer connection on it.
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionUp_ = false;
  sessionFailed_ = false;
  iceDisconnected_ = false;
  lastFailureReason_.clear();
}

void WhepPuller::supervisorLoop() {
  const WhepPullConfig config = configCopy();
  const bool persistent = config.persistentReconnect;
  int attempts = 0;
  Clock::time_point windowStart = Clock::now();
  Clock::time_point upSince = Clock::now();
  bool wasUp = false;
  bool reconnecting = false;
  lastReconnectEntering_ = -1;
  lastReconnectAttempt_ = 0;
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    lastSizeKey_ = 0;
  }
  const std::string url = currentUrl();
  postStateUpdate(WhepPullState::kConnecting, "Connecting to " + whip::UrlForLog(url));

  auto maxFor = [&] { return persistent ? 0 : reconnectCount(); };
  while (!shouldStop_) {
    WebRTCImpl* webrtc = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      webrtc = webrtc_.get();
    }
    if (webrtc == nullptr) break;
    webrtc->createOfferAndConnect();
    std::string reason;
    if (waitForSessionUp()) {
      reportConnectOutcome(WhepConnectOutcome::kUp);
      if (reconnecting) dispatchReconnectState(false, attempts, maxFor(), "Reconnected");
      upSince = Clock::now();
      if (config.sessionOnly && !waitForSlotSource(0, config.slotSourceWaitMs) && !shouldStop_) {
        signalSessionFailure("source not live");
      }
      reason = monitorSession();
      if (shouldStop_) break;
      if (rebuildRequested_.exchange(false)) {
        RTC_LOG(LS_WARNING) << kTag << ": [DEBUG] rebuilding session (does not spend reconnect budget)";
        teardownSessionForRetry();
        if (shouldStop_) break;
        state_ = WhepPullState::kConnecting;
        postStateUpdate(WhepPullState::kConnecting, "Reconnecting");
        wasUp = true;
        reconnecting = false;
        continue;
      }
      RTC_LOG(LS_WARNING) << kTag << ": session ended: " << reason;
      wasUp = true;
      reconnecting = false;
    }
    if (shouldStop_) break;

    // A failed pass.
    if (reason.empty()) {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      reason = lastFailureReason_.empty() ? "connection failed" : lastFailureReason_;
    }
    if (wasUp && Clock::now() - upSince > timings_.upLongEnough) attempts = 0;
    if (attempts == 0) windowStart = Clock::now();
    const int status = lastHttpStatus_.load();
    if (IsRejection(status)) {
      RTC_LOG(LS_ERROR) << kTag << ": WHEP rejected by server (HTTP " << status << "), not retrying: " << reason;
      reportConnectOutcome(WhepConnectOutcome::kRejected);
      if (reconnecting) dispatchReconnectState(false, attempts, maxFor(), "Rejected by server");
      closeStallIfOpen("terminal failure");
      state_ = WhepPullState::kFailed;
      postStateUpdate(WhepPullState::kFailed, "Rejected by server (HTTP " + std::to_string(status) + ")");
      StreamingError error;
      error.message = "WHEP rejected by server (HTTP " + std::to_string(status) + ")";
      error.reportedCode = kWhepRejectedByServerCode;
      postError(error);
      break;
    }
    reportConnectOutcome(WhepConnectOutcome::kFailed);
    const int maxAttempts = maxFor();
    bool giveUp = false;
    if (!persistent) {
      if (maxAttempts <= 0) {
        RTC_LOG(LS_ERROR) << kTag << ": " << reason << ", reconnect disabled";
        closeStallIfOpen("terminal failure");
        state_ = WhepPullState::kFailed;
        postStateUpdate(WhepPullState::kFailed, reason);
        StreamingError error;
        error.message = reason;
        postError(error);
        break;
      }
      giveUp = attempts >= maxAttempts;
      ++attempts;
    } else {
      ++attempts;
      giveUp = Clock::now() - windowStart >= timings_.persistentWindow;
    }
    if (giveUp) {
      if (persistent) {
        RTC_LOG(LS_ERROR) << kTag << ": reconnect window (20 min) exceeded after " << (attempts - 1)
                          << " attempts, last reason: " << reason;
      } else {
        RTC_LOG(LS_ERROR) << kTag << ": reconnect budget exhausted (" << maxAttempts
                          << " attempts), last reason: " << reason;
      }
      dispatchReconnectState(false, attempts, maxAttempts, "Max retries exceeded");
      closeStallIfOpen("terminal failure");
      state_ = WhepPullState::kFailed;
      postStateUpdate(WhepPullState::kFailed, "Max retries exceeded");
      StreamingError error;
      error.message = persistent ? "Reconnect window exceeded (20 min)"
                                 : "Max retries exceeded (" + std::to_string(maxAttempts) + " attempts)";
      error.reportedCode = kWhepRetriesExhaustedCode;
      postError(error);
      break;
    }

    // Reconnect.
    if (!reconnecting) state_ = WhepPullState::kReconnecting;
    postStateUpdate(WhepPullState::kReconnecting,
                    persistent ? "Reconnecting (" + std::to_string(attempts) + ")"
                               : "Reconnecting (" + std::to_string(attempts) + "/" + std::to_string(maxAttempts) + ")");
    dispatchReconnectState(true, attempts, maxAttempts, reason);
    teardownSessionForRetry();
    if (shouldStop_) break;
    const long long waitedMs = ReconnectWaitMs(persistent, attempts, reconnectIntervalMs());
    const auto scaled = std::chrono::milliseconds(static_cast<long long>(waitedMs * timings_.reconnectWaitScale));
    if (scaled.count() > 0 && !waitSession(scaled)) break;
    RTC_LOG(LS_WARNING) << kTag << ": execute reconnect attempt " << attempts
                        << (persistent ? std::string(", backoff") : "/" + std::to_string(maxAttempts))
                        << " (waited " << waitedMs << "ms), reason: " << reason;
    reconnecting = true;
    wasUp = false;
  }
  reportConnectOutcome(WhepConnectOutcome::kStopped);
  RTC_LOG(LS_INFO) << kTag << ": session supervisor exited";
}

// --- settings ---

void WhepPuller::setPreviewPlayer(std::shared_ptr<IVideoFrameSink> player) {
  std::atomic_store(&previewPlayer_, std::move(player));
}

void WhepPuller::setVolume(float volume) { volume_ = std::clamp(volume, 0.0f, 1.0f); }

void WhepPuller::setMuted(bool muted) {
  muted_ = muted;
  const int slots = std::min(slotCount_.load(), kWhepMaxSlots);
  for (int slot = 0; slot < slots; ++slot) applySlotAudioEnabled(slot);
}

void WhepPuller::applySlotAudioEnabled(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (webrtc_) webrtc_->setSlotAudioEnabled(slot, !muted_ && !slotAudioOff_[slot]);
}

std::string WhepPuller::playbackDeviceId() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return wantedPlayoutDevice_;
}

int WhepPuller::setPlaybackDevice(const std::string& deviceId) {
  std::shared_ptr<IAudioHal> hal = ProcessAudioHal();
  if (!deviceId.empty() && (!hal || !IsKnownAudioDevice(*hal, deviceId, false))) {
    RTC_LOG(LS_ERROR) << kTag << ": setPlaybackDevice: unknown device id \"" << deviceId << "\"";
    return -1;
  }
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    previous = wantedPlayoutDevice_;
    wantedPlayoutDevice_ = deviceId;
  }
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = applyPlaybackDevice();
  }
  if (result != 0) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    wantedPlayoutDevice_ = previous;
  }
  return result;
}

// With mutex_ held (webrtc_ stays while it runs).
int WhepPuller::applyPlaybackDevice() {
  const std::string id = playbackDeviceId();
  webrtc::AudioDeviceModule* adm = webrtc_ ? webrtc_->audioDevice() : nullptr;
  webrtc::Thread* worker = webrtc_ ? webrtc_->workerThread() : nullptr;
  if (adm == nullptr || worker == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (appliedPlayoutValid_ && appliedPlayoutDevice_ == id) return 0;
  }
  int32_t index = 0;
  if (!id.empty()) {
    std::shared_ptr<IAudioHal> hal = ProcessAudioHal();
    index = hal ? PlayoutDeviceIndexForId(*hal, adm, id) : -1;
    if (index < 0) {
      RTC_LOG(LS_ERROR) << kTag << ": setPlaybackDevice: ADM 不认识 \"" << id << "\"";
      return -1;
    }
  }
  const int32_t rc = worker->BlockingCall([&] { return SwitchPlayoutDevice(adm, index, id.empty()); });
  if (rc != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": setPlaybackDevice: ADM switch failed, rc=" << rc;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    appliedPlayoutDevice_ = id;
    appliedPlayoutValid_ = true;
  }
  RTC_LOG(LS_INFO) << kTag << ": Playout device switched to index " << index << (id.empty() ? " (system default)" : "");
  return 0;
}

void WhepPuller::debugTriggerRebuild() {
  const WhepPullState state = state_.load();
  if (state != WhepPullState::kBuffering && state != WhepPullState::kPlaying) {
    RTC_LOG(LS_WARNING) << kTag << ": debugTriggerRebuild ignored, state=" << WhepPullStateName(state);
    return;
  }
  rebuildRequested_ = true;
  notifySession();
  RTC_LOG(LS_WARNING) << kTag << ": [DEBUG] manual rebuild requested (does not spend reconnect budget)";
}

void WhepPuller::setReconnectPolicy(int maxAttempts, long long intervalMs) {
  const WhepReconnectLimits limits = ClampReconnectPolicy(maxAttempts, intervalMs);
  policyAttempts_ = limits.attempts;
  policyIntervalMs_ = limits.intervalMs;
  RTC_LOG(LS_INFO) << kTag << ": reconnect policy = " << limits.attempts << " attempts / " << limits.intervalMs << "ms"
                   << (limits.clamped ? " (clamped)" : "");
}

int WhepPuller::reconnectCount() const {
  if (policyAttempts_.load() >= 0) return policyAttempts_.load();
  const WhepPullConfig config = configCopy();
  return ClampReconnectPolicy(config.maxRetryCount, config.retryDelayMs).attempts;
}

long long WhepPuller::reconnectIntervalMs() const {
  if (policyIntervalMs_.load() >= 0) return policyIntervalMs_.load();
  const WhepPullConfig config = configCopy();
  return ClampReconnectPolicy(config.maxRetryCount, config.retryDelayMs).intervalMs;
}

void WhepPuller::requestKeyFrame(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (webrtc_) webrtc_->requestKeyFrame(slot);
}

void WhepPuller::requestStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (webrtc_) webrtc_->maybeRequestReceiverStats(true);
}

StreamingStats WhepPuller::getStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webrtc_ ? webrtc_->stats().stream() : StreamingStats{};
}

// --- slots ---

std::shared_ptr<IVideoFrameSink> WhepPuller::playerForSlot(int slot) const {
  if (slot <= 0) return std::atomic_load(&previewPlayer_);
  if (slot >= kWhepMaxSlots) return nullptr;
  return std::atomic_load(&slotPlayers_[static_cast<size_t>(slot)]);
}

void WhepPuller::setSlotPlayer(int slot, std::shared_ptr<IVideoFrameSink> player) {
  if (slot <= 0) {
    setPreviewPlayer(std::move(player));
    return;
  }
  if (slot >= kWhepMaxSlots) return;
  std::atomic_store(&slotPlayers_[static_cast<size_t>(slot)], std::move(player));
}

bool WhepPuller::slotVideoOff(int slot) const {
  return slot >= 0 && slot < kWhepMaxSlots && slotVideoOff_[static_cast<size_t>(slot)].load();
}

void WhepPuller::setSlotBindResultCallback(SlotBindResultCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  bindResult_ = std::move(callback);
}

WhepSlotBinding WhepPuller::slotBinding(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < 0 || static_cast<size_t>(slot) >= bindings_.size()) return {};
  return bindings_[static_cast<size_t>(slot)];
}

WhepPuller::SlotAnswer WhepPuller::postSlotRequest(const std::string& resourceUrl, const std::string& query) {
  const WhepPullConfig config = configCopy();
  std::string sent = query;
  if (config.bearerToken.empty()) {
    // A token that came in the play URL's query goes with every slot
    // request, as a bearer token would.
    std::string played;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t mark = url_.find('?');
      played = (mark == std::string::npos ? std::string() : url_.substr(mark + 1)) + "&" + sessionQuery_;
    }
    sent = WithPlayedToken(query, played);
  }
  whip::ResourceRequest request;
  request.method = "POST";
  request.url = AppendQuery(resourceUrl, sent);
  request.host = whip::HostHeaderFor(resourceUrl, config.vhost);
  request.bearerToken = config.bearerToken;
  request.contentType = kSlotContentType;
  request.timeout = kSlotRequestTimeout;
  SlotAnswer answer;
  answer.raw = whip::CallResource(request);
  answer.answered = answer.raw.answered;
  answer.status = answer.raw.status;
  answer.error = answer.raw.error;
  return answer;
}

bool WhepPuller::bindSlotOnce(int slot, const std::string& stream, const std::string& args, BindOutcome* out,
                              bool record) {
  std::lock_guard<std::recursive_mutex> operation(slotOperationMutex_);
  BindOutcome local;
  BindOutcome& outcome = out != nullptr ? *out : local;
  outcome = BindOutcome{};
  if (slot < 0 || slot >= kWhepMaxSlots) {
    RTC_LOG(LS_ERROR) << kTag << ": bindSlot: slot " << slot << " out of range (max " << kWhepMaxSlots << ")";
    outcome.failure = WhepBindFailure::kOutOfRange;
    return false;
  }
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t wanted = static_cast<size_t>(std::max(slotCount_.load(), slot + 1));
    if (bindings_.size() < wanted) bindings_.resize(wanted);
    if (record) {
      bindings_[static_cast<size_t>(slot)].stream = stream;
      bindings_[static_cast<size_t>(slot)].args = args;
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) {
    RTC_LOG(LS_INFO) << kTag << ": bindSlot slot=" << slot << " queued (session not established yet)";
    outcome.queued = true;
    return true;
  }
  const std::string query = BindQuery(slot, stream, args);
  SlotAnswer answer = postSlotRequest(resource, query);
  if (!answer.answered) {
    RTC_LOG(LS_ERROR) << kTag << ": bindSlot HTTP failed: " << answer.error;
    outcome.failure = WhepBindFailure::kTransport;
    return false;
  }
  outcome.httpStatus = answer.status;
  if (answer.status != 200 && answer.status != 202) {
    outcome.failure = BindFailureForStatus(answer.status);
    // Only "no slot interface here" lets a session-only wait go on without
    // its source; a refused stream name is a failure of that bind alone.
    if (outcome.failure == WhepBindFailure::kNoSlotApi) slotApiRejected_ = true;
    outcome.reject = answer.raw.header("X-Webrtc-Slot-Reject");
    RTC_LOG(LS_ERROR) << kTag << ": bindSlot slot=" << slot << " stream=" << stream << " -> HTTP " << answer.status
                      << (outcome.reject.empty() ? "" : " reject=" + outcome.reject);
    return false;
  }
  const std::string source = answer.raw.header("X-Webrtc-Slot-Source");
  if (!source.empty()) {
    const bool live = source == "live";
    outcome.sourceLive = live;
    slotLive_[static_cast<size_t>(slot)] = live;
  } else {
    slotLive_[static_cast<size_t>(slot)] = true;
  }
  const std::string state = answer.raw.header("X-Webrtc-Slot-State");
  if (answer.status == 202 && state == "pending-negotiation") {
    RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " -> " << stream << " pending renegotiation, source codecs=["
                        << answer.raw.header("X-Webrtc-Slot-Codecs") << "]";
    const int slots = slotCount_.load();
    const int missing = std::min(kWhepMaxSlots, std::max(slot + 1, kSlotGrowthFactor * slots)) - slots;
    if (missing >= 1 && !growSlots(missing)) {
      outcome.failure = WhepBindFailure::kNoRenegotiation;
      return false;
    }
    SlotAnswer again = postSlotRequest(resource, query);
    outcome.httpStatus = again.status;
    if (again.answered && (again.status == 200 || again.status == 202)) {
      RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " -> " << stream << " bound after renegotiation, HTTP "
                          << again.status;
      return true;
    }
    RTC_LOG(LS_ERROR) << kTag << ": bindSlot re-bind after reneg -> HTTP " << again.status << " " << again.error;
    outcome.failure = again.answered ? BindFailureForStatus(again.status) : WhepBindFailure::kTransport;
    return false;
  }
  RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " -> " << (stream.empty() ? "(unbound)" : stream) << " HTTP "
                      << answer.status << (state.empty() ? "" : " state=" + state);
  return true;
}

bool WhepPuller::bindSlot(int slot, const std::string& stream, const std::string& args, BindOutcome* out,
                          bool watchSource) {
  BindOutcome local;
  BindOutcome& outcome = out != nullptr ? *out : local;
  const bool ok = bindSlotOnce(slot, stream, args, &outcome, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot >= 0 && static_cast<size_t>(slot) < bindings_.size() &&
        bindings_[static_cast<size_t>(slot)].stream == stream) {
      bindings_[static_cast<size_t>(slot)].watchSource = watchSource;
    }
  }
  if (watchSource && ok && !stream.empty() && !outcome.queued && !outcome.sourceLive) {
    scheduleSourceRecheck(slot, stream);
  }
  return ok;
}

bool WhepPuller::unbindSlot(int slot) {
  const bool ok = bindSlot(slot, "", "", nullptr, true);
  if (ok) setSlotPlayer(slot, nullptr);
  return ok;
}

void WhepPuller::flushSlotBindings() {
  std::vector<WhepSlotBinding> bindings;
  SlotBindResultCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resourceUrl_.empty()) return;
    bindings = bindings_;
    callback = bindResult_;
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    const WhepSlotBinding& binding = bindings[i];
    if (binding.stream.empty()) continue;
    if (shouldStop_) return;
    RTC_LOG(LS_WARNING) << kTag << ": (re)applying slot " << i << " -> " << binding.stream;
    BindOutcome outcome;
    const int slot = static_cast<int>(i);
    const bool ok = bindSlot(slot, binding.stream, binding.args, &outcome, binding.watchSource);
    if (callback) {
      postCallback([callback, slot, stream = binding.stream, ok, status = outcome.httpStatus] {
        callback(slot, stream, ok, status, true);
      });
    }
  }
}

bool WhepPuller::waitForSlotSource(int slot, int timeoutMs) {
  if (timeoutMs < 1 || slot < 0 || slot >= kWhepMaxSlots || slotApiRejected_ || slotLive_[static_cast<size_t>(slot)]) {
    return true;
  }
  std::string stream, query;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = sessionStream_;
    query = sessionQuery_;
  }
  const Clock::time_point start = Clock::now();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      if (shouldStop_ || sessionFailed_) return false;
    }
    if (MsSince(start) >= timeoutMs) break;
    if (!waitSession(kSlotSourcePoll)) return false;
    if (slotApiRejected_) return true;
    bindSlotOnce(slot, stream, query, nullptr, true);
    if (slotLive_[static_cast<size_t>(slot)]) return true;
  }
  RTC_LOG(LS_ERROR) << kTag << ": slot " << slot << " stream=" << stream << " still not live after " << timeoutMs
                    << "ms";
  return false;
}

void WhepPuller::scheduleSourceRecheck(int slot, const std::string& stream) {
  Timings timings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timings = timings_;
  }
  postDelayed(timings.sourceRecheckFirst, [this, slot, stream, second = timings.sourceRecheckSecond] {
    const int64_t before = slotRxBytes(slot);
    postDelayed(second, [this, slot, stream, before] { recheckSlotSource(slot, stream, before); });
  });
}

void WhepPuller::recheckSlotSource(int slot, const std::string& stream, int64_t bytesBefore) {
  std::lock_guard<std::recursive_mutex> operation(slotOperationMutex_);
  std::string args;
  SlotBindResultCallback callback;
  Timings timings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) >= bindings_.size() || bindings_[static_cast<size_t>(slot)].stream != stream) return;
    args = bindings_[static_cast<size_t>(slot)].args;
    callback = bindResult_;
    timings = timings_;
  }
  if (bytesBefore >= 0 && slotRxBytes(slot) > bytesBefore) {
    RTC_LOG(LS_INFO) << kTag << ": slot " << slot << " -> " << stream
                     << " is receiving media, source confirmed without re-bind";
    return;
  }
  BindOutcome outcome;
  const bool ok = bindSlotOnce(slot, stream, args, &outcome, false);
  if (ok && !outcome.queued && !outcome.sourceLive) {
    RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " -> " << stream << " still has no publisher "
                        << (timings.sourceRecheckFirst + timings.sourceRecheckSecond).count() << "ms after bind";
    if (callback) callback(slot, stream, true, outcome.httpStatus, false);
  }
}

int64_t WhepPuller::slotRxBytes(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webrtc_ ? webrtc_->stats().slotRxBytes(slot) : -1;
}

std::vector<StreamingStats> WhepPuller::getSlotStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webrtc_ ? webrtc_->stats().slots(slotCount_.load()) : std::vector<StreamingStats>{};
}

bool WhepPuller::growSlots(int n) {
  if (n < 1) return true;
  WebRTCImpl* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    webrtc = webrtc_.get();
    if (webrtc == nullptr || !webrtc->hasPeerConnection()) {
      RTC_LOG(LS_ERROR) << kTag << ": growSlots: no PeerConnection";
      return false;
    }
    if (resourceUrl_.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": growSlots: session not established yet";
      return false;
    }
  }
  const bool ok = webrtc->growSlots(n);
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t wanted = static_cast<size_t>(slotCount_.load());
    if (bindings_.size() < wanted) bindings_.resize(wanted);
  }
  return ok;
}

bool WhepPuller::setSlotAudioActive(int slot, bool active) {
  if (slot < 0 || slot >= kWhepMaxSlots) return false;
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) < bindings_.size() && !bindings_[static_cast<size_t>(slot)].stream.empty()) {
      std::string& args = bindings_[static_cast<size_t>(slot)].args;
      args = SetQueryMarker(args, "audio", "0", !active);
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) return true;
  SlotAnswer answer = postSlotRequest(resource, AudioQuery(slot, active));
  if (answer.answered && (answer.status == 200 || answer.status == 202)) {
    RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " audio " << (active ? "on" : "off");
    return true;
  }
  RTC_LOG(LS_ERROR) << kTag << ": setSlotAudioActive slot=" << slot << " active=" << active << " -> HTTP "
                    << answer.status << " " << answer.error;
  return false;
}

bool WhepPuller::setSlotVideoActive(int slot, bool active, int partner) {
  if (partner == slot || slot < 0 || slot >= kWhepMaxSlots || partner >= kWhepMaxSlots) return false;
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<size_t>(slot) < bindings_.size() && !bindings_[static_cast<size_t>(slot)].stream.empty()) {
      std::string& args = bindings_[static_cast<size_t>(slot)].args;
      args = SetQueryMarker(args, "paused", "1", !active);
    }
    if (active && partner >= 0 && static_cast<size_t>(partner) < bindings_.size() &&
        !bindings_[static_cast<size_t>(partner)].stream.empty()) {
      std::string& args = bindings_[static_cast<size_t>(partner)].args;
      args = SetQueryMarker(args, "paused", "1", true);
    }
    resource = resourceUrl_;
  }
  if (resource.empty()) return true;
  SlotAnswer answer = postSlotRequest(resource, VideoQuery(slot, active, partner));
  if (answer.answered && (answer.status == 200 || answer.status == 202)) {
    RTC_LOG(LS_WARNING) << kTag << ": slot " << slot << " video " << (active ? "on" : "off")
                        << (partner >= 0 ? " (then off: slot " + std::to_string(partner) + ")" : "");
    return true;
  }
  RTC_LOG(LS_ERROR) << kTag << ": setSlotVideoActive slot=" << slot << " active=" << active << " partner=" << partner
                    << " -> HTTP " << answer.status << " " << answer.error;
  return false;
}

void WhepPuller::setSlotMediaEnabled(int slot, bool audio, bool video) {
  if (slot < 0 || slot >= kWhepMaxSlots) return;
  slotAudioOff_[static_cast<size_t>(slot)] = !audio;
  slotVideoOff_[static_cast<size_t>(slot)] = !video;
  applySlotAudioEnabled(slot);
}

}  // namespace orvan::internal
