#include "whip/whip_pusher.h"

#include <algorithm>
#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "internal/webrtc_compat.h"
#include "rtc_base/event.h"
#include "whip/whip_webrtc_impl.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WhipPusher";
constexpr char kControlQueueName[] = "orvan-whip-control";
constexpr auto kDeleteTimeout = std::chrono::seconds(3);
// Category of the errors of the audio capture.
constexpr int32_t kAudioErrorCategory = 4;

// libwebrtc's peer connection states as numbers.
constexpr int kPcConnected = 2;
constexpr int kPcDisconnected = 3;
constexpr int kPcFailed = 4;

}  // namespace

WhipPusher::WhipPusher()
    : taskQueueFactory_(webrtc::CreateDefaultTaskQueueFactory()),
      controlQueue_(taskQueueFactory_->CreateTaskQueue(kControlQueueName,
                                                       webrtc::TaskQueueFactory::Priority::NORMAL)),
      webrtcImpl_(std::make_unique<WebRTCImpl>(this)) {
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
}

WhipPusher::~WhipPusher() {
  if (onControlQueue()) {
    // Deleting the queue from its own task would join its thread on itself:
    // release here, and leave the queue to be deleted by another thread.
    RTC_LOG(LS_ERROR) << kTag << ": destroyed on its own control queue";
    releaseOnControl();
    std::thread([queue = controlQueue_.release()] { queue->Delete(); }).detach();
  } else {
    release();
    controlQueue_.reset();  // no step runs once this returns
  }
  webrtcImpl_.reset();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

bool WhipPusher::onControlQueue() const { return controlQueue_ && controlQueue_->IsCurrent(); }

template <typename Result>
Result WhipPusher::runOnControl(std::function<Result()> step) {
  if (!controlQueue_ || controlQueue_->IsCurrent()) return step();
  rtc::Event done;
  if constexpr (std::is_void_v<Result>) {
    controlQueue_->PostTask([&] {
      step();
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  } else {
    Result result{};
    controlQueue_->PostTask([&] {
      result = step();
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
    return result;
  }
}

void WhipPusher::postToControl(uint64_t generation, std::function<void()> step) {
  if (!controlQueue_) return;
  controlQueue_->PostTask([this, generation, step = std::move(step)] {
    if (generation_.load() != generation) return;
    step();
  });
}

void WhipPusher::setListener(IWhipPusherListener* listener) { listener_ = listener; }

void WhipPusher::reportState(WhipPushReport state, const std::string& message,
                             const std::map<std::string, std::string>& extra) {
  if (IWhipPusherListener* listener = listener_.load()) listener->onStateUpdate(state, message, extra);
}

void WhipPusher::reportError(int32_t code, const std::string& message) {
  WhipPushError error;
  error.code = code;
  error.message = message;
  if (IWhipPusherListener* listener = listener_.load()) listener->onError(error);
}

void WhipPusher::reportCaptureFailure(AudioSourceError error, const std::string& text) {
  WhipPushError report;
  report.code = kAudioErrorCategory;
  report.message = "microphone capture: " + text;
  report.reportedCode = MicrophoneFailureCode(error);
  RTC_LOG(LS_WARNING) << kTag << ": " << report.message << " (" << static_cast<int>(error) << ")";
  if (IWhipPusherListener* listener = listener_.load()) listener->onError(report);
}

bool WhipPusher::pushing() const {
  const WhipPusherState state = state_.load();
  return state == WhipPusherState::kPushing || state == WhipPusherState::kPushingWithPreview;
}

bool WhipPusher::isStreaming() const { return pushing(); }

bool WhipPusher::isOnPreview() const {
  const WhipPusherState state = state_.load();
  return state == WhipPusherState::kPreviewing || state == WhipPusherState::kPushingWithPreview;
}

void WhipPusher::setResourceUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(resourceMutex_);
  resourceUrl_ = url;
}

std::string WhipPusher::takeResourceUrl() {
  std::lock_guard<std::mutex> lock(resourceMutex_);
  return std::exchange(resourceUrl_, std::string());
}

bool WhipPusher::initialize(const WhipPublishConfig& config) {
  return runOnControl<bool>([&] { return initializeOnControl(config); });
}

bool WhipPusher::initializeOnControl(const WhipPublishConfig& config) {
  if (state_.load() != WhipPusherState::kUninitialized) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized (state=" << static_cast<int>(state_.load()) << ")";
    return true;
  }
  config_ = config;
  RTC_LOG(LS_VERBOSE) << kTag << ": Platform initialize";
  if (!webrtcImpl_->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Platform initialization failed";
    return false;
  }
  state_ = WhipPusherState::kInitialized;
  reportState(WhipPushReport::kIdle, "Initialized");
  RTC_LOG(LS_INFO) << kTag << ": Initialized " << config_.width << "x" << config_.height << " @" << config_.fps
                   << "fps";
  return true;
}

void WhipPusher::release() {
  runOnControl<void>([this] { releaseOnControl(); });
}

void WhipPusher::releaseOnControl() {
  RTC_LOG(LS_INFO) << kTag << ": release() - current state=" << static_cast<int>(state_.load());
  if (state_.load() == WhipPusherState::kUninitialized) return;
  ++generation_;
  listener_ = nullptr;
  detachExternalSourceOnControl();
  frameRouteOpen_ = false;
  // A session that failed is no longer "pushing" but may still hold a
  // resource on the server: end it too.
  if (pushing() || webrtcImpl_->hasPeerConnection() || webrtcImpl_->httpThread().joinable()) {
    platformStopPublishing();
  }
  webrtcImpl_->release();
  state_ = WhipPusherState::kUninitialized;
  RTC_LOG(LS_INFO) << kTag << ": release() completed successfully";
}

bool WhipPusher::startPush(const std::string& url, const std::string& /*tcUrl*/) {
  return runOnControl<bool>([&] { return startPushOnControl(url); });
}

bool WhipPusher::startPushOnControl(const std::string& url) {
  const WhipPusherState state = state_.load();
  if (state == WhipPusherState::kUninitialized) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized (state=UNINITIALIZED)";
    reportError(0, "Not initialized");
    return false;
  }
  if (pushing()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already streaming (state=" << static_cast<int>(state) << ")";
    return true;
  }
  pushUrl_ = url;
  reportState(WhipPushReport::kConnecting, "Negotiating WebRTC session");
  if (!platformPublish(url)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to publish";
    reportState(WhipPushReport::kFailed, "Failed to establish WebRTC connection");
    reportError(0, "WHIP negotiation failed");
    return false;
  }
  state_ = state == WhipPusherState::kPreviewing ? WhipPusherState::kPushingWithPreview : WhipPusherState::kPushing;
  if (externalSource_ != nullptr && !externalSource_->isRunning()) externalSource_->start();
  RTC_LOG(LS_INFO) << kTag << ": Publishing to " << whip::UrlForLog(url)
                   << ", state=" << static_cast<int>(state_.load());
  return true;
}

bool WhipPusher::platformPublish(const std::string& url) {
  RTC_LOG(LS_INFO) << kTag << ": Platform publish to " << whip::UrlForLog(url);
  stopRequested_.set();
  if (webrtcImpl_->httpThread().joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": Waiting for previous WHIP HTTP thread before new publish";
    webrtcImpl_->httpThread().join();
  }
  stopRequested_.clear();
  lastWhipHttpStatus_ = 0;
  ++generation_;
  pushUrl_ = url;
  publishVhost_ = config_.vhost;
  publishBearerToken_ = config_.bearerToken;
  webrtcImpl_->closePeerConnection();
  if (!webrtcImpl_->createPeerConnection(config_.iceServers)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create PeerConnection";
    return false;
  }
  if (!webrtcImpl_->addMediaTracks(config_, audioEnabled_.load())) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to add media tracks";
    webrtcImpl_->closePeerConnection();
    return false;
  }
  frameRouteOpen_ = true;
  RTC_LOG(LS_INFO) << kTag << ": WebRTC frame sink added to broadcaster";
  webrtcImpl_->createOfferAndPublish();
  return true;
}

void WhipPusher::startOfferExchangeOnControl() {
  if (stopRequested_.isSet() || !webrtcImpl_) {
    RTC_LOG(LS_WARNING) << kTag << ": Skipping WHIP offer exchange during shutdown";
    return;
  }
  std::thread& http = webrtcImpl_->httpThread();
  if (http.joinable()) http.join();
  const uint64_t generation = generation_.load();
  http = std::thread([this, generation] { webrtcImpl_->exchangeOfferAndApplyAnswer(generation); });
}

void WhipPusher::onWhipAnswerOnControl(bool ok, const std::string& sdp, const std::string& error) {
  if (stopRequested_.isSet()) return;
  if (!ok) {
    onPushFailed();
    reportState(WhipPushReport::kFailed, error);
    reportError(0, error);
    return;
  }
  std::string parseError;
  if (!webrtcImpl_->applyAnswer(sdp, parseError)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to parse SDP answer: " << parseError;
    onPushFailed();
    reportState(WhipPushReport::kFailed, "Invalid SDP answer from server");
    reportError(0, "Invalid SDP answer from server");
  }
}

void WhipPusher::onConnectionStateOnControl(int state) {
  switch (state) {
    case kPcConnected:
      reportState(WhipPushReport::kStreaming, "Publishing", {{"protocol", "whip"}, {"url", whip::UrlForLog(pushUrl_)}});
      break;
    case kPcDisconnected:
      reportState(WhipPushReport::kReconnecting, "Connection disconnected");
      break;
    case kPcFailed:
      onPushFailed();
      reportState(WhipPushReport::kFailed, "Connection failed");
      reportError(0, "WebRTC connection failed");
      break;
    default:
      break;
  }
}

void WhipPusher::onPushFailed() {
  frameRouteOpen_ = false;
  const WhipPusherState state = state_.load();
  if (state == WhipPusherState::kPushingWithPreview) state_ = WhipPusherState::kPreviewing;
  if (state == WhipPusherState::kPushing) state_ = WhipPusherState::kInitialized;
}

bool WhipPusher::hasLiveSession() {
  return runOnControl<bool>([this] { return hasLiveSessionOnControl(); });
}

bool WhipPusher::hasLiveSessionOnControl() {
  if (pushing()) return true;
  return webrtcImpl_->hasPeerConnection() || webrtcImpl_->httpThread().joinable();
}

void WhipPusher::stopPush() {
  runOnControl<void>([this] { stopPushOnControl(); });
}

void WhipPusher::stopPushOnControl() {
  if (!hasLiveSessionOnControl()) {
    RTC_LOG(LS_INFO) << kTag << ": No live session, nothing to stop (state=" << static_cast<int>(state_.load())
                     << ")";
    return;
  }
  onPushFailed();  // the same state step: pushing states fall back
  platformStopPublishing();
  reportState(WhipPushReport::kStopped, "Stream stopped");
  RTC_LOG(LS_INFO) << kTag << ": Stream stopped, state=" << static_cast<int>(state_.load());
}

void WhipPusher::platformStopPublishing() {
  RTC_LOG(LS_INFO) << kTag << ": Platform stop publishing - start";
  stopRequested_.set();
  ++generation_;
  frameRouteOpen_ = false;
  if (webrtcImpl_->httpThread().joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": Waiting for WHIP HTTP thread to finish...";
    webrtcImpl_->httpThread().join();
    RTC_LOG(LS_INFO) << kTag << ": WHIP HTTP thread finished";
  }
  sendDeleteOnControl();
  webrtcImpl_->closePeerConnection();
  pushUrl_.clear();
  RTC_LOG(LS_INFO) << kTag << ": Publishing stopped";
}

void WhipPusher::sendDeleteOnControl() {
  const std::string resource = takeResourceUrl();
  if (resource.empty()) return;
  RTC_LOG(LS_INFO) << kTag << ": Sending DELETE to WHIP resource: " << whip::UrlForLog(resource);
  const whip::DeleteResult result = whip::DeleteResource(resource, whip::HostHeaderFor(resource, publishVhost_),
                                                         publishBearerToken_, kDeleteTimeout);
  if (result.answered) {
    RTC_LOG(LS_INFO) << kTag << ": DELETE request sent -> HTTP " << result.status;
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": DELETE request failed: " << result.error;
  }
}

bool WhipPusher::pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame || state_.load() == WhipPusherState::kUninitialized) return false;
  if (frameRouteOpen_.load()) webrtcImpl_->forwardVideoFrame(frame);
  return true;
}

bool WhipPusher::pushAudioFrame(const AudioFrame& frame) {
  if (frame.samples == nullptr || state_.load() == WhipPusherState::kUninitialized) return false;
  return frameRouteOpen_.load() && webrtcImpl_->forwardAudioFrame(frame);
}

int64_t WhipPusher::forwardedFrames() const { return webrtcImpl_->forwardedFrames(); }

WhipPushStats WhipPusher::getStats() const { return webrtcImpl_->senderStats(); }

void WhipPusher::requestStats() { webrtcImpl_->maybeRequestSenderStats(); }

void WhipPusher::setExternalVideoSource(IVideoSource* source) {
  runOnControl<void>([this, source] { setExternalVideoSourceOnControl(source); });
}

void WhipPusher::setExternalVideoSourceOnControl(IVideoSource* source) {
  if (state_.load() == WhipPusherState::kUninitialized) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return;
  }
  // A replaced source must stop feeding this publisher.
  detachExternalSourceOnControl();
  if (source == nullptr) {
    RTC_LOG(LS_INFO) << kTag << ": External source removed";
    return;
  }
  externalSource_ = source;
  config_.screencast = source->getType() == VIDEO_SOURCE_SCREEN;
  webrtcImpl_->setScreencast(config_.screencast);
  source->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { pushExternalFrame(frame); });
  if (pushing() && !source->isRunning()) source->start();
  RTC_LOG(LS_INFO) << kTag << ": External video source set (type=" << VideoSourceTypeName(source->getType())
                   << ")";
}

void WhipPusher::detachExternalSourceOnControl() {
  if (externalSource_ == nullptr) return;
  externalSource_->setFrameCallback(nullptr);
  externalSource_ = nullptr;
}

void WhipPusher::setAudioEnabled(bool enabled) {
  runOnControl<void>([this, enabled] {
    audioEnabled_ = enabled;
    webrtcImpl_->setAudioEnabled(enabled);
    RTC_LOG(LS_INFO) << kTag << ": Platform set audio enabled=" << enabled;
  });
}

void WhipPusher::setVideoBitrate(int32_t kbps) {
  if (kbps < 1) return;
  runOnControl<void>([this, kbps] {
    config_.videoBitrate = kbps * 1000;
    webrtcImpl_->setRunningLimits(config_);
    platformSetVideoBitrate(kbps);
    RTC_LOG(LS_INFO) << kTag << ": Video bitrate setting -> " << kbps << "kbps"
                     << (pushing() ? " (applied)" : " (stored; applied on publish)");
  });
}

void WhipPusher::platformSetVideoBitrate(int32_t kbps) {
  RTC_LOG(LS_INFO) << kTag << ": Platform set video bitrate " << kbps << "kbps";
  webrtcImpl_->configureLowEncodingParameters();
  const int32_t maxBps = kbps * 1000;
  const int32_t minBps = std::min(maxBps, config_.minVideoBitrateKbps * 1000);
  webrtcImpl_->applyBweBitrateSettings(maxBps + webrtcImpl_->lowStreamMaxBps(), minBps);
  std::string error;
  if (webrtcImpl_->setMainBitrateBounds(maxBps, minBps, error)) {
    RTC_LOG(LS_INFO) << "[VideoBitrateApplied] max_bps=" << maxBps << " min_bps=" << minBps;
  } else if (!error.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": SetParameters(" << kbps << "kbps) failed: " << error;
    RTC_LOG(LS_WARNING) << "[VideoBitrateApplyFailed] " << error;
  }
}

void WhipPusher::updateConfig(const WhipPublishConfig& config) {
  runOnControl<void>([this, config] { updateConfigOnControl(config); });
}

void WhipPusher::updateConfigOnControl(const WhipPublishConfig& config) {
  const bool bitrateChanged = config.videoBitrate != config_.videoBitrate ||
                              config.minVideoBitrateKbps != config_.minVideoBitrateKbps;
  const bool fpsChanged = config.fps != config_.fps;
  const bool lowChanged = config.lowStream != config_.lowStream || config.lowFps != config_.lowFps ||
                          config.lowBitrate != config_.lowBitrate ||
                          config.lowMinBitrateKbps != config_.lowMinBitrateKbps;
  const bool typeChanged = config.audioSourceType != config_.audioSourceType;
  const bool microphoneChanged = config.recordingDeviceId != config_.recordingDeviceId;
  RTC_LOG(LS_INFO) << kTag << ": updateConfig() called - current audioSourceType="
                   << (config_.audioSourceType == AUDIO_SOURCE_LOOPBACK ? "LOOPBACK" : "MICROPHONE")
                   << ", new audioSourceType=" << AudioSourceTypeName(config.audioSourceType)
                   << ", changed=" << typeChanged << ", state=" << static_cast<int>(state_.load())
                   << ", webrtc=" << (webrtcImpl_->hasPeerConnection() ? "valid" : "null")
                   << ", adm=" << (webrtcImpl_->hasAudioDevice() ? "valid" : "null");
  RTC_LOG(LS_INFO) << kTag << ": updateConfig " << config.width << "x" << config.height << " @" << config.fps
                   << "fps, " << config.videoBitrate / 1000 << "kbps (bitrate changed=" << bitrateChanged
                   << ", low changed=" << lowChanged << ")";
  // The whole configuration is replaced. What the running publish was built
  // with (tracks, scrambling key, Host header and token of its resource)
  // stays with it; a new key, vhost or ICE list takes effect at the next
  // publish. An attached source keeps deciding the screen-content mode.
  config_ = config;
  if (externalSource_ != nullptr) config_.screencast = externalSource_->getType() == VIDEO_SOURCE_SCREEN;
  webrtcImpl_->setRunningLimits(config_);
  if (bitrateChanged && config_.videoBitrate >= 1) {
    // Also reconfigures the low stream.
    platformSetVideoBitrate(config_.videoBitrate / 1000);
  } else if (lowChanged && webrtcImpl_->hasLowSender()) {
    webrtcImpl_->configureLowEncodingParameters();
    if (config_.videoBitrate >= 1) {
      webrtcImpl_->applyBweBitrateSettings(config_.videoBitrate + webrtcImpl_->lowStreamMaxBps(),
                                           std::min(config_.videoBitrate, config_.minVideoBitrateKbps * 1000));
    }
  }
  // Both sides set the size, both 0 lift the limit; one alone leaves it.
  const bool bothSet = config_.width >= 1 && config_.height >= 1;
  const bool bothZero = config_.width == 0 && config_.height == 0;
  if ((bothSet || bothZero) && webrtcImpl_->setTargetResolution(config_.width, config_.height)) {
    RTC_LOG(LS_INFO) << kTag << ": Target resolution set to " << config_.width << "x" << config_.height;
  }
  webrtcImpl_->syncLowStreamSource();
  // Frames come from the application or an attached source, not a camera
  // of this publisher: a new frame rate caps the encoding instead.
  if (fpsChanged) webrtcImpl_->setMainFramerate(config_.fps);
  if (typeChanged) {
    const char* name = AudioSourceTypeName(config.audioSourceType);
    if (state_.load() != WhipPusherState::kUninitialized && webrtcImpl_->hasAudioDevice()) {
      RTC_LOG(LS_INFO) << kTag << ": Audio source type changed, calling ADM.setAudioSourceType(" << name << ")";
      webrtcImpl_->applyAudioSource(config.audioSourceType, config.recordingDeviceId);
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": Audio source type changed but cannot update ADM - conditions not met";
    }
  }
  if (microphoneChanged && webrtcImpl_->hasAudioDevice()) {
    RTC_LOG(LS_INFO) << kTag << ": Microphone device changed, updating ADM (id="
                     << (config.recordingDeviceId.empty() ? "<default>" : config.recordingDeviceId) << ")";
    webrtcImpl_->setMicrophoneDevice(config.recordingDeviceId);
  }
}

void WhipPusher::setVideoSendingEnabled(bool enabled) {
  runOnControl<void>([this, enabled] {
    if (videoSendingEnabled_.load() == enabled) return;
    RTC_LOG(LS_INFO) << kTag << ": setVideoSendingEnabled " << enabled;
    videoSendingEnabled_ = enabled;
    webrtcImpl_->syncSenderTracks();
  });
}

void WhipPusher::setSendGateOpen(bool open) {
  runOnControl<void>([this, open] {
    if (sendGateOpen_.load() == open) return;
    RTC_LOG(LS_WARNING) << kTag << ": setSendGateOpen " << open;
    sendGateOpen_ = open;
    webrtcImpl_->applySendGate();
  });
}

WhipSendersSnapshot WhipPusher::sendersSnapshot() {
  return runOnControl<WhipSendersSnapshot>([this] { return webrtcImpl_->sendersSnapshot(); });
}

}  // namespace orvan::internal
