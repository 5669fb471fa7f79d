// The engine object: construction, destruction, its executors and the
// records it publishes for lock-free readers.
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"

#include <chrono>
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/group_session_controller.h"
#include "engine/core/engine_webrtc_context.h"
#include "internal/executor.h"
#include "internal/internal_config.h"
#include "internal/remote_config.h"
#include "internal/webrtc_compat.h"
#include "platform/platform_factories.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"
#include "tarvik/tarvik_manager.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kControlQueueName[] = "engine_ctrl";
constexpr char kCallbackQueueName[] = "engine_cb";
constexpr char kInputQueueName[] = "engine_input";

// The engine's video defaults: 640x360 at 20 fps, at most 1200 kbps.
constexpr int32_t kDefaultVideoWidth = 640;
constexpr int32_t kDefaultVideoHeight = 360;
constexpr int32_t kDefaultVideoFps = 20;
constexpr int32_t kDefaultVideoMaxBitrateBps = 1200000;


int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

internal::EngineServices Sanitized(internal::EngineServices services) {
  if (!(services.timeSpeed > 0)) services.timeSpeed = 1.0;
  return services;
}

}  // namespace

internal::EngineServices internal::EngineServices::Platform() {
  EngineServices services;
  services.createCameraCapturer = [] { return createPlatformVideoCapturer(); };
  services.createDesktopCapturer = [] { return createPlatformDesktopCapturer(); };
  services.createAudioDevice = [] { return createPlatformAudioDevice(); };
  services.createSdkAudioDevice = CreateSdkAudioDeviceForStack;
  return services;
}

InteractiveEngineImpl::InteractiveEngineImpl()
    : InteractiveEngineImpl(internal::EngineServices::Platform()) {}

InteractiveEngineImpl::InteractiveEngineImpl(internal::EngineServices services)
    : services_(Sanitized(std::move(services))),
      statsTargets_(std::make_shared<const StatsTargets>()),
      publishBitrateBps_(kDefaultVideoMaxBitrateBps),
      publishWidth_(kDefaultVideoWidth),
      publishHeight_(kDefaultVideoHeight),
      publishFps_(kDefaultVideoFps),
      events_(std::make_unique<EngineEventsImpl>(*this)),
      sessionRegistry_(std::make_unique<SessionRegistry>(ctrlThread_)),
      clockOriginMs_(SteadyMillis()),
      media_(std::make_unique<MediaRouterImpl>(*this, internalConfig())),
      peers_(std::make_unique<PeerCoordinatorImpl>(*this, services_.timeSpeed)),
      messaging_(std::make_unique<DataMessagingImpl>(*this)),
      localAudio_(std::make_unique<LocalAudioImpl>(*this)),
      remoteMedia_(std::make_unique<RemoteMediaImpl>(*this)) {
  audioSinkRegistration_ = audioSelection().registerSink(this);
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    videoEncoderConfig_.width = kDefaultVideoWidth;
    videoEncoderConfig_.height = kDefaultVideoHeight;
    videoEncoderConfig_.frameRate = kDefaultVideoFps;
    videoEncoderConfig_.maxBitrate = kDefaultVideoMaxBitrateBps;
  }
  RTC_LOG(LS_INFO) << "InteractiveEngineImpl created (video default 640x360@20 max 1200kbps)";
}

InteractiveEngineImpl::~InteractiveEngineImpl() {
  RTC_LOG(LS_INFO) << "InteractiveEngineImpl destroying";
  audioSelection().unregisterSink(audioSinkRegistration_);
  release();
  // A timer started without a completed initialize is not stopped by release.
  stopDurationTimer();
}

bool InteractiveEngineImpl::isInitialized() const { return initialized_.load(); }

void InteractiveEngineImpl::setEventHandler(IEngineEventHandler* handler) {
  events_->setEventHandler(handler);
}

EngineConfig InteractiveEngineImpl::config() const {
  std::lock_guard<std::mutex> lock(configLock_);
  return config_;
}

VideoEncoderConfig InteractiveEngineImpl::videoEncoderConfig() const {
  std::lock_guard<std::mutex> lock(encoderLock_);
  return videoEncoderConfig_;
}

AudioSourceType InteractiveEngineImpl::audioSourceType() const {
  const int32_t captured = stackAudioSource_.load();
  return static_cast<AudioSourceType>(captured != kNoStackAudioSource ? captured
                                                                      : audioSourceType_.load());
}

internal::TarvikManager& InteractiveEngineImpl::tarvik() const {
  return services_.tarvik != nullptr ? *services_.tarvik : internal::TarvikManager::getInstance();
}

internal::InternalConfig& InteractiveEngineImpl::internalConfig() const {
  return services_.config != nullptr ? *services_.config : internal::InternalConfig::instance();
}

internal::AudioDeviceSelection& InteractiveEngineImpl::audioSelection() const {
  return services_.audioSelection != nullptr ? *services_.audioSelection
                                             : internal::AudioDeviceSelection::instance();
}

// ---- executors ----

void InteractiveEngineImpl::ensureCallbackQueue() {
  const auto ensure = [](internal::AtomicSharedPtr<internal::Executor>& slot, const char* name,
                         int priority) {
    std::shared_ptr<internal::Executor> executor = slot.load();
    if (!executor) {
      executor = internal::Executor::Create(name, priority);
      slot.store(executor);
    }
    if (executor) executor->arm();
  };
  ensure(ctrl_, kControlQueueName, internal::Executor::kNormal);
  ensure(cb_, kCallbackQueueName, internal::Executor::kNormal);
  ensure(input_, kInputQueueName, internal::Executor::kHigh);
}

void InteractiveEngineImpl::stopCallbackQueue() {
  for (const auto& executor : {controlExecutor(), callbackExecutor(), inputExecutor()}) {
    if (executor) executor->shutdown();
  }
}

void InteractiveEngineImpl::drainCallbackQueue() {
  for (const auto& executor : {controlExecutor(), inputExecutor(), callbackExecutor()}) {
    if (executor) executor->drain();
  }
}

void InteractiveEngineImpl::postControl(Task task) {
  if (const auto executor = controlExecutor()) executor->post(std::move(task));
}

// ---- statistics records ----

void InteractiveEngineImpl::clearStatsTargets() {
  statsTargets_.store(std::make_shared<const StatsTargets>());
}

void InteractiveEngineImpl::publishStatsTargets() {
  auto targets = std::make_shared<StatsTargets>();
  for (const auto& holder : peers_->holders()) targets->peers.push_back(holder);
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    if (auto group = session->group()) targets->groups[session.get()] = std::move(group);
  }
  statsTargets_.store(std::move(targets));
}

std::shared_ptr<const InteractiveEngineImpl::StatsTargets> InteractiveEngineImpl::statsTargets()
    const {
  return statsTargets_.load();
}

StreamStats InteractiveEngineImpl::getLocalStats(const std::string& connectionId) const {
  return statistics_->localStats(connectionId);
}

StreamStats InteractiveEngineImpl::getRemoteStats(const std::string& userId,
                                                  const std::string& connectionId) const {
  return statistics_->remoteStats(userId, connectionId);
}

StreamStats InteractiveEngineImpl::getDownlinkStats(const std::string& connectionId) const {
  return statistics_->downlinkStats(connectionId);
}

int32_t InteractiveEngineImpl::sendMessage(const std::string& message, const std::string& toUser,
                                           const std::string& connectionId) {
  return messaging_->sendMessage(message, toUser, connectionId);
}

std::shared_ptr<const std::vector<std::weak_ptr<PeerHolder>>> InteractiveEngineImpl::peerTargets()
    const {
  std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
  if (!targets) return nullptr;
  // Shares the record's ownership: no copy on the send path.
  const auto* peers = &targets->peers;
  return {std::move(targets), peers};
}

// ---- free functions ----

const char* audioSourceTypeToString(AudioSourceType type) {
  switch (type) {
    case AUDIO_SOURCE_MICROPHONE:
      return "MICROPHONE";
    case AUDIO_SOURCE_LOOPBACK:
      return "LOOPBACK";
    case AUDIO_SOURCE_MIXED:
      return "MIXED";
    case AUDIO_SOURCE_SCREEN_CAPTURE:
      return "SCREEN_CAPTURE";
    case AUDIO_SOURCE_FILE:
      return "FILE";
    case AUDIO_SOURCE_CUSTOM:
      return "CUSTOM";
  }
  return "UNKNOWN";
}

IInteractiveEngine* createInteractiveEngine() {
  // The remote configuration lies below the proxy's owner: the process's
  // fetches are handed the process's proxy from here.
  streaming::setRemoteConfigProxySource(&internal::TarvikManager::getInstance());
  return new InteractiveEngineImpl();
}

// ---- what the join flow reaches in the facade ----

bool InteractiveEngineImpl::dualStreamEnabled() const { return remoteMedia_->dualStream().enabled; }

void InteractiveEngineImpl::setResolvedSignalingUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(endpointLock_);
  signalingUrl_ = url;
  signalingUrlUnresolved_ = false;
}

bool InteractiveEngineImpl::webrtcInitialized() const { return webrtc_ && webrtc_->initialized; }

void InteractiveEngineImpl::stopAudioDevice() {
  if (!audioDevice_) return;
  audioDevice_->stopCapture();
  audioDevice_->stopPlayback();
}

}  // namespace orvan
