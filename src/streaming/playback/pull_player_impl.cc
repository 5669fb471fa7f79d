#include "streaming/playback/pull_player_impl.h"

#include <algorithm>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "streaming/frame_crypto.h"
#include "streaming/live_push/rtmp_url.h"

namespace orvan {

std::unique_ptr<IPullPlayer> IPullPlayer::create() { return std::make_unique<internal::PullPlayerImpl>(); }

namespace internal {

constexpr int kRefusedCode = 6;
constexpr int kRtmpSwitchRefusedCode = 901;
constexpr int kServiceCode = 900;

// The listener of one pending puller: a failure abandons the switch, the
// first video frame swaps the puller in, everything else is absorbed. It
// lives as long as its puller (the puller's deleter owns it), and names the
// puller it listens to, so a late event of a replaced puller changes nothing.
class PullPlayerImpl::PendingSourceEvents : public IPullerListener {
 public:
  PendingSourceEvents(PullPlayerImpl* owner, const IPuller* source) : owner_(owner), source_(source) {}
  void onPullStateUpdate(PullStreamingState state, const std::string& message, const PullExtras&) override {
    if (state == PullStreamingState::FAILED) owner_->onPendingFailed(source_, message.empty() ? "source failed" : message);
  }
  void onPullError(const StreamingError& error) override {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": pending source error (still trying): " << error.message;
  }
  void onFirstVideoFrame(int width, int height) override { owner_->onPendingReady(source_, width, height); }

 private:
  PullPlayerImpl* const owner_;
  const IPuller* const source_;
};

PullPlayerImpl::PullPlayerImpl() = default;

PullPlayerImpl::~PullPlayerImpl() { release(); }

void PullPlayerImpl::reportError(int code, const std::string& message) {
  StreamingError error;
  error.code = code;
  error.message = message;
  forward([&](IPullListener& l) { l.onPullError(error); });
}

std::unique_ptr<IPuller> PullPlayerImpl::createPuller(int* code) {
  const int protocol = static_cast<int>(config_.protocol);
  std::unique_ptr<IPuller> puller;
  if (protocol == 1) {
    puller = PullerFactory::createWhepPuller();
    if (!puller) {
      RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": WHEP player not available in this build";
      *code = 901;
      return nullptr;
    }
  } else if (protocol == 0) {
    puller = PullerFactory::createRtmpPuller();
  } else {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Unknown protocol: " << protocol;
  }
  if (!puller) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to create puller for protocol " << protocol;
    *code = 900;
  }
  return puller;
}

void PullPlayerImpl::configurePuller(IPuller& puller) {
  if (!playbackDevice_.empty()) puller.setPlaybackDevice(playbackDevice_);
  puller.setListener(this);
  if (loopEnabled_) puller.setLoopEnabled(true);
  if (startPositionMs_ >= 1) puller.setStartPositionMs(startPositionMs_);
  if (reconnectCount_ >= 0 || reconnectIntervalMs_ >= 0) {
    puller.setReconnectPolicy(reconnectCount_ >= 0 ? reconnectCount_ : puller.reconnectCount(),
                              reconnectIntervalMs_ >= 0 ? reconnectIntervalMs_ : puller.reconnectIntervalMs());
  }
  if (std::abs(playbackRate_ - 1.0) > 1e-9) puller.setPlaybackRate(playbackRate_);
}

int PullPlayerImpl::initialize(const PullConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": Already initialized";
    return 0;
  }
  const std::string key = config_.xorKey;
  config_ = config;
  config_.xorKey = key;
  const std::string domain = internal::InternalConfig::instance().serverDomain("pull");
  if (!domain.empty()) {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": internal config server.domain override = " << domain << " (was "
                        << config_.vhost << ")";
    config_.vhost = domain;
  }
  int code = 0;
  puller_ = createPuller(&code);
  if (!puller_) return code;
  if (!puller_->initialize(config_)) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to initialize puller";
    puller_.reset();
    return 900;
  }
  configurePuller(*puller_);
  initialized_ = true;
  state_ = PullStreamingState::IDLE;
  RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": Initialized, protocol="
                      << (config_.protocol == StreamingProtocol::RTMP ? "RTMP" : "WHEP")
                      << ", xorKey=" << (config_.xorKey.empty() ? "none" : "set");
  return 0;
}

int PullPlayerImpl::resolve(const std::string& url, ResolveResult* result) {
  streaming::SourceKind kind;
  std::string source;
  streaming::SourceRefusal refusal;
  if (!streaming::ClassifySource(config_, url, &kind, &source, &refusal)) {
    reportError(0, refusal.message);
    return refusal.code;
  }
  RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": source kind=" << streaming::SourceKindName(kind);
  switch (kind) {
    case streaming::SourceKind::PLATFORM: {
      const streaming::PullUrl built = streaming::BuildPullUrl(config_);
      if (built.badNodeAnswer) {
        RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to build pull URL from config";
        reportError(0, "Could not resolve a playable address for this stream (the node lookup named a node "
                       "without a usable port).");
        return 900;
      }
      if (built.url.empty()) {
        RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to build pull URL from config";
        reportError(0, "Could not resolve a playable address for this stream (node lookup failed or required "
                       "config is missing).");
        return 1;
      }
      result->url = built.url;
      result->tcUrl = built.tcUrl;
      result->nodeSource = built.nodeSource;
      return 0;
    }
    case streaming::SourceKind::ABSOLUTE:
      result->url = source;
      return 0;
    case streaming::SourceKind::EXTERNAL:
      return resolveExternal(source, result);
  }
  return 1;
}

int PullPlayerImpl::resolveExternal(const std::string& source, ResolveResult* result) {
  using streaming::ExternalRtmpRouteResolver;
  streaming::ParsedUrl parsed;
  const streaming::UrlParse parse = ExternalRtmpRouteResolver::ParseUrlChecked(source, &parsed);
  if (parse == streaming::UrlParse::kMalformed) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": External address is not a parseable rtmp(s) URL";
    reportError(0, "Only rtmp:// and rtmps:// addresses can be played as third-party streams. Configure "
                   "other protocols via PullConfig.");
    return 1;
  }
  if (parse == streaming::UrlParse::kBadPort) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": External address has a port that is not a decimal number";
    reportError(0, "The third-party address's port is not a number from 0 to 65535.");
    return 900;
  }
  auto confirmer = streaming::CurrentRouteConfirmer();
  const bool initialized = confirmer && confirmer->proxyInitialized();
  if (!initialized) RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": Proxy not initialized";
  const std::string proxy = initialized ? confirmer->proxyAddress() : std::string();
  if (proxy.empty()) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Third-party stream rejected — routing service not initialized";
    reportError(0, "Third-party stream rejected: routing service unavailable. Call orvan_set_proxy_address() "
                   "before playing third-party streams.");
    return 900;
  }
  const uint32_t generation = ++routeGeneration_;
  RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": Requesting route confirmation for " << parsed.scheme << "://"
                   << parsed.host << ":" << parsed.port;
  streaming::RouteResponse response;
  std::string error;
  confirmer->requestRoute(proxy, parsed, [&](const streaming::RouteResponse& r, const std::string& e) {
    response = r;
    error = e;
  });
  if (routeGeneration_ != generation) {
    RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": Discarding stale route response, gen=" << generation;
    return 900;
  }
  if (!error.empty()) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Route request failed: " << error;
    reportError(0, "Route service unavailable");
    return 900;
  }
  if (response.protocolVersion != ExternalRtmpRouteResolver::kProtocolVersion) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Invalid protocol_version in route response";
    reportError(0, "Invalid route response");
    return 900;
  }
  switch (response.routeMode) {
    case streaming::RouteMode::SINK:
      RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": Route mode = sink (no URL logging)";
      result->mode = 1;
      result->url = ExternalRtmpRouteResolver::BuildSinkUrl(parsed, response.connectHost, response.connectPort);
      return 0;
    case streaming::RouteMode::PASSTHROUGH:
      RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": Route mode = passthrough";
      result->mode = 0;
      result->url = source;
      return 0;
    case streaming::RouteMode::INVALID:
      break;
  }
  RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Unknown route_mode";
  reportError(0, "Invalid route decision");
  return 900;
}

void PullPlayerImpl::wireFrameCallbacks(IPuller& puller, const std::shared_ptr<std::atomic<bool>>& flag) {
  puller.setFrameOutputs(
      [this, flag](const std::shared_ptr<IVideoFrame>& frame, int rotation) {
        if (!frame || !*flag) return;
        forward([&](IPullListener& l) {
          if (!l.wantsVideoFrames()) return;
          std::shared_ptr<IVideoFrame> i420 = frame->type() == VideoFrameType::I420 ? frame : frame->toI420();
          if (!i420) return;
          const int64_t ts = i420->timestampNs();
          l.onVideoFrame(i420->width(), i420->height(), i420->dataY(), i420->strideY(), i420->dataU(),
                         i420->strideU(), i420->dataV(), i420->strideV(), ts == INT64_MIN ? -1 : ts / 1000000,
                         rotation);
        });
      },
      [this, flag](const AudioFrame& frame) {
        if (!*flag) return;
        forward([&](IPullListener& l) {
          l.onAudioFrame(frame.samples, frame.frames, frame.channels, frame.sampleRate,
                         frame.timestampNs == INT64_MIN ? -1 : frame.timestampNs / 1000000);
        });
      });
}

int PullPlayerImpl::startPull(const std::string& url, void* view) {
  stopPull();
  std::lock_guard<std::mutex> lock(mutex_);
  // The stream name and query may be a stream key: logged hidden.
  RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": startPull called with url="
                   << (url.empty() ? std::string("(empty)") : RedactStreamUrl(url).substr(0, 80));
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Not initialized";
    return 2;
  }
  if (!puller_) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": puller_ is null in startPull";
    return 900;
  }
  listener_.active.store(true, std::memory_order_release);
  ResolveResult result;
  const int rc = resolve(url, &result);
  if (rc != 0) return rc;
  return proceedWithUrl(result, view);
}

int PullPlayerImpl::proceedWithUrl(const ResolveResult& result, void* view) {
  previewPlayer_ = createPreviewPlayer();
  if (!previewPlayer_) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to create preview player";
    return 900;
  }
  PreviewPlayerConfig pc;
  pc.view = view;
  pc.enableVideo = view != nullptr;
  pc.playbackDevice = playbackDevice_;
  const int prc = previewPlayer_->initialize(pc);
  if (prc != 0) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to initialize preview player: " << prc;
    previewPlayer_.reset();
    return 900;
  }
  previewPlayer_->start();
  float applied;
  bool muted;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    applied = muted_ ? 0.0f : volume_;
    muted = muted_;
  }
  previewPlayer_->setVolume(applied);
  previewPlayer_->setMuted(muted);
  puller_->setPreviewPlayer(previewPlayer_);
  activeFramesFlag_ = std::make_shared<std::atomic<bool>>(true);
  wireFrameCallbacks(*puller_, activeFramesFlag_);
  puller_->setVolume(applied);
  puller_->setMuted(muted);
  listener_.active.store(true, std::memory_order_release);
  if (!puller_->startPull(result.url, result.tcUrl)) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": Failed to start pull";
    previewPlayer_->stop();
    previewPlayer_->release();
    previewPlayer_.reset();
    return 900;
  }
  RTC_LOG(LS_INFO) << "PullPlayerImpl" << (result.mode == 1 ? ": Sink pull started (test connection only)" : ": Pull started");
  return 0;
}

int PullPlayerImpl::switchUrl(const std::string& url, int64_t resumePositionMs) {
  if (url.empty()) return 1;
  if (streaming::IsRtmpScheme(url)) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": switchUrl refuses rtmp(s):// — a third-party RTMP address must go "
                      << "through startPull, which confirms its route";
    return kRtmpSwitchRefusedCode;
  }
  reapDeadPending();
  std::unique_lock<std::mutex> lock(mutex_);
  // A session is built (preview player present) while something plays.
  if (!initialized_ || !puller_ || !previewPlayer_) {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": switchUrl ignored, nothing is playing";
    return kRefusedCode;
  }
  if (pendingPuller_ && pendingUrl_ == url) {
    RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": switchUrl already buffering " << internal::RedactStreamUrl(url);
    return 0;
  }
  int64_t resume = resumePositionMs;
  if (resume < 0) resume = std::max<int64_t>(puller_->positionMs(), 0);
  std::shared_ptr<IPuller> earlier = std::move(pendingPuller_);
  clearPendingLocked();
  if (earlier) earlier->setListener(nullptr);

  int code = 0;
  std::unique_ptr<IPuller> created = createPuller(&code);
  PullConfig config = config_;
  config.fullUrl = url;
  if (!created || !created->initialize(config)) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": switchUrl could not initialize a second puller";
    lock.unlock();
    if (earlier) {
      earlier->stopPull();
      earlier->release();
    }
    return kServiceCode;
  }
  IPuller* raw = created.release();
  auto events = std::make_shared<PendingSourceEvents>(this, raw);
  std::shared_ptr<IPuller> next(raw, [events](IPuller* p) { delete p; });
  next->setListener(events.get());
  pendingFramesFlag_ = std::make_shared<std::atomic<bool>>(false);
  wireFrameCallbacks(*next, pendingFramesFlag_);
  next->setReconnectPolicy(puller_->reconnectCount(), puller_->reconnectIntervalMs());
  next->setPlaybackRate(playbackRate_);
  next->setStartPositionMs(resume);
  pendingPuller_ = next;
  pendingUrl_ = url;
  pendingId_.store(next.get(), std::memory_order_release);
  RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": switchUrl -> " << internal::RedactStreamUrl(url) << " resume=" << resume
                      << "ms (buffering behind the source now playing)";
  lock.unlock();

  if (earlier) {
    earlier->stopPull();
    earlier->release();
    earlier.reset();
  }
  const bool started = next->startPull(url, std::string());
  {
    // A stop or another switch may have cancelled this one while it started;
    // a cancelled puller that was already stopped is started again by now.
    std::lock_guard<std::mutex> relock(mutex_);
    const bool kept = pendingPuller_ == next || puller_ == next ||
                      std::find(retiredPullers_.begin(), retiredPullers_.end(), next) != retiredPullers_.end();
    if (!kept && started) retiredPullers_.push_back(next);
  }
  if (!started) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": switchUrl failed to start the new source";
    onPendingFailed(next.get(), "could not start");
    return kServiceCode;
  }
  return 0;
}

void PullPlayerImpl::onPendingReady(const IPuller* source, int width, int height) {
  // A late event of a puller no longer pending goes no further, not even to mutex_.
  if (pendingId_.load(std::memory_order_acquire) != source) return;
  std::shared_ptr<IPuller> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pendingPuller_ || pendingPuller_.get() != source) return;
    pendingId_.store(nullptr, std::memory_order_release);
    const bool wasPaused = puller_ && puller_->isPaused();
    old = std::move(puller_);
    puller_ = std::move(pendingPuller_);
    pendingUrl_.clear();
    puller_->setPaused(wasPaused);
    if (!playbackDevice_.empty()) puller_->setPlaybackDevice(playbackDevice_);
    if (old) {
      old->setListener(nullptr);
      old->setPreviewPlayer(nullptr);
    }
    // Audio of the old source still queued would play over the new one. The
    // flush comes first: until then the output reports the old source's
    // time, which the new source's clock must never take for its own.
    if (previewPlayer_) previewPlayer_->flushAudioForSeek();
    puller_->setPreviewPlayer(previewPlayer_);
    if (activeFramesFlag_) *activeFramesFlag_ = false;
    if (pendingFramesFlag_) *pendingFramesFlag_ = true;
    activeFramesFlag_ = std::move(pendingFramesFlag_);
    puller_->setListener(this);
    float applied;
    bool muted;
    appliedVolume(&applied, &muted);
    puller_->setVolume(applied);
    puller_->setMuted(muted);
    puller_->setLoopEnabled(loopEnabled_);
    state_ = puller_->getState();
  }
  if (old) {
    std::lock_guard<std::mutex> lock(retiringMutex_);
    retiringPullers_.emplace_back([p = std::move(old)]() mutable {
      p->stopPull();
      p->release();
      p.reset();
    });
  }
  RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": switched source -> " << width << "x" << height;
  reportVideoSizeIfNew(width, height);
}

void PullPlayerImpl::onPendingFailed(const IPuller* source, const std::string& reason) {
  if (pendingId_.load(std::memory_order_acquire) != source) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pendingPuller_ || pendingPuller_.get() != source) return;
    // Not stopped here: this may be the failing puller's own thread.
    pendingPuller_->setListener(nullptr);
    retiredPullers_.push_back(std::move(pendingPuller_));
    clearPendingLocked();
  }
  RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": switch abandoned, new source failed: " << reason
                      << " - the source already playing is unaffected";
}

void PullPlayerImpl::clearPendingLocked() {
  pendingUrl_.clear();
  pendingFramesFlag_.reset();
  pendingId_.store(nullptr, std::memory_order_release);
}

void PullPlayerImpl::reapDeadPending() {
  std::vector<std::shared_ptr<IPuller>> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retired.swap(retiredPullers_);
  }
  for (auto& p : retired) {
    p->stopPull();
    p->release();
    p.reset();
  }
  std::vector<std::thread> retiring;
  {
    std::lock_guard<std::mutex> lock(retiringMutex_);
    retiring.swap(retiringPullers_);
  }
  for (auto& t : retiring) t.join();
}

void PullPlayerImpl::reportVideoSizeIfNew(int width, int height) {
  const int lastWidth = lastVideoWidth_.exchange(width);
  const int lastHeight = lastVideoHeight_.exchange(height);
  if (lastWidth == width && lastHeight == height) return;
  forward([&](IPullListener& l) { l.onFirstVideoFrame(width, height); });
}

void PullPlayerImpl::appliedVolume(float* applied, bool* muted) const {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  *applied = muted_ ? 0.0f : volume_;
  *muted = muted_;
}

void PullPlayerImpl::stopPull() {
  reapDeadPending();
  std::shared_ptr<IPuller> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = std::move(pendingPuller_);
    clearPendingLocked();
  }
  if (pending) {
    RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": stop cancels the switch still buffering";
    pending->setListener(nullptr);
    pending->stopPull();
    pending->release();
    pending.reset();
  }
  // A swap that ran meanwhile retired the puller it replaced.
  reapDeadPending();
  std::shared_ptr<IPuller> active;
  std::shared_ptr<IPreviewPlayer> preview;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_.active.store(false, std::memory_order_release);
    // A switch that came in meanwhile has nothing to play into any more.
    pending = std::move(pendingPuller_);
    clearPendingLocked();
    active = puller_;
    preview = std::move(previewPlayer_);
    lastVideoWidth_ = 0;
    lastVideoHeight_ = 0;
  }
  // Stopped without mutex_: a thread of the puller may be waiting for it in
  // an event of its pending days (the puller is kept for the next start).
  if (pending) {
    pending->setListener(nullptr);
    pending->stopPull();
    pending->release();
    pending.reset();
  }
  if (active) active->stopPull();
  if (preview) {
    preview->stop();
    preview->release();
  }
}

void PullPlayerImpl::release() {
  stopPull();
  reapDeadPending();
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) {
    puller_->release();
    puller_.reset();
  }
  const bool was = initialized_.exchange(false);
  state_ = PullStreamingState::IDLE;
  listener_.active.store(false, std::memory_order_release);
  listener_.listener.store(nullptr, std::memory_order_release);
  if (was) RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": Released";
}

void PullPlayerImpl::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  float applied;
  bool muted;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    if (volume > 0) {
      volume_ = volume;
      muted_ = false;
    } else {
      muted_ = true;
    }
    applied = muted_ ? 0.0f : volume_;
    muted = muted_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewPlayer_) {
    previewPlayer_->setVolume(applied);
    previewPlayer_->setMuted(muted);
  }
  if (puller_) {
    puller_->setVolume(applied);
    puller_->setMuted(muted);
  }
}

float PullPlayerImpl::getVolume() const {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  return muted_ ? 0.0f : volume_;
}

bool PullPlayerImpl::isMuted() const {
  std::lock_guard<std::mutex> lock(volumeMutex_);
  return muted_;
}

void PullPlayerImpl::setMuted(bool muted) {
  float applied;
  {
    std::lock_guard<std::mutex> lock(volumeMutex_);
    muted_ = muted;
    applied = muted ? 0.0f : volume_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewPlayer_) {
    previewPlayer_->setVolume(applied);
    previewPlayer_->setMuted(muted);
  }
  if (puller_) {
    puller_->setVolume(applied);
    puller_->setMuted(muted);
  }
}

int PullPlayerImpl::applyPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  playbackDevice_ = deviceId;
  int counted = 0;
  if (previewPlayer_) counted = previewPlayer_->setPlaybackDevice(deviceId);
  if (puller_ && puller_->ownsPlaybackDevice()) counted = puller_->setPlaybackDevice(deviceId);
  return counted != 0 ? -1 : 0;
}

int PullPlayerImpl::setXorKey(const std::string& key) {
  std::string reason;
  if (!ValidateXorKey(key, &reason)) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": setXorKey rejected: " << reason;
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  config_.xorKey = key;
  RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": xorKey " << (key.empty() ? "cleared" : "set") << ", len="
                      << key.size() / 2 << " bytes" << " (applies when the next session is built)";
  return 0;
}

std::string PullPlayerImpl::getXorKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.xorKey;
}

void PullPlayerImpl::setPlaybackRate(double rate) {
  playbackRate_ = rate;
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setPlaybackRate(rate);
}

void PullPlayerImpl::setStartPositionMs(int64_t positionMs) {
  startPositionMs_ = positionMs;
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setStartPositionMs(positionMs);
}

void PullPlayerImpl::debugTriggerRebuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->debugTriggerRebuild();
}

void PullPlayerImpl::setReconnectPolicy(int count, int64_t intervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnectCount_ = count;
  reconnectIntervalMs_ = intervalMs;
  if (puller_) puller_->setReconnectPolicy(count, intervalMs);
}

int PullPlayerImpl::reconnectCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->reconnectCount() : reconnectCount_;
}

int64_t PullPlayerImpl::reconnectIntervalMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->reconnectIntervalMs() : reconnectIntervalMs_;
}

void PullPlayerImpl::setLoopEnabled(bool enabled) {
  loopEnabled_ = enabled;
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setLoopEnabled(enabled);
}

void PullPlayerImpl::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->setPaused(paused);
}

bool PullPlayerImpl::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->isPaused() : false;
}

void PullPlayerImpl::seekTo(int64_t positionMs, bool accurate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (puller_) puller_->seekTo(positionMs, accurate);
}

std::vector<HlsQuality> PullPlayerImpl::hlsQualities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->hlsQualities() : std::vector<HlsQuality>{};
}

HlsQualityStatus PullPlayerImpl::hlsQualityStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->hlsQualityStatus() : HlsQualityStatus{};
}

int PullPlayerImpl::selectHlsQuality(int qualityId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!puller_ || pendingPuller_) return 6;
  return puller_->selectHlsQuality(qualityId);
}

int64_t PullPlayerImpl::positionMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->positionMs() : -1;
}

int64_t PullPlayerImpl::durationMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->durationMs() : -1;
}

void PullPlayerImpl::setPullListener(IPullListener* listener) {
  listener_.listener.store(listener, std::memory_order_release);
}

StreamingStats PullPlayerImpl::getStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puller_ ? puller_->getStats() : StreamingStats{};
}

void PullPlayerImpl::onPullStateUpdate(PullStreamingState state, const std::string& message, const PullExtras&) {
  state_ = state;
  forward([&](IPullListener& l) { l.onPullStateUpdate(state, message); });
}
void PullPlayerImpl::onPullError(const StreamingError& error) {
  forward([&](IPullListener& l) { l.onPullError(error); });
}
void PullPlayerImpl::onFirstVideoFrame(int width, int height) {
  lastVideoWidth_ = width;
  lastVideoHeight_ = height;
  forward([&](IPullListener& l) { l.onFirstVideoFrame(width, height); });
}
void PullPlayerImpl::onFirstAudioFrame(int sampleRate, int channels) {
  forward([&](IPullListener& l) { l.onFirstAudioFrame(sampleRate, channels); });
}
void PullPlayerImpl::onBufferingStateChanged(bool buffering) {
  forward([&](IPullListener& l) { l.onBufferingStateChanged(buffering); });
}
void PullPlayerImpl::onLoopComplete(int64_t round, int64_t endedAtMs, int64_t durationMs) {
  forward([&](IPullListener& l) { l.onLoopComplete(round, endedAtMs, durationMs); });
}
void PullPlayerImpl::onSeekComplete(int64_t positionMs, int code, const std::string& message) {
  forward([&](IPullListener& l) { l.onSeekComplete(positionMs, code, message); });
}
void PullPlayerImpl::onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) {
  forward([&](IPullListener& l) { l.onReconnectStateChanged(info, detail); });
}
void PullPlayerImpl::onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  forward([&](IPullListener& l) { l.onPlaybackFinished(positionMs, durationMs, loopUnavailable); });
}
void PullPlayerImpl::onPlaybackStallStateChanged(bool stalled, const std::string& reason) {
  forward([&](IPullListener& l) { l.onPlaybackStallStateChanged(stalled, reason); });
}
void PullPlayerImpl::onFrameCatchingStart(double rate) {
  forward([&](IPullListener& l) { l.onFrameCatchingStart(rate); });
}
void PullPlayerImpl::onFrameCatchingEnd() {
  forward([&](IPullListener& l) { l.onFrameCatchingEnd(); });
}
void PullPlayerImpl::onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  forward([&](IPullListener& l) { l.onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight); });
}

}  // namespace internal
}  // namespace orvan
