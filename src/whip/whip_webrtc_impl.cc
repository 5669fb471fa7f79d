#include "whip/whip_webrtc_impl.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "internal/webrtc_compat.h"
#include "rtc/rtc_runtime.h"
#include "rtc_base/time_utils.h"
#include "streaming/frame_crypto.h"
#include "whip/application_audio_source.h"
#include "whip/media_exchange.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WhipPusher";
constexpr char kStreamId[] = "orvan-whip";
constexpr char kHttpThreadName[] = "whip_http";
constexpr auto kAttemptTimeout = std::chrono::seconds(3);
// The offer carries the candidates gathered before it is sent (no trickle):
// wait for them, at most this long, and stop waiting once none came for
// kCandidatesSettled.
constexpr auto kCandidateWait = std::chrono::milliseconds(2000);
constexpr int64_t kCandidatesSettledMs = 300;
// Port allocator flags: any-address ports, no link-local networks.
constexpr uint32_t kPortAllocatorFlags = 0x8000 | 0x10000;
constexpr int64_t kStatsIntervalMs = 2000;

const char* ConnectionStateName(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return "new";
    case S::kConnecting: return "connecting";
    case S::kConnected: return "connected";
    case S::kDisconnected: return "disconnected";
    case S::kFailed: return "failed";
    case S::kClosed: return "closed";
  }
  return "unknown";
}

// The ICE lines of an SDP, for the log; the ICE password only by length.
void LogSdpIceSummary(const char* label, const std::string& sdp) {
  static constexpr const char* kPrefixes[] = {"a=ice-ufrag:", "a=ice-pwd:",   "a=candidate:",     "a=end-of-candidates",
                                              "a=setup:",     "a=mid:",       "a=group:BUNDLE"};
  std::vector<std::string> kept;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* prefix : kPrefixes) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:<" + std::to_string(line.size() - 10) + " chars>";
      kept.push_back(line);
      break;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": " << label << " ICE summary lines=" << kept.size();
  for (const auto& text : kept) RTC_LOG(LS_INFO) << kTag << ": " << label << " " << text;
}

}  // namespace

class WhipPusher::WebRTCImpl::PeerConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  PeerConnectionObserver(WebRTCImpl* part, uint64_t generation) : part_(part), generation_(generation) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    RTC_LOG(LS_INFO) << kTag << ": Signaling state changed: " << static_cast<int>(state);
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {
    RTC_LOG(LS_VERBOSE) << kTag << ": Data channel created (not used)";
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    RTC_LOG(LS_INFO) << kTag << ": ICE gathering state: " << static_cast<int>(state);
    if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete) part_->gatheringComplete_ = true;
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    RTC_LOG(LS_VERBOSE) << kTag << ": ICE candidate mid=" << candidate->sdp_mid();
    part_->localCandidates_.fetch_add(1);
    part_->lastCandidateMs_ = rtc::TimeMillis();
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    RTC_LOG(LS_INFO) << kTag << ": ICE connection state: " << static_cast<int>(state);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    RTC_LOG(LS_INFO) << kTag << ": Connection state: " << ConnectionStateName(state);
    WhipPusher* owner = part_->owner_;
    const int value = static_cast<int>(state);
    owner->postToControl(generation_, [owner, value] { owner->onConnectionStateOnControl(value); });
  }

 private:
  WebRTCImpl* const part_;
  const uint64_t generation_;
};

class WhipPusher::WebRTCImpl::LocalSetObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  LocalSetObserver(WhipPusher* owner, uint64_t generation) : owner_(owner), generation_(generation) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    WhipPusher* owner = owner_;
    if (!error.ok()) {
      RTC_LOG(LS_ERROR) << kTag << ": Set local description failed: " << error.message();
      owner->postToControl(generation_, [owner] { owner->reportError(0, "Failed to set SDP"); });
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": Set local description success";
    owner->postToControl(generation_, [owner] { owner->startOfferExchangeOnControl(); });
  }

 private:
  WhipPusher* const owner_;
  const uint64_t generation_;
};

class WhipPusher::WebRTCImpl::RemoteSetObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  RemoteSetObserver(WhipPusher* owner, uint64_t generation) : owner_(owner), generation_(generation) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    WhipPusher* owner = owner_;
    if (!error.ok()) {
      RTC_LOG(LS_ERROR) << kTag << ": Set remote description failed: " << error.message();
      owner->postToControl(generation_, [owner] { owner->reportError(0, "Failed to set SDP"); });
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": Set remote description success - WHIP session established";
    owner->postToControl(generation_, [owner] {
      if (owner->webrtcImpl_) owner->webrtcImpl_->configureEncodingParameters();
    });
  }

 private:
  WhipPusher* const owner_;
  const uint64_t generation_;
};

class WhipPusher::WebRTCImpl::CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateObserver(WebRTCImpl* part, uint64_t generation) : part_(part), generation_(generation) {}
  // Signaling thread; the peer connection is closed there too, so it is
  // either still open here or already gone.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> offer(desc);
    RTC_LOG(LS_INFO) << kTag << ": Create offer success";
    auto pc = part_->peerConnection();
    if (!pc || part_->owner_->generation_.load() != generation_) return;
    pc->SetLocalDescription(std::move(offer),
                            rtc::make_ref_counted<LocalSetObserver>(part_->owner_, generation_));
  }
  void OnFailure(webrtc::RTCError error) override {
    RTC_LOG(LS_ERROR) << kTag << ": Create offer failed: " << error.message();
    WhipPusher* owner = part_->owner_;
    owner->postToControl(generation_, [owner] { owner->reportError(0, "Failed to create SDP offer"); });
  }

 private:
  WebRTCImpl* const part_;
  const uint64_t generation_;
};

class WhipPusher::WebRTCImpl::StatsCollectorCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCollectorCallback(WebRTCImpl* part) : part_(part) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    part_->senderStats_.apply(*report, rtc::TimeMillis());
    part_->statsInFlight_ = false;
  }

 private:
  WebRTCImpl* const part_;
};

WhipPusher::WebRTCImpl::WebRTCImpl(WhipPusher* owner) : owner_(owner) {}

WhipPusher::WebRTCImpl::~WebRTCImpl() {
  // The publisher's release ran first; nothing of libwebrtc is called here.
  if (httpThread_.joinable()) httpThread_.join();
}

bool WhipPusher::WebRTCImpl::initialize(const WhipPublishConfig& config) {
  runtime_ = AcquireRtcRuntime(config.audioSourceType, config.recordingDeviceId, config.liveAudioScene,
                               config.conferenceAudioScene);
  if (!runtime_) {
    RTC_LOG(LS_ERROR) << kTag << ": shared WebRTC runtime unavailable";
    return false;
  }
  signalingThread_ = runtime_->signalingThread();
  factory_ = rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>(runtime_->factory());
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": WebRTC initialized (shared runtime), adm="
                   << (runtime_->audioDevice() ? "set" : "null");
  return true;
}

void WhipPusher::WebRTCImpl::release() {
  if (!initialized_) return;
  closePeerConnection();
  if (httpThread_.joinable()) httpThread_.join();
  // Let every task already queued on the stack's threads finish.
  signalingThread_->BlockingCall([] {});
  runtime_->workerThread()->BlockingCall([] {});
  runtime_->networkThread()->BlockingCall([] {});
  factory_ = nullptr;
  signalingThread_ = nullptr;
  runtime_.reset();
  initialized_ = false;
  RTC_LOG(LS_INFO) << kTag << ": WebRTC released (shared runtime handle dropped)";
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> WhipPusher::WebRTCImpl::peerConnection() const {
  std::lock_guard<std::mutex> lock(pcMutex_);
  return peerConnection_;
}

bool WhipPusher::WebRTCImpl::hasPeerConnection() const { return peerConnection() != nullptr; }

bool WhipPusher::WebRTCImpl::createPeerConnection(const std::vector<std::string>& iceServers) {
  if (!factory_) {
    RTC_LOG(LS_ERROR) << kTag << ": PeerConnectionFactory not initialized";
    return false;
  }
  if (hasPeerConnection()) {
    RTC_LOG(LS_WARNING) << kTag << ": PeerConnection already exists";
    return true;
  }
  auto observer = std::make_unique<PeerConnectionObserver>(this, owner_->generation_.load());
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  for (const std::string& url : iceServers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(url);
    config.servers.push_back(server);
  }
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyBalanced;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.port_allocator_config.flags = kPortAllocatorFlags;
  localCandidates_ = 0;
  lastCandidateMs_ = 0;
  gatheringComplete_ = false;
  auto result =
      factory_->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer.get()));
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create PeerConnection: " << result.error().message();
    return false;
  }
  std::lock_guard<std::mutex> lock(pcMutex_);
  peerConnection_ = result.MoveValue();
  pcObserver_ = std::move(observer);
  RTC_LOG(LS_INFO) << kTag << ": PeerConnection created";
  return true;
}

void WhipPusher::WebRTCImpl::closePeerConnection() {
  if (!hasPeerConnection()) {
    RTC_LOG(LS_INFO) << kTag << ": closePeerConnection - no peer connection";
    return;
  }
  // On the signaling thread, where the offer observer runs: it sees the
  // connection either open or gone, never half released.
  if (signalingThread_ != nullptr && !signalingThread_->IsCurrent()) {
    signalingThread_->BlockingCall([this] { closeOnSignalingThread(); });
  } else {
    closeOnSignalingThread();
  }
  RTC_LOG(LS_INFO) << kTag << ": PeerConnection closed successfully";
}

void WhipPusher::WebRTCImpl::closeOnSignalingThread() {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::unique_ptr<PeerConnectionObserver> observer;
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = std::move(peerConnection_);
    observer = std::move(pcObserver_);
    source = std::move(videoSource_);
    lowSource_ = nullptr;
    applicationAudio_ = nullptr;
  }
  RTC_LOG(LS_INFO) << kTag << ": Closing PeerConnection...";
  if (pc) pc->Close();
  // A report the closed connection never delivers must not stop the next
  // publish from asking.
  statsInFlight_ = false;
  videoSender_ = nullptr;
  audioSender_ = nullptr;
  lowSender_ = nullptr;
  lowTrack_ = nullptr;
  videoTrack_ = nullptr;
  audioTrack_ = nullptr;
  source = nullptr;
  pc = nullptr;
  observer.reset();
  RTC_LOG(LS_INFO) << kTag << ": PeerConnection released";
}

bool WhipPusher::WebRTCImpl::addMediaTracks(const WhipPublishConfig& config, bool audioEnabled) {
  auto pc = peerConnection();
  if (!pc) return false;
  config_ = config;
  lowFps_.store(config.lowFps);
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  if (config.width > 0 && config.height > 0) source->setMaxEncodeResolution(config.width, config.height);
  source->setScreencast(config.screencast);
  videoTrack_ = factory_->CreateVideoTrack("video", source.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {kStreamId};
  auto video = pc->AddTransceiver(videoTrack_, init);
  if (!video.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": AddTransceiver(video) failed: " << video.error().message();
    return false;
  }
  videoSender_ = video.value()->sender();
  if (!config.xorKey.empty()) AttachXorEncryptor(videoSender_, config.xorKey, "whip/video");
  if (config.publishAudio) {
    rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
    rtc::scoped_refptr<ApplicationAudioSource> application;
    if (config.audioSourceType == AUDIO_SOURCE_CUSTOM) {
      application = rtc::make_ref_counted<ApplicationAudioSource>();
      audioSource = application;
    } else {
      audioSource = factory_->CreateAudioSource(UnprocessedAudioOptions());
    }
    audioTrack_ = factory_->CreateAudioTrack("audio", audioSource.get());
    audioTrack_->set_enabled(audioEnabled);
    auto audio = pc->AddTransceiver(audioTrack_, init);
    if (!audio.ok()) {
      RTC_LOG(LS_ERROR) << kTag << ": AddTransceiver(audio) failed: " << audio.error().message();
      return false;
    }
    audioSender_ = audio.value()->sender();
    if (!config.xorKey.empty()) AttachXorEncryptor(audioSender_, config.xorKey, "whip/audio");
    std::lock_guard<std::mutex> lock(pcMutex_);
    applicationAudio_ = std::move(application);
  }
  if (config.lowStream && !addLowTrack(config, init)) return false;
  std::lock_guard<std::mutex> lock(pcMutex_);
  videoSource_ = source;
  return true;
}

bool WhipPusher::WebRTCImpl::addLowTrack(const WhipPublishConfig& config,
                                         const webrtc::RtpTransceiverInit& init) {
  auto pc = peerConnection();
  if (!pc) return false;
  const int32_t width = config.lowWidth > 0 ? config.lowWidth : std::max(config.width / 4, 2);
  const int32_t height = config.lowHeight > 0 ? config.lowHeight : std::max(config.height / 4, 2);
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  source->setMaxEncodeResolution(width, height);
  lowTrack_ = factory_->CreateVideoTrack("video-low", source.get());
  auto low = pc->AddTransceiver(lowTrack_, init);
  if (!low.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": AddTransceiver(low video) failed: " << low.error().message();
    return false;
  }
  lowSender_ = low.value()->sender();
  if (!config.xorKey.empty()) AttachXorEncryptor(lowSender_, config.xorKey, "whip/low");
  webrtc::RtpParameters parameters = lowSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    if (config.lowBitrate > 0) encoding.max_bitrate_bps = config.lowBitrate;
    if (config.lowFps > 0) encoding.max_framerate = config.lowFps;
  }
  if (!parameters.encodings.empty()) lowSender_->SetParameters(parameters);
  RTC_LOG(LS_INFO) << kTag << ": low stream " << width << "x" << height << "@" << config.lowFps;
  std::lock_guard<std::mutex> lock(pcMutex_);
  lowSource_ = source;
  return true;
}

void WhipPusher::WebRTCImpl::createOfferAndPublish() {
  auto pc = peerConnection();
  if (!pc) {
    RTC_LOG(LS_ERROR) << kTag << ": No PeerConnection";
    if (!owner_->stopRequested_.isSet()) owner_->reportError(0, "PeerConnection not created");
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Creating SDP offer";
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_audio = 0;
  options.offer_to_receive_video = 0;
  options.voice_activity_detection = true;
  options.use_rtp_mux = true;
  options.ice_restart = false;
  options.num_simulcast_layers = 1;
  pc->CreateOffer(rtc::make_ref_counted<CreateObserver>(this, owner_->generation_.load()).get(), options);
}

void WhipPusher::WebRTCImpl::waitForCandidates() {
  const int64_t deadline = rtc::TimeMillis() + kCandidateWait.count();
  while (!gatheringComplete_.load() && rtc::TimeMillis() < deadline) {
    const int64_t last = lastCandidateMs_.load();
    if (last != 0 && rtc::TimeMillis() - last >= kCandidatesSettledMs) return;
    if (owner_->stopRequested_.waitFor(std::chrono::milliseconds(20))) return;
  }
}

void WhipPusher::WebRTCImpl::exchangeOfferAndApplyAnswer(uint64_t generation) {
  pthread_setname_np(pthread_self(), kHttpThreadName);
  WhipPusher* owner = owner_;
  auto post = [owner, generation](bool ok, std::string sdp, std::string error) {
    owner->postToControl(generation, [owner, ok, sdp = std::move(sdp), error = std::move(error)] {
      owner->onWhipAnswerOnControl(ok, sdp, error);
    });
  };
  if (owner->stopRequested_.isSet()) {
    RTC_LOG(LS_WARNING) << kTag << ": Skipping WHIP offer exchange during shutdown";
    return;
  }
  waitForCandidates();
  auto pc = peerConnection();
  std::string offer;
  if (pc) {
    signalingThread_->BlockingCall([&] {
      if (const auto* local = pc->local_description()) local->ToString(&offer);
    });
  }
  if (offer.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No local description available";
    post(false, "", "No local description");
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Proceeding with " << localCandidates_.load()
                   << " ICE candidates, offer bytes=" << offer.size();
  LogSdpIceSummary("local-offer", offer);

  whip::OfferRequest request;
  request.url = owner->pushUrl_;
  request.host = whip::HostHeaderFor(request.url, owner->config_.vhost);
  request.bearerToken = owner->config_.bearerToken;
  request.offerSdp = offer;
  request.attemptTimeout = kAttemptTimeout;
  request.logTag = kTag;
  if (!request.host.empty()) RTC_LOG(LS_INFO) << kTag << ": nginx node — Host header set to " << request.host;
  const whip::OfferResult result = whip::ExchangeOffer(request, owner->stopRequested_);
  // Any resource the server made is deleted by the stop, whatever came of
  // the answer (the stop joins this thread before it reads the URL).
  if (!result.resourceUrl.empty()) owner->setResourceUrl(result.resourceUrl);
  if (result.lastStatus != 0) owner->lastWhipHttpStatus_ = result.lastStatus;
  switch (result.outcome) {
    case whip::OfferResult::Outcome::kStopped:
      return;
    case whip::OfferResult::Outcome::kAnswered:
      if (owner->stopRequested_.isSet()) {
        RTC_LOG(LS_WARNING) << kTag << ": Ignoring WHIP answer during shutdown";
        return;
      }
      post(true, result.answerSdp, "");
      return;
    default:
      RTC_LOG(LS_ERROR) << kTag << ": Failed to send WHIP offer (" << result.detail << ")";
      post(false, "", "WHIP negotiation failed");
      return;
  }
}

bool WhipPusher::WebRTCImpl::applyAnswer(const std::string& sdp, std::string& parseError) {
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
  if (!answer) {
    parseError = error.description;
    return false;
  }
  LogSdpIceSummary("remote-answer", sdp);
  auto pc = peerConnection();
  if (!pc) {
    RTC_LOG(LS_WARNING) << kTag << ": PeerConnection released before SetRemoteDescription";
    return true;
  }
  pc->SetRemoteDescription(std::move(answer),
                           rtc::make_ref_counted<RemoteSetObserver>(owner_, owner_->generation_.load()));
  RTC_LOG(LS_INFO) << kTag << ": WHIP answer applied, waiting for ICE connection...";
  return true;
}

void WhipPusher::WebRTCImpl::configureEncodingParameters() {
  if (!videoSender_) return;
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    if (config_.videoBitrate > 0) encoding.max_bitrate_bps = config_.videoBitrate;
    if (config_.minVideoBitrateKbps > 0) {
      encoding.min_bitrate_bps = std::min(config_.minVideoBitrateKbps * 1000, config_.videoBitrate);
    }
    if (config_.fps > 0) encoding.max_framerate = config_.fps;
  }
  parameters.degradation_preference = config_.screencast ? webrtc::DegradationPreference::MAINTAIN_RESOLUTION
                                                         : webrtc::DegradationPreference::BALANCED;
  const webrtc::RTCError result = videoSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": SetParameters failed: " << result.message();
  } else {
    RTC_LOG(LS_INFO) << "[VideoBitrateApplied] max_bps=" << config_.videoBitrate;
  }
}

void WhipPusher::WebRTCImpl::setVideoBitrate(int32_t bps) {
  config_.videoBitrate = bps;
  configureEncodingParameters();
}

void WhipPusher::WebRTCImpl::applyConfig(const WhipPublishConfig& config) {
  CopyRunningLimits(config, config_);
  lowFps_.store(config.lowFps);
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  rtc::scoped_refptr<OrvanVideoTrackSource> low;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    source = videoSource_;
    low = lowSource_;
  }
  // Both sides set the size, both 0 lift the limit; one alone leaves it.
  if (source && ((config.width >= 1 && config.height >= 1) || (config.width == 0 && config.height == 0))) {
    source->setMaxEncodeResolution(config.width, config.height);
    RTC_LOG(LS_INFO) << kTag << ": Target resolution set to " << config.width << "x" << config.height;
  }
  if (low) {
    const int32_t width = config.lowWidth > 0 ? config.lowWidth : std::max(config.width / 4, 2);
    const int32_t height = config.lowHeight > 0 ? config.lowHeight : std::max(config.height / 4, 2);
    low->setMaxEncodeResolution(width, height);
  }
  configureEncodingParameters();
  configureLowEncodingParameters();
}

void WhipPusher::WebRTCImpl::configureLowEncodingParameters() {
  if (!lowSender_) return;
  webrtc::RtpParameters parameters = lowSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    if (config_.lowBitrate > 0) encoding.max_bitrate_bps = config_.lowBitrate;
    if (config_.lowFps > 0) encoding.max_framerate = config_.lowFps;
  }
  if (parameters.encodings.empty()) return;
  const webrtc::RTCError result = lowSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": low stream SetParameters failed: " << result.message();
  } else {
    RTC_LOG(LS_INFO) << kTag << ": Low stream " << config_.lowBitrate / 1000 << " kbps, " << config_.lowFps
                     << " fps";
  }
}


void WhipPusher::WebRTCImpl::forwardVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  rtc::scoped_refptr<OrvanVideoTrackSource> low;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    source = videoSource_;
    low = lowSource_;
  }
  if (!source || !frame) return;
  source->deliverFrame(frame);
  if (low) {
    // The low stream takes frames at its own, lower rate.
    const int64_t now = rtc::TimeMillis();
    const int32_t lowFps = lowFps_.load();
    const int64_t spacing = lowFps > 0 ? 1000 / lowFps : 0;
    if (now - lastLowFrameMs_ >= spacing) {
      lastLowFrameMs_ = now;
      low->deliverFrame(frame);
    }
  }
  forwardedFrames_.fetch_add(1);
  maybeRequestSenderStats();
}

bool WhipPusher::WebRTCImpl::forwardAudioFrame(const AudioFrame& frame) {
  rtc::scoped_refptr<ApplicationAudioSource> source;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    source = applicationAudio_;
  }
  if (!source) return false;
  if (!source->deliver(frame.samples, frame.frames, frame.channels, frame.sampleRate) &&
      !refusedAudioLogged_.exchange(true)) {
    RTC_LOG(LS_WARNING) << kTag << ": application audio of " << frame.sampleRate << " Hz, " << frame.channels
                        << " channel(s) cannot be sent (10 ms blocks of at most 8 channels at 96 kHz)";
  }
  return true;
}

void WhipPusher::WebRTCImpl::maybeRequestSenderStats() {
  auto pc = peerConnection();
  if (!pc || signalingThread_ == nullptr) return;
  const int64_t now = rtc::TimeMillis();
  const int64_t last = lastStatsRequestMs_.load();
  if (last != 0 && now - last < kStatsIntervalMs) return;
  if (statsInFlight_.exchange(true)) return;
  lastStatsRequestMs_ = now;
  pc->GetStats(rtc::make_ref_counted<StatsCollectorCallback>(this).get());
}

void WhipPusher::WebRTCImpl::setAudioEnabled(bool enabled) {
  if (audioTrack_) audioTrack_->set_enabled(enabled);
}

}  // namespace orvan::internal
