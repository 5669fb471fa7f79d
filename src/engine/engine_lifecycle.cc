// initialize and release: what the engine sets up before the first join and
// tears down after the last.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"
#include "engine/group_session_controller.h"
#include "engine/media/media_router_impl.h"
#include "diagnostics/crash_reporter.h"
#include "diagnostics/remote_config_link.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/internal_config.h"
#include "internal/logger.h"
#include "internal/webrtc_compat.h"
#include "platform/process_memory.h"
#include "platform/video_capturer.h"

namespace orvan {
namespace {

constexpr char kDefaultLogDirectory[] = "./logs";
constexpr int32_t kDefaultLogFileSizeMB = 5;

AudioSourceType AudioSourceFromWord(const std::string& word) {
  if (word == "desktop") return AUDIO_SOURCE_LOOPBACK;
  if (word == "mixed") return AUDIO_SOURCE_MIXED;
  return AUDIO_SOURCE_MICROPHONE;
}

}  // namespace

ErrorCode InteractiveEngineImpl::initialize(const EngineConfig& config) {
  std::lock_guard<std::mutex> api(apiLock_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << "Engine already initialized";
    return ERR_ALREADY_INITIALIZED;
  }
  RTC_LOG(LS_INFO) << "Initializing engine with appId: " << config.appId;
  {
    std::lock_guard<std::mutex> lock(configLock_);
    config_ = config;
  }
  overrideAudioSourceFromConfig();
  startFileLogging();
  // A host shares its screen in session after session: frame-sized blocks
  // must go back to the system when a session ends.
  internal::MapLargeBlocksOnTheirOwn();
  resolveSignalingUrl();
  resolvePullEdge();
  createDevices();
  // Armed only now: control work posted meanwhile (a media-options update)
  // would otherwise read the capturers while they are being replaced.
  ensureCallbackQueue();

  // The default session always exists: sessions are never removed.
  if (const SessionPtr session = sessions().defaultSession()) session->stateMachine().reset();

  initialized_.store(true);
  RTC_LOG(LS_INFO) << "Engine initialized successfully";
  return ERR_OK;
}

void InteractiveEngineImpl::overrideAudioSourceFromConfig() {
  const std::optional<std::string> word = internalConfig().audioSourceMode();
  if (!word) return;
  const AudioSourceType wanted = AudioSourceFromWord(*word);
  const auto current = static_cast<AudioSourceType>(audioSourceType_.load());
  if (wanted != current) {
    RTC_LOG(LS_WARNING) << "internal config [audio].sources override: "
                        << audioSourceTypeToString(current) << " -> "
                        << audioSourceTypeToString(wanted) << " (" << *word << ")";
  }
  audioSourceType_.store(wanted);
}

void InteractiveEngineImpl::startFileLogging() {
  Logger& logger = Logger::getInstance();
  logger.setEnabled(true);
  const std::string directory = config_.logPath.empty() ? kDefaultLogDirectory : config_.logPath;
  const int32_t limitMB =
      config_.logMaxFileSizeMB < 1 ? kDefaultLogFileSizeMB : config_.logMaxFileSizeMB;
  if (logger.initFileLoggingIfEnabled(directory, static_cast<size_t>(limitMB))) {
    RTC_LOG(LS_INFO) << "File logging enabled: directory=" << directory << ", maxSize=" << limitMB
                     << "MB";
  } else {
    RTC_LOG(LS_WARNING) << "Failed to initialize file logging at: " << directory;
  }
  diagnostics::ConnectToRemoteConfig();
  diagnostics::InstallCrashReporter(directory);
}

void InteractiveEngineImpl::createDevices() {
  media_->setCameraCapturer(nullptr);
  std::unique_ptr<IVideoCapturer> camera;
  if (services_.createCameraCapturer) camera = services_.createCameraCapturer();
  if (camera) {
    camera->setErrorCallback([this](int32_t code, const std::string& message) {
      postControl([this, code, message] { onCameraCaptureFailed(code, message); });
    });
  }
  media_->setCameraCapturer(std::move(camera));
  audioDevice_.reset();
  if (services_.createAudioDevice) audioDevice_ = services_.createAudioDevice();
}

void InteractiveEngineImpl::release() {
  setEventHandler(nullptr);
  if (const auto ctrl = controlExecutor()) {
    ctrl->drain();
    ctrl->shutdown();
    ctrl->drain();
  }
  // "engine_ctrl" runs nothing more: this thread owns the control state now.
  ctrlThread_.beginRelease();
  struct EndRelease {
    internal::ControlThread& thread;
    ~EndRelease() { thread.endRelease(); }
  } endRelease{ctrlThread_};

  std::vector<SessionPtr> allSessions;
  std::vector<std::unique_ptr<SignalingClient>> signalingClients;
  std::unique_ptr<PcServerClient> peerServerClient;
  {
    std::lock_guard<std::mutex> api(apiLock_);
    if (!initialized_.load()) return;
    RTC_LOG(LS_INFO) << "Releasing engine";
    initialized_.store(false);
    allSessions = sessions().sessionsSnapshot();
    for (const SessionPtr& session : allSessions) {
      if (session->exchangeInChannel(false)) sessions().recomputeSleepPrevention();
    }
    peerServerClient = peerServer_->release();
    for (const SessionPtr& session : allSessions) {
      if (auto client = session->takeSignaling()) signalingClients.push_back(std::move(client));
    }
    stopDurationTimer();
  }

  if (peerServerClient) {
    peerServerClient->close();
    peerServerClient.reset();
  }
  for (auto& client : signalingClients) {
    client->disconnect();
    client.reset();
  }
  media_->releaseCapturers();
  if (audioDevice_) {
    audioDevice_->stopCapture();
    audioDevice_->stopPlayback();
    audioDevice_->release();
    audioDevice_.reset();
  }

  stopCallbackQueue();
  drainCallbackQueue();

  clearStatsTargets();
  for (const SessionPtr& session : allSessions) {
    if (const auto group = session->takeGroup()) group->dispose();
  }
  media_->clearScreenFrameReceivers();
  // "engine_ctrl" is shut down and drained: the holders are this thread's now.
  peers().disposeAllPeerHolders();
  peers().disarmPeerRecoverDeadline("released");
  publishStatsTargets();
  releaseWebRTC();
  for (const SessionPtr& session : allSessions) session->resetCallSession();

  releaseSessionsMedia(allSessions);
  RTC_LOG(LS_INFO) << "Engine released";
  Logger::getInstance().flushFileLogging(0);
}

// Empties what each session kept of its last call; the sessions themselves,
// their options and handlers stay.
void InteractiveEngineImpl::releaseSessionsMedia(const std::vector<SessionPtr>& sessions) {
  std::lock_guard<std::mutex> api(apiLock_);
  for (const SessionPtr& session : sessions) {
    session->clearRemoteVideoRenderers();
    session->withMedia([](ChannelSession::MediaState& media) {
      media.remoteAudioMuted.clear();
      media.remoteVideoMuted.clear();
    });
    session->clearCallStats();
    session->clearIdentity();
    // Readers on other threads see the emptied identity too.
    session->publishIdentity();
  }
}

void InteractiveEngineImpl::broadcastLocalAudioState(int32_t error, const std::string& detail) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  // AudioSourceError: 0 recovered, 4 the device is held by another
  // application, 6 no permission, any other value a failure without detail.
  constexpr int32_t kRecovered = 0, kOccupied = 4, kNoPermission = 6;
  const LocalAudioState state = error == kRecovered ? LOCAL_AUDIO_STATE_AVAILABLE : LOCAL_AUDIO_STATE_UNAVAILABLE;
  const LocalAudioStateReason reason = error == kRecovered      ? LOCAL_AUDIO_REASON_RECOVERED
                                       : error == kOccupied     ? LOCAL_AUDIO_REASON_OCCUPIED_BY_OTHER_APP
                                       : error == kNoPermission ? LOCAL_AUDIO_REASON_NO_PERMISSION
                                                                : LOCAL_AUDIO_REASON_INTERNAL;
  RTC_LOG(LS_WARNING) << "Local audio " << (error == kRecovered ? "recovered" : "UNAVAILABLE") << ": " << detail;
  for (const SessionPtr& session : sessions().sessionsSnapshot()) monitor().setLocalAudioState(session, state, reason);
}

void InteractiveEngineImpl::onCameraCaptureFailed(int32_t code, const std::string& message) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_ERROR) << "Camera capture failed: " << message;
  const LocalVideoStateReason reason = code == CAMERA_ERROR_DEVICE_BUSY ? LOCAL_VIDEO_REASON_DEVICE_BUSY
                                       : code == CAMERA_ERROR_PERMISSION_DENIED
                                           ? LOCAL_VIDEO_REASON_NO_PERMISSION
                                           : LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
  std::lock_guard<std::mutex> api(apiLock_);
  media_->onCameraFailed(reason);
}

}  // namespace orvan
