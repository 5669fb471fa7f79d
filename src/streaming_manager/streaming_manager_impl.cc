#include "streaming_manager/streaming_manager_impl.h"

#include <optional>
#include <sstream>

#include "internal/internal_config.h"
#include "rtc_base/logging.h"
#include "streaming/audio_sources/audio_source_factory.h"
#include "streaming/frame_crypto.h"
#include "streaming/live_push/rtmp_url.h"
#include "streaming/video_source_factory.h"
#include "streaming_manager/picture_size.h"
#include "streaming_manager/streaming_session_impl.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";
constexpr char kStoppedMessage[] = "Stream stopped";
// Category of the errors of the picture's source (camera, screen, window).
constexpr int kVideoSourceErrorCategory = 2;
constexpr int kCameraNotFound = 200;

const char* Name(StreamingProtocol protocol) { return ProtocolName(protocol); }

void WarnTarvikWithoutProxy(const StreamConfig& config) {
  if (config.enableTarvik && !TarvikManager::getInstance().isInitialized()) {
    RTC_LOG(LS_WARNING) << kTag << ": enable_tarvik=true but no proxy address set. "
                        << "App must call orvan_set_proxy_address() before streaming.";
  }
}

}  // namespace

StreamingManagerImpl::StreamingManagerImpl()
    : serverSettings_(CurrentPushServerSettings),
      relay_(std::make_shared<ListenerRelay>()),
      ownBeauty_(createBeautyEngine()),
      beauty_(ownBeauty_.get()),
      audio_([this](const StreamingError& error) { postError(error); },
             [this](const EncodedAudioFrame& frame) {
               std::shared_ptr<Executor> queue = sendQueue();
               if (!queue) return;
               queue->post([this, frame] {
                 if (sendTarget_) sendTarget_->pushEncodedAudioFrame(frame);
               });
             }) {
  video_ = std::make_unique<PushVideoInput>(
      [this](const std::shared_ptr<IVideoFrame>& frame) {
        if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->pushExternalFrame(frame);
      },
      kTag, [this](const std::shared_ptr<IVideoFrame>& frame, PushVideoSource kind) { onScreenFrame(frame, kind); },
      [this](VideoSourceError error, const std::string& message, PushVideoSource kind) {
        onVideoSourceFailed(error, message, kind);
      });
  video_->setBeautyEngine(beauty_);
  // A device already chosen is applied before this returns.
  deviceSinkId_ = AudioDeviceSelection::instance().registerSink(this);
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

StreamingManagerImpl::~StreamingManagerImpl() {
  AudioDeviceSelection::instance().unregisterSink(deviceSinkId_);
  release();
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_.clear();
  }
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

void StreamingManagerImpl::setServerSettingsForTesting(std::function<PushServerSettings()> provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverSettings_ = std::move(provider);
}

void StreamingManagerImpl::setStartStepHookForTesting(std::function<void(const char* step)> hook) {
  std::lock_guard<std::mutex> lock(startGateMutex_);
  startStepHook_ = std::move(hook);
}

void StreamingManagerImpl::startStep(const char* step) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(startGateMutex_);
    hook = startStepHook_;
  }
  if (hook) hook(step);
}

std::shared_ptr<Executor> StreamingManagerImpl::listenerQueue() const {
  std::lock_guard<std::mutex> lock(queuesMutex_);
  return listenerQueue_;
}

std::shared_ptr<Executor> StreamingManagerImpl::sendQueue() const {
  std::lock_guard<std::mutex> lock(queuesMutex_);
  return sendQueue_;
}

// ---- pusher ----

std::shared_ptr<IPusher> StreamingManagerImpl::createPusher(StreamingProtocol protocol) {
  return PusherFactory::create(protocol);
}

std::shared_ptr<IPusher> StreamingManagerImpl::currentPusher() const {
  std::lock_guard<std::mutex> lock(pusherMutex_);
  return pusher_;
}

void StreamingManagerImpl::setPusherLocked(std::shared_ptr<IPusher> pusher) {
  std::lock_guard<std::mutex> lock(pusherMutex_);
  pusher_ = std::move(pusher);
}

void StreamingManagerImpl::dropPusherLocked() {
  std::shared_ptr<IPusher> old = currentPusher();
  if (!old) return;
  RTC_LOG(LS_INFO) << kTag << ": Releasing old " << Name(currentProtocol_.load()) << " pusher";
  old->setListener(nullptr);
  drainSendQueue();
  setPusherLocked(nullptr);
  old->release();
  RTC_LOG(LS_INFO) << kTag << ": Old pusher released";
}

bool StreamingManagerImpl::replacePusherLocked(StreamingProtocol target) {
  dropPusherLocked();
  currentProtocol_.store(target);
  config_.protocol = static_cast<int32_t>(target);
  RTC_LOG(LS_INFO) << kTag << ": Protocol updated to " << Name(target);
  RTC_LOG(LS_INFO) << kTag << ": Creating new " << Name(target) << " pusher";
  std::shared_ptr<IPusher> pusher = createPusher(target);
  if (!pusher) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create pusher for " << Name(target);
    return false;
  }
  pusher->setListener(this);
  RTC_LOG(LS_INFO) << kTag << ": Initializing new " << Name(target) << " pusher";
  if (!pusher->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize new " << Name(target) << " pusher";
    pusher->setListener(nullptr);
    return false;
  }
  pusher->setAudioEnabled(audio_.enabled());
  setPusherLocked(std::move(pusher));
  RTC_LOG(LS_INFO) << kTag << ": New " << Name(target) << " pusher initialized successfully";
  return true;
}

// ---- lifecycle ----

int StreamingManagerImpl::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 3;
  }
  config_.liveAudioScene = config_.audioSourceType < 3;
  currentProtocol_.store(static_cast<StreamingProtocol>(config_.protocol));
  relay_->active.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> queuesLock(queuesMutex_);
    if (!listenerQueue_) listenerQueue_ = Executor::Create("orvan-listener-cb");
  }
  audio_.setSourceType(static_cast<AudioSourceType>(config_.audioSourceType));
  std::shared_ptr<IPusher> pusher = createPusher(currentProtocol_.load());
  if (!pusher) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create pusher";
    return 900;
  }
  pusher->setListener(this);
  if (!pusher->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Pusher initialization failed";
    pusher->setListener(nullptr);
    return 900;
  }
  pusher->setAudioEnabled(audio_.enabled());
  setPusherLocked(std::move(pusher));
  {
    std::lock_guard<std::mutex> queuesLock(queuesMutex_);
    if (!sendQueue_) sendQueue_ = Executor::Create("orvan-encoded-audio-send", Executor::kHigh);
  }
  WarnTarvikWithoutProxy(config_);
  initialized_.store(true);
  transitionTo(StreamingState::IDLE, "initialize");
  RTC_LOG(LS_INFO) << kTag << ": Initialized successfully with " << Name(currentProtocol_.load()) << " protocol";
  return 0;
}

void StreamingManagerImpl::release() {
  RTC_LOG(LS_INFO) << kTag << ": release() called";
  streamingStarting_.store(false);
  reapStartThreads();
  audio_.releaseEncoder();
  std::shared_ptr<IPusher> pusher;
  std::shared_ptr<Executor> sendQueue, listenerQueue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load()) {
      RTC_LOG(LS_INFO) << kTag << ": release() called but not initialized, skipping";
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": release() - clearing listener to stop callbacks";
    relay_->active.store(false, std::memory_order_release);
    relay_->listener.store(nullptr, std::memory_order_release);
    RTC_LOG(LS_INFO) << kTag << ": release() called - streaming=" << streaming_.load()
                     << ", previewing=" << video_->isPreviewing();
    pusher = currentPusher();
    if (pusher) {
      if (streaming_.load()) {
        RTC_LOG(LS_WARNING) << kTag << ": release() called while streaming - auto-stopping";
      }
      pusher->stopPush();
    }
    video_->stop();
    video_->stopPreview();
    audio_.detachPreview();
    audio_.releaseEncoder();
    audio_.closeSource();
    if (pusher) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing pusher";
      pusher->setListener(nullptr);
      setPusherLocked(nullptr);
    }
    initialized_.store(false);
    transitionTo(StreamingState::STOPPED, "release");
    std::lock_guard<std::mutex> queuesLock(queuesMutex_);
    sendQueue = std::move(sendQueue_);
    listenerQueue = std::move(listenerQueue_);
  }
  // Deleting a queue discards what has not run; the send queue goes first
  // so no frame reaches the pusher being dropped.
  if (sendQueue) {
    sendQueue->post([this] { sendTarget_.reset(); });
    sendQueue->drain();
    sendQueue->shutdown();
  }
  if (listenerQueue) listenerQueue->shutdown();
  if (pusher) pusher->release();
  pusher.reset();
  RTC_LOG(LS_INFO) << kTag << ": release() completed successfully";
}

void StreamingManagerImpl::updateStreamConfig(const StreamConfig& config) {
  if (!IsConfiguredPictureSize(config.width, config.height)) {
    // Stored, such a size would reach the running source, publisher and
    // encoder; the configuration in force stays.
    const std::string message = RefusedPictureSizeText(config.width, config.height);
    RTC_LOG(LS_ERROR) << kTag << ": updateStreamConfig: " << message;
    postError({kRefusedPictureSizeCategory, message, 0, 0});
    return;
  }
  bool switchNow = false;
  StreamingProtocol target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << kTag << ": updateStreamConfig called - old protocol="
                     << Name(static_cast<StreamingProtocol>(config_.protocol))
                     << ", new protocol=" << Name(static_cast<StreamingProtocol>(config.protocol));
    const std::string xorKey = config_.xorKey;
    const int oldBitrate = config_.videoBitrate;
    const int oldWidth = config_.width;
    const int oldHeight = config_.height;
    config_ = config;
    config_.liveAudioScene = config_.audioSourceType < 3;
    config_.xorKey = xorKey;
    // The device the process chose stays in force over a configuration's.
    config_.recordingDeviceId = audio_.recordingDevice();
    std::shared_ptr<IPusher> pusher = currentPusher();
    if (config_.fps >= 1 && pusher) pusher->setVideoFps(config_.fps);
    const std::string domain = serverSettings_ ? serverSettings_().domain : std::string();
    ApplyStreamToken(&config_, domain);
    const bool typeChanged = audio_.setSourceType(static_cast<AudioSourceType>(config_.audioSourceType));
    WarnTarvikWithoutProxy(config_);
    target = static_cast<StreamingProtocol>(config_.protocol);
    if (pusher) {
      if (currentProtocol_.load() == target) {
        if (streaming_.load() && config_.videoBitrate != oldBitrate && config_.videoBitrate >= 1) {
          pusher->setVideoBitrate(config_.videoBitrate / 1000);
        }
        if (streaming_.load() && (config_.width != oldWidth || config_.height != oldHeight) && config_.width >= 1 &&
            config_.height >= 1) {
          pusher->changeResolution(config_.width, config_.height);
        }
        if (!streaming_.load() || typeChanged) pusher->updateConfig(config_);
      } else {
        switchNow = !streaming_.load() && video_->isPreviewing() && !streamingStarting_.load();
      }
    }
    RTC_LOG(LS_INFO) << kTag << ": Config saved - " << config_.width << "x" << config_.height << " @" << config_.fps
                     << "fps, protocol=" << Name(target);
  }
  if (switchNow) {
    RTC_LOG(LS_INFO) << kTag << ": Switching protocol immediately while previewing to avoid startStreaming flash";
    switchProtocol(target);
  }
}

StreamConfig StreamingManagerImpl::getStreamConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// ---- state machine and listener delivery ----

void StreamingManagerImpl::transitionTo(StreamingState state, const char* reason) {
  const StreamingState old = state_.exchange(state);
  if (state == StreamingState::IDLE || state == StreamingState::STREAMING || state == StreamingState::STOPPED ||
      state == StreamingState::FAILED) {
    streaming_.store(state == StreamingState::STREAMING);
  }
  if (old != state) {
    RTC_LOG(LS_INFO) << kTag << ": transition " << StreamingStateName(old) << " -> " << StreamingStateName(state)
                     << " (" << (reason ? reason : "") << ")";
  }
  checkStateInvariants(reason ? reason : "transitionTo");
}

void StreamingManagerImpl::checkStateInvariants(const char* where) const {
  const bool previewing = video_->isPreviewing();
  const bool streaming = streaming_.load();
  const bool starting = streamingStarting_.load();
  const StreamingState state = state_.load();
  const std::shared_ptr<IPusher> pusher = currentPusher();
  const bool pushing = pusher && pusher->isStreaming();
  auto in = [state](std::initializer_list<StreamingState> states) {
    for (StreamingState s : states) {
      if (s == state) return true;
    }
    return false;
  };
  struct Rule {
    const char* id;
    bool violated;
    bool transient;
    const char* message;
  };
  const Rule rules[] = {
      {"I1", streaming && !pushing, in({StreamingState::RECONNECTING}), "streaming_=true but pusher is not pushing"},
      {"I2", pushing && !streaming, in({StreamingState::CONNECTING, StreamingState::RECONNECTING}),
       "pusher is pushing but streaming_=false"},
      {"I4", starting && streaming, false, "streamingStarting_=true while streaming_=true (overlap)"},
      {"I5", streaming != (state == StreamingState::STREAMING),
       in({StreamingState::CONNECTING, StreamingState::RECONNECTING}), "state_=STREAMING / streaming_ flag mismatch"},
      {"I6", in({StreamingState::IDLE, StreamingState::STOPPED, StreamingState::FAILED}) && (streaming || starting),
       false, "terminal state (IDLE/STOPPED/FAILED) but streaming_/starting still set"},
      {"I7", !pusher && (streaming || starting), false, "pusher_ is null but a flag claims activity"},
  };
  for (const Rule& rule : rules) {
    if (!rule.violated) continue;
    std::ostringstream line;
    line << "[INVARIANT][" << where << "] " << rule.id << (rule.transient ? " [transient]" : "") << " — "
         << rule.message << " | previewing=" << previewing << " streaming=" << streaming << " starting=" << starting
         << " state=" << StreamingStateName(state) << " proto=" << Name(currentProtocol_.load())
         << " hasPusher=" << (pusher != nullptr) << " pusher.pushing=" << pushing;
    if (rule.transient) {
      RTC_LOG(LS_VERBOSE) << line.str();
    } else {
      RTC_LOG(LS_WARNING) << line.str();
    }
  }
}

void StreamingManagerImpl::postListenerTask(std::function<void(IStreamingListener*)> task) {
  std::shared_ptr<Executor> queue = listenerQueue();
  if (!queue || !relay_->active.load(std::memory_order_acquire)) return;
  std::shared_ptr<ListenerRelay> relay = relay_;
  queue->post([relay, task = std::move(task)] {
    if (!relay->active.load(std::memory_order_acquire)) return;
    IStreamingListener* listener = relay->listener.load(std::memory_order_acquire);
    if (listener != nullptr) task(listener);
  });
}

void StreamingManagerImpl::postError(StreamingError error) {
  postListenerTask([error = std::move(error)](IStreamingListener* listener) { listener->onError(error); });
}

void StreamingManagerImpl::setStreamingListener(IStreamingListener* listener) {
  relay_->listener.store(listener, std::memory_order_release);
}

void StreamingManagerImpl::onStateUpdate(StreamingState state, const std::string& message,
                                         const std::map<std::string, std::any>& extra) {
  RTC_LOG(LS_VERBOSE) << "[STREAMING-DEBUG] onStateUpdate() state=" << static_cast<int>(state)
                      << ", message=" << message;
  transitionTo(state, "onStateUpdate");
  if (state == StreamingState::STREAMING || state == StreamingState::STOPPED || state == StreamingState::FAILED) {
    streamingStarting_.store(false);
  }
  if (state == StreamingState::STOPPED || state == StreamingState::FAILED) {
    const uint64_t generation = audio_.encoderGeneration();
    const char* reason = state == StreamingState::STOPPED ? "STOPPED" : "FAILED";
    std::shared_ptr<Executor> queue = listenerQueue();
    std::shared_ptr<ListenerRelay> relay = relay_;
    if (queue && relay->active.load(std::memory_order_acquire)) {
      queue->post([this, relay, generation, reason] {
        if (relay->active.load(std::memory_order_acquire)) audio_.releaseEncoder(generation, reason);
      });
    }
  }
  postListenerTask([state, message, extra](IStreamingListener* listener) {
    listener->onStateUpdate(state, message, extra);
  });
}

void StreamingManagerImpl::onError(const StreamingError& error) { postError(error); }

void StreamingManagerImpl::onStats(const StreamingStats& stats) {
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    lastStats_ = stats;
  }
  checkAudioUplinkAlive(stats);
  postListenerTask([stats](IStreamingListener* listener) { listener->onStats(stats); });
}

void StreamingManagerImpl::onPause() {
  RTC_LOG(LS_VERBOSE) << kTag << ": onPause";
  std::lock_guard<std::mutex> lock(mutex_);
  if (!streaming_.load()) video_->pause();
}

void StreamingManagerImpl::onResume() {
  RTC_LOG(LS_VERBOSE) << kTag << ": onResume";
  std::lock_guard<std::mutex> lock(mutex_);
  video_->resume();
}

// ---- start and stop ----

int StreamingManagerImpl::startStreaming() {
  reapStartThreads();
  std::lock_guard<std::mutex> lock(mutex_);
  checkStateInvariants("startStreaming.enter");
  RTC_LOG(LS_INFO) << kTag << ": startStreaming called - currentProtocol=" << Name(currentProtocol_.load())
                   << ", config.protocol=" << Name(static_cast<StreamingProtocol>(config_.protocol))
                   << ", previewing=" << video_->isPreviewing();
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  // A push whose start thread has finished but which is still connecting
  // counts as under way too: a second start would open a second connection.
  const std::shared_ptr<IPusher> running = currentPusher();
  if (streaming_.load() || streamingStarting_.load() || (running && running->hasLiveSession())) {
    RTC_LOG(LS_WARNING) << kTag << ": Already streaming or connecting";
    postError({0, "Already streaming", 0, 0});
    return 5;
  }
  transitionTo(StreamingState::CONNECTING, "startStreaming");
  streamingStarting_.store(true);
  relay_->active.store(true, std::memory_order_release);
  StartParams params;
  params.target = static_cast<StreamingProtocol>(config_.protocol);
  params.needSwitch = currentProtocol_.load() != params.target;
  params.audioEnabled = audio_.enabled();
  RTC_LOG(LS_INFO) << kTag << ": About to start async streaming thread, needProtocolSwitch=" << params.needSwitch
                   << ", pusher_=" << (currentPusher() ? "valid" : "NULL");
  {
    std::lock_guard<std::mutex> threadLock(startThreadMutex_);
    if (startThread_.joinable()) finishedStartThreads_.push_back(std::move(startThread_));
    startThread_ = std::thread([this, params] { startThreadBody(params); });
  }
  RTC_LOG(LS_INFO) << kTag << ": startStreaming returned immediately (async)";
  checkStateInvariants("startStreaming.exit");
  return 0;
}

void StreamingManagerImpl::failStart(const char* reason, StreamingError error) {
  // A stop that came first has cleared the flag and reported STOPPED.
  if (!streamingStarting_.exchange(false)) return;
  transitionTo(StreamingState::FAILED, reason);
  postError(std::move(error));
}

void StreamingManagerImpl::startThreadBody(StartParams params) {
  RTC_LOG(LS_INFO) << kTag << ": Async streaming task started";
  if (params.needSwitch) {
    startStep("protocol-switch");
    RTC_LOG(LS_INFO) << kTag << ": Protocol switch needed: " << Name(currentProtocol_.load()) << " -> "
                     << Name(params.target);
    std::lock_guard<std::mutex> lock(mutex_);
    if (streaming_.load()) {
      RTC_LOG(LS_ERROR) << kTag << ": Cannot switch protocol while streaming";
      failStart("async.cannotSwitchWhileStreaming", {0, "Cannot switch protocol while streaming", 0, 0});
      return;
    }
    if (!streamingStarting_.load()) {
      RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled before protocol switch";
      return;
    }
    if (!replacePusherLocked(params.target)) {
      const bool created = currentPusher() != nullptr;
      failStart(created ? "async.initPusherFailed" : "async.createPusherFailed", {0, "Failed to create pusher", 0, 0});
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": Protocol switch completed";
  }
  if (!streamingStarting_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled after protocol switch";
    return;
  }
  StreamConfig config;
  std::function<PushServerSettings()> settingsProvider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = config_;
    settingsProvider = serverSettings_;
  }
  startStep("url");
  const BuiltStreamUrl built =
      BuildStreamUrl(config, params.target, settingsProvider ? settingsProvider() : PushServerSettings{});
  RTC_LOG(LS_INFO) << kTag << ": Built streaming URL: " << RedactStreamUrl(built.url)
                   << " (protocol=" << Name(params.target)
                   << ", nodeSource=" << (built.nodeSource.empty() ? "(ZLM)" : built.nodeSource)
                   << ", tcUrl=" << (built.tcUrl.empty() ? "(default)" : built.tcUrl) << ")";
  if (!streamingStarting_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled during URL building";
    return;
  }
  if (built.url.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid streaming URL";
    failStart("async.invalidUrl", {0, "Invalid streaming URL", 0, 0});
    return;
  }
  startStep("audio");
  uint64_t generation = 0;
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streamingStarting_.load()) {
      RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled before audio init";
      return;
    }
    pusher = currentPusher();
    if (params.target == StreamingProtocol::RTC) {
      // WHIP captures its own audio; a capture source stays only for the
      // audio preview.
      if (!audio_.preview().attached() && audio_.hasSource()) {
        audio_.closeSource();
        RTC_LOG(LS_INFO) << kTag << ": Removed RTMP audio source on switch to WHIP";
      }
    } else if (params.audioEnabled) {
      generation = setUpRtmpAudioLocked(config, pusher);
    }
  }
  startStep("start-push");
  bool cancelled = false;
  bool started = false;
  {
    // A stop waits here until the push this start begins can be stopped.
    std::lock_guard<std::mutex> gate(startGateMutex_);
    if (!streamingStarting_.load()) {
      cancelled = true;
    } else {
      // The audio source may have changed since the publisher was made
      // (setAudioSourceType); WHIP builds its audio path from it.
      if (pusher && params.target == StreamingProtocol::RTC) pusher->updateConfig(config);
      RTC_LOG(LS_INFO) << kTag << ": Calling pusher_->startPush() in background";
      started = pusher && pusher->startPush(built.url, built.tcUrl);
      if (started) {
        std::shared_ptr<Executor> queue = sendQueue();
        if (queue) queue->post([this, pusher] { sendTarget_ = pusher; });
        streamingStarting_.store(false);
      }
    }
  }
  if (cancelled) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled before startPush";
    audio_.releaseEncoder(generation, "async.cancelBeforeStartPush");
    return;
  }
  if (started) {
    RTC_LOG(LS_INFO) << kTag << ": startPush() initiated for " << RedactStreamUrl(built.url);
    checkStateInvariants("asyncStreamThread.endOfBody");
    return;
  }
  RTC_LOG(LS_ERROR) << kTag << ": pusher_->startPush() failed";
  audio_.releaseEncoder(generation, "async.startPushFailed");
  failStart("async.startPushFailed", {0, "Failed to start streaming", 0, 0});
}

uint64_t StreamingManagerImpl::setUpRtmpAudioLocked(const StreamConfig& config, std::shared_ptr<IPusher> pusher) {
  audio_.openSource("the push", "audio capture could not be initialized after the protocol switch");
  PushAudioFormat format;
  const uint64_t generation = audio_.startEncoder(config.audioCodec == 1, config.stereo, &format);
  // The publisher announces what the encoder produces, also when it connects
  // before the first encoded frame.
  if (pusher && format.sampleRate > 0) pusher->setAudioEncoderFormat(format.sampleRate, format.channels);
  return generation;
}

void StreamingManagerImpl::drainSendQueue() {
  std::shared_ptr<Executor> queue = sendQueue();
  if (!queue) return;
  queue->post([this] { sendTarget_.reset(); });
  queue->drain();
}

void StreamingManagerImpl::reapStartThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(startThreadMutex_);
    if (startThread_.joinable()) threads.push_back(std::move(startThread_));
    for (std::thread& thread : finishedStartThreads_) threads.push_back(std::move(thread));
    finishedStartThreads_.clear();
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      RTC_LOG(LS_INFO) << kTag << ": joining previous async streaming thread";
      thread.join();
    }
  }
}

void StreamingManagerImpl::stopStreaming() {
  RTC_LOG(LS_INFO) << "[stopStreaming] " << kTag << ": stopStreaming called";
  checkStateInvariants("stopStreaming.enter");
  const bool wasStarting = streamingStarting_.exchange(false);
  // Waits for a startPush under way: its push is then live and stopped here.
  std::lock_guard<std::mutex> gate(startGateMutex_);
  audio_.releaseEncoder();
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<IPusher> pusher = currentPusher();
  const bool live = pusher && pusher->hasLiveSession();
  const StreamingState state = state_.load();
  const bool underWay = wasStarting || streaming_.load() || state == StreamingState::CONNECTING ||
                        state == StreamingState::RECONNECTING;
  if (!live && !underWay) {
    RTC_LOG(LS_INFO) << kTag << ": Not streaming, nothing to stop";
    checkStateInvariants("stopStreaming.earlyReturn");
    return;
  }
  if (live) {
    // The publisher reports STOPPED itself.
    RTC_LOG(LS_INFO) << kTag << ": Calling pusher_->stopPush()";
    pusher->stopPush();
    RTC_LOG(LS_INFO) << kTag << ": stopPush() completed";
  } else {
    // A start that had not reached its publisher ends here.
    RTC_LOG(LS_INFO) << kTag << ": Start cancelled (state=" << StreamingStateName(state) << ")";
    postListenerTask([](IStreamingListener* listener) {
      listener->onStateUpdate(StreamingState::STOPPED, kStoppedMessage, {});
    });
  }
  transitionTo(StreamingState::STOPPED, "stopStreaming");
  RTC_LOG(LS_INFO) << kTag << ": Streaming stopped";
  checkStateInvariants("stopStreaming.exit");
}

bool StreamingManagerImpl::switchProtocol(StreamingProtocol protocol) {
  checkStateInvariants("switchProtocolInternal.enter");
  std::lock_guard<std::mutex> lock(mutex_);
  RTC_LOG(LS_INFO) << kTag << ": switchProtocolInternal - current=" << Name(currentProtocol_.load())
                   << ", target=" << Name(protocol);
  if (streaming_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Cannot switch protocol while streaming";
    postError({0, "Cannot switch protocol while streaming", 0, 0});
    return false;
  }
  if (currentProtocol_.load() == protocol) {
    RTC_LOG(LS_INFO) << kTag << ": Protocol already set to " << Name(protocol) << ", no switch needed";
    return true;
  }
  if (!replacePusherLocked(protocol)) return false;
  RTC_LOG(LS_INFO) << kTag << ": Protocol switch to " << Name(protocol) << " completed successfully";
  checkStateInvariants("switchProtocolInternal.exit");
  return true;
}

StreamingStats StreamingManagerImpl::getStats() const {
  if (std::shared_ptr<IPusher> pusher = currentPusher()) return pusher->getStats();
  std::lock_guard<std::mutex> lock(statsMutex_);
  return lastStats_;
}

void StreamingManagerImpl::checkAudioUplinkAlive(const StreamingStats& stats) {
  if (std::optional<StreamingError> error = uplinkWatch_.check(stats, isStreaming() && audio_.enabled())) {
    postError(std::move(*error));
  }
}

// ---- video ----

void StreamingManagerImpl::onScreenFrame(const std::shared_ptr<IVideoFrame>& frame, PushVideoSource kind) {
  if ((kind == PushVideoSource::SCREEN || kind == PushVideoSource::WINDOW) &&
      relay_->active.load(std::memory_order_acquire)) {
    if (IStreamingListener* listener = relay_->listener.load(std::memory_order_acquire)) {
      listener->onScreenCaptureFrame(frame);
    }
  }
}

void StreamingManagerImpl::onVideoSourceFailed(VideoSourceError error, const std::string& message,
                                               PushVideoSource kind) {
  // The push goes on without pictures until the application picks a source;
  // the detail is the source's own error.
  RTC_LOG(LS_ERROR) << kTag << ": Video source failed: " << message;
  postError({kVideoSourceErrorCategory, message, 0, static_cast<int32_t>(error)});
}

int StreamingManagerImpl::startScreenCapture(const ScreenSourceConfig& screen) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = video_->startScreen(screen, config_.width, config_.height, config_.fps);
  if (result == 0) RTC_LOG(LS_INFO) << kTag << ": Screen capture started on screen " << screen.screenId;
  return result;
}

int StreamingManagerImpl::startWindowCapture(void* window, const ScreenSourceConfig& capture) {
  if (window == nullptr) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid window handle";
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = video_->startWindow(window, capture, config_.fps);
  if (result == 0) RTC_LOG(LS_INFO) << kTag << ": Started window capture";
  return result;
}

int StreamingManagerImpl::startCamera(int facing) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  config_.cameraFacing = facing;
  return video_->startCamera(facing);
}

int StreamingManagerImpl::switchVideoSource(const VideoSourceConfig& requested) {
  if (sourceSwitch_.refusesWhileUnderWay()) return 6;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  const SwitchDefaults defaults{config_.width, config_.height, config_.fps};
  VideoSourceConfig installed;
  const int result = sourceSwitch_.run(
      *video_, requested, defaults, lock, [this] { return initialized_.load(); }, &installed);
  if (result == 0 && installed.type == VIDEO_SOURCE_CAMERA) config_.cameraFacing = installed.cameraFacing;
  return result;
}

bool StreamingManagerImpl::stopScreenCapture() {
  RTC_LOG(LS_INFO) << kTag << ": stopScreenCapture - restoring camera";
  std::lock_guard<std::mutex> lock(mutex_);
  video_->stopDesktop();
  return video_->startCamera(config_.cameraFacing) == 0;
}

bool StreamingManagerImpl::stopScreenCaptureSource() {
  RTC_LOG(LS_INFO) << kTag << ": stopScreenCaptureSource - stopping screen source only";
  std::lock_guard<std::mutex> lock(mutex_);
  video_->stopDesktop();
  return true;
}

std::vector<ScreenInfo> StreamingManagerImpl::getAvailableScreens() { return PushVideoInput::availableScreens(); }

std::vector<CaptureWindowInfo> StreamingManagerImpl::getAvailableWindows(bool includeMinimized) {
  std::vector<CaptureWindowInfo> out;
  for (const WindowInfo& window : PushVideoInput::availableWindows(includeMinimized)) {
    CaptureWindowInfo info;
    info.windowId = window.windowId;
    info.title = window.title;
    info.appName = window.appName;
    info.processId = window.processId;
    info.width = window.width;
    info.height = window.height;
    info.listed = window.flag1;
    info.minimized = window.flag2;
    out.push_back(std::move(info));
  }
  return out;
}

int StreamingManagerImpl::startPreview(void* view) {
  checkStateInvariants("startPreview.enter");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  const int result = video_->startPreview(view);
  if (result == 201) postError({2, "Failed to start preview", 0, 0});
  if (result == 0 && audio_.preview().enabled()) {
    // Captured audio needs a source even before the push runs, on WHIP too
    // (its own capture feeds only the connection); the application's PCM
    // arrives on its own.
    audio_.openSource("preview", "audio capture could not be initialized for preview");
    audio_.attachPreview();
  }
  checkStateInvariants("startPreview.exit");
  return result;
}

void StreamingManagerImpl::stopPreview() {
  checkStateInvariants("stopPreview.enter");
  audio_.detachPreview();
  std::lock_guard<std::mutex> lock(mutex_);
  video_->stopPreview();
  // The source stays while an RTMP push encodes it.
  if (!audio_.hasEncoder() && !streamingStarting_.load()) audio_.closeSource();
  checkStateInvariants("stopPreview.exit");
}

int StreamingManagerImpl::useCustomVideoSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  video_->useCustom();
  return 0;
}

bool StreamingManagerImpl::pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  return video_->pushCustomFrame(frame);
}

// ---- camera and picture controls ----

int StreamingManagerImpl::switchCamera() {
  RTC_LOG(LS_INFO) << kTag << ": switchCamera called, currentFacing="
                   << (video_->cameraFacing() == 0 ? "front" : "back");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return 2;
  if (video_->switchCamera() != 0) {
    postError({2, "Failed to switch camera", 0, 0});
    return kCameraNotFound;
  }
  config_.cameraFacing = video_->cameraFacing();
  RTC_LOG(LS_INFO) << kTag << ": Camera switched to " << (config_.cameraFacing == 0 ? "front" : "back");
  return 0;
}

void StreamingManagerImpl::switchOrientation() {
  std::lock_guard<std::mutex> lock(mutex_);
  PictureTransform transform = video_->streamTransform();
  transform.rotation = NormalizedDegrees(transform.rotation + 90);
  // The publisher first: frames of the new shape then meet an encoder of
  // that shape.
  if (config_.width >= 1 && config_.height >= 1) {
    std::swap(config_.width, config_.height);
    if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->changeResolution(config_.width, config_.height);
  }
  video_->setStreamTransform(transform);
  RTC_LOG(LS_INFO) << kTag << ": Orientation switched, stream rotation " << transform.rotation << ", "
                   << config_.width << "x" << config_.height;
}

int StreamingManagerImpl::changeResolution(int width, int height) {
  if (!IsPictureSize(width, height)) {
    RTC_LOG(LS_ERROR) << kTag << ": changeResolution refused " << width << "x" << height;
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return 2;
  config_.width = width;
  config_.height = height;
  std::shared_ptr<IPusher> pusher = currentPusher();
  if (!pusher || !pusher->changeResolution(width, height)) return 900;
  RTC_LOG(LS_INFO) << kTag << ": Resolution changed to " << width << "x" << height;
  return 0;
}

void StreamingManagerImpl::setPreviewMirror(bool horizontal, bool vertical) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previewMirror_[0] = horizontal;
    previewMirror_[1] = vertical;
  }
  video_->setPreviewMirror(horizontal);
}

void StreamingManagerImpl::setStreamMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamMirror_[0] = horizontal;
  streamMirror_[1] = vertical;
  video_->setStreamMirror(horizontal, vertical);
  RTC_LOG(LS_INFO) << kTag << ": Stream mirror (" << horizontal << "," << vertical << ")";
}

bool StreamingManagerImpl::setBitmapAsVideoSource(const void* bgra, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) return false;
  return video_->startBitmap(bgra, width, height, config_.fps) == 0;
}

int StreamingManagerImpl::restoreCameraVideoSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  // The camera already feeds the push: nothing to restore, and reopening it
  // would only interrupt the picture.
  if (video_->kind() == PushVideoSource::CAMERA) return 0;
  const int result = video_->startCamera(config_.cameraFacing);
  if (result != 0) RTC_LOG(LS_WARNING) << kTag << ": restoreCameraVideoSource failed (" << result << ")";
  return result;
}

void StreamingManagerImpl::setBeautyEngine(IBeautyEngine* engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  beauty_ = engine != nullptr ? engine : ownBeauty_.get();
  beauty_->setEnabled(beautyEnabled_);
  beauty_->setLevel(beautyLevel_);
  video_->setBeautyEngine(beauty_);
}

void StreamingManagerImpl::setBeautyEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyEnabled_ = enabled;
  beauty_->setEnabled(enabled);
}

bool StreamingManagerImpl::isBeautyEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beautyEnabled_;
}

void StreamingManagerImpl::setBeautyLevel(float level) {
  std::lock_guard<std::mutex> lock(mutex_);
  beauty_->setLevel(level);
  beautyLevel_ = beauty_->level();
}

float StreamingManagerImpl::getBeautyLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beautyLevel_;
}

// ---- audio ----

void StreamingManagerImpl::setAudioEnabled(bool enabled) {
  audio_.setEnabled(enabled);
  if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->setAudioEnabled(enabled);
}

void StreamingManagerImpl::setAudioSourceType(AudioSourceType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!audio_.setSourceType(type)) return;
  config_.audioSourceType = type;
  config_.liveAudioScene = type < 3;
  if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->updateConfig(config_);
}

AudioSourceType StreamingManagerImpl::getAudioSourceType() const { return audio_.sourceType(); }

int StreamingManagerImpl::setAudioDevice(const std::string& deviceId) {
  // No manager lock: the selection calls applyRecordingDevice of every
  // manager, this one included.
  return AudioDeviceSelection::instance().setRecordingDevice(deviceId, false, kAudioSelectionAnyGeneration);
}

int32_t StreamingManagerImpl::applyRecordingDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.recordingDeviceId = deviceId;
  const int result = audio_.applyRecordingDevice(deviceId);
  if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->updateConfig(config_);
  RTC_LOG(LS_INFO) << kTag << ": recording device = " << (deviceId.empty() ? "<system default>" : deviceId);
  return result;
}

int32_t StreamingManagerImpl::applyPlaybackDevice(const std::string& deviceId) {
  return audio_.applyPlaybackDevice(deviceId);
}

void StreamingManagerImpl::pushAudioFrame(const AudioFrame& frame) {
  if (frame.samples == nullptr || frame.frames < 1) return;
  audio_.pushApplicationFrame(frame);
  // RTMP takes it encoded through the broadcaster; WHIP encodes it itself.
  if (currentProtocol_.load() == StreamingProtocol::RTC) {
    if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->pushAudioFrame(frame);
  }
}

std::vector<AudioDeviceInfo> StreamingManagerImpl::getAvailableAudioDevices(bool input) {
  std::vector<AudioDeviceInfo> out;
  const std::vector<AudioSourceDeviceInfo> devices =
      input ? AudioSourceFactory::enumerateMicrophones() : AudioSourceFactory::enumerateSpeakers();
  for (const AudioSourceDeviceInfo& device : devices) {
    AudioDeviceInfo info;
    info.deviceId = device.id;
    info.name = device.name;
    info.kind = input ? 4 : 0;
    info.isDefault = device.isDefault;
    info.isInput = input;
    out.push_back(std::move(info));
  }
  return out;
}

void StreamingManagerImpl::setAudioPreviewEnabled(bool enabled) { audio_.preview().setEnabled(enabled); }

int StreamingManagerImpl::setXorKey(const std::string& hexKey) {
  std::string reason;
  if (!ValidateXorKey(hexKey, &reason)) {
    RTC_LOG(LS_ERROR) << kTag << ": setXorKey rejected: " << reason;
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  config_.xorKey = hexKey;
  // Also during a push: the publisher keeps the key for the session it
  // builds next (a running one goes on as it was built).
  if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->updateConfig(config_);
  RTC_LOG(LS_WARNING) << kTag << ": xorKey " << (hexKey.empty() ? "cleared" : "set") << ", len=" << hexKey.size() / 2
                      << " bytes (applies when the next session is built)";
  return 0;
}

std::string StreamingManagerImpl::getXorKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.xorKey;
}

void StreamingManagerImpl::setVideoBitrate(int kbps) {
  if (kbps < 1) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.videoBitrate = kbps * 1000;
  }
  if (std::shared_ptr<IPusher> pusher = currentPusher()) pusher->setVideoBitrate(kbps);
}

// ---- sessions ----

std::shared_ptr<IStreamingSession> StreamingManagerImpl::createSession(const StreamingSessionConfig& config) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  if (sessions_.count(config.sessionId) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Session ID '" << config.sessionId << "' already exists";
    return nullptr;
  }
  auto session = std::make_shared<StreamingSessionImpl>(config.sessionId);
  if (session->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize session '" << config.sessionId << "'";
    return nullptr;
  }
  sessions_[config.sessionId] = session;
  RTC_LOG(LS_INFO) << kTag << ": Created session '" << config.sessionId << "'";
  return session;
}

std::shared_ptr<IStreamingSession> StreamingManagerImpl::getSession(const std::string& id) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

void StreamingManagerImpl::removeSession(const std::string& id) {
  std::shared_ptr<IStreamingSession> session;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    session = std::move(found->second);
    sessions_.erase(found);
  }
  // The application may still hold it: a removed session neither pushes nor
  // draws.
  session->stopStreaming();
  session->stopPreview();
  RTC_LOG(LS_INFO) << kTag << ": Removed session '" << id << "'";
}

std::vector<std::shared_ptr<IStreamingSession>> StreamingManagerImpl::getAllSessions() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  std::vector<std::shared_ptr<IStreamingSession>> all;
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

}  // namespace orvan::internal
