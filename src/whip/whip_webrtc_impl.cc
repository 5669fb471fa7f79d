#include "whip/whip_webrtc_impl.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "media/base/media_constants.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/rtc_runtime.h"
#include "rtc/video_frame_conversion.h"
#include "system_wrappers/include/clock.h"
#include "whip/low_stream_rules.h"
#include "rtc_base/time_utils.h"
#include "streaming/frame_crypto.h"
#include "whip/application_audio_source.h"
#include "whip/media_exchange.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WhipPusher";
// Track ids double as stream ids: one stream per track.
constexpr char kAudioTrackId[] = "audio_0";
constexpr char kVideoTrackId[] = "video_0";
constexpr char kLowTrackId[] = "video_1";
// The audio sender's initial encoding.
constexpr int kAudioMaxBitrateBps = 131072;
constexpr int kAudioMinBitrateBps = 1024;
constexpr double kAudioMaxFramerate = 200;
// [audio] preferred_codec of the internal configuration.
constexpr char kAudioSection[] = "audio";
constexpr char kPreferredCodecKey[] = "preferred_codec";
constexpr char kDefaultAudioCodec[] = "opus";
constexpr char kHttpThreadName[] = "whip_http";
constexpr auto kAttemptTimeout = std::chrono::seconds(3);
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

webrtc::RtpTransceiverInit SendOnly(const char* streamId, const webrtc::RtpEncodingParameters& encoding) {
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {streamId};
  init.send_encodings = {encoding};
  return init;
}

}  // namespace

PreferredCodecOrder PreferCodec(const std::vector<webrtc::RtpCodecCapability>& codecs, const std::string& wanted) {
  std::vector<std::string> candidates{wanted};
  if (wanted == "aac") candidates = {"aac", "mp4a", "mpeg4-generic", "mpeg4"};
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  PreferredCodecOrder order;
  std::vector<webrtc::RtpCodecCapability> others;
  for (const auto& codec : codecs) {
    const std::string name = lower(codec.name);
    const std::string mime = lower(codec.mime_type());
    const bool preferred = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
      return name.find(candidate) != std::string::npos || mime.find(candidate) != std::string::npos;
    });
    (preferred ? order.codecs : others).push_back(codec);
  }
  order.preferred = order.codecs.size();
  order.codecs.insert(order.codecs.end(), others.begin(), others.end());
  return order;
}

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
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    RTC_LOG(LS_VERBOSE) << kTag << ": ICE candidate mid=" << candidate->sdp_mid();
    part_->localCandidates_.fetch_add(1);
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
      if (!owner->webrtcImpl_) return;
      owner->webrtcImpl_->configureEncodingParameters();
      owner->webrtcImpl_->repeatKeptFrames();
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
  // A capture that fails (now or later) is the owner's business at once,
  // from the module's thread: nothing of the control queue is touched.
  if (std::shared_ptr<ISdkAudioControls> controls = runtime_->sdkAudioControls()) {
    WhipPusher* owner = owner_;
    captureFailures_ = std::make_unique<CaptureFailureObservation>(
        std::move(controls), owner, [owner](int32_t error, const std::string& message) {
          if (error != 0) owner->reportCaptureFailure(static_cast<AudioSourceError>(error), message);
        });
  }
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
  captureFailures_.reset();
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
  lowStreamActive_ = false;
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
  audioSource_ = nullptr;
  source = nullptr;
  pc = nullptr;
  observer.reset();
  RTC_LOG(LS_INFO) << kTag << ": PeerConnection released";
}

bool WhipPusher::WebRTCImpl::addMediaTracks(const WhipPublishConfig& config, bool audioEnabled) {
  auto pc = peerConnection();
  if (!pc || !factory_) return false;
  config_ = config;
  lowStreamActive_ = false;
  lastLowFrameUs_ = 0;
  lowFrames_ = 0;
  videoKeyFrames_ = 0;
  lowKeyFrames_ = 0;
  bweMaxBps_ = 0;
  bweMinBps_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Adding media tracks";
  RTC_LOG(LS_INFO) << kTag << ": addMediaTracks audioEnabled=" << audioEnabled
                   << " customAdm=" << (runtime_ && runtime_->audioDevice() ? "set" : "null");
  const WhipBitrateBounds bounds = BitrateBoundsOf(config);
  if (config.publishAudio) addAudioTrack(*pc, config, audioEnabled);

  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  // Until the answer makes the sender's stream (repeatKeptFrames).
  source->keepLastFrame(true);
  if (config.width > 0 && config.height > 0) source->setMaxEncodeResolution(config.width, config.height);
  RTC_LOG(LS_INFO) << kTag << ": Target resolution set to " << config.width << "x" << config.height;
  source->setScreencast(config.screencast);
  videoTrack_ = factory_->CreateVideoTrack(kVideoTrackId, source.get());
  if (!videoTrack_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create video track";
    return false;
  }
  webrtc::RtpEncodingParameters main;
  main.max_bitrate_bps = bounds.mainMax;
  main.min_bitrate_bps = bounds.mainMin;
  main.max_framerate = config.fps;
  auto video = pc->AddTransceiver(videoTrack_, SendOnly(kVideoTrackId, main));
  if (!video.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to add video track: " << video.error().message();
    videoTrack_ = nullptr;
    return false;
  }
  videoSender_ = video.value()->sender();
  AttachXorEncryptor(videoSender_, config.xorKey, "WHIP/video");
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    videoSource_ = source;
  }
  if (config.lowStream || config.lowStreamReserved) addLowVideoTrack(config);
  RTC_LOG(LS_INFO) << kTag << ": Video track added with custom source (sendonly)" << (lowSender_ ? " + low stream" : "");
  syncSenderTracks();
  applySendGate();
  RTC_LOG(LS_INFO) << kTag << ": Media tracks added successfully";
  return true;
}

void WhipPusher::WebRTCImpl::addAudioTrack(webrtc::PeerConnectionInterface& pc, const WhipPublishConfig& config,
                                           bool audioEnabled) {
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<ApplicationAudioSource> application;
  if (config.audioSourceType == AUDIO_SOURCE_CUSTOM) {
    application = rtc::make_ref_counted<ApplicationAudioSource>();
    audioSource = application;
  } else {
    audioSource = factory_->CreateAudioSource(UnprocessedAudioOptions());
  }
  if (!audioSource) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio source - audio may not be available";
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio source created";
  audioTrack_ = factory_->CreateAudioTrack(kAudioTrackId, audioSource.get());
  if (!audioTrack_) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio track";
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio track created, enabling=" << audioEnabled;
  audioTrack_->set_enabled(audioEnabled);
  webrtc::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = kAudioMaxBitrateBps;
  encoding.min_bitrate_bps = kAudioMinBitrateBps;
  encoding.max_framerate = kAudioMaxFramerate;
  auto audio = pc.AddTransceiver(audioTrack_, SendOnly(kAudioTrackId, encoding));
  if (!audio.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to add audio track: " << audio.error().message();
    audioTrack_ = nullptr;
    return;
  }
  audioSender_ = audio.value()->sender();
  audioSource_ = audioSource;
  RTC_LOG(LS_INFO) << kTag << ": Audio sender added";
  AttachXorEncryptor(audioSender_, config.xorKey, "WHIP/audio");
  RTC_LOG(LS_WARNING) << kTag << ": session encryption = "
                      << (config.xorKey.empty() ? std::string("OFF (no xorKey)")
                                                : "ON, key " + std::to_string(config.xorKey.size() / 2) + " bytes");
  applyPreferredAudioCodec(*audio.value());
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    applicationAudio_ = std::move(application);
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio track added (sendonly)";
}

void WhipPusher::WebRTCImpl::applyPreferredAudioCodec(webrtc::RtpTransceiverInterface& transceiver) {
  std::string wanted =
      InternalConfig::instance().getString(kAudioSection, kPreferredCodecKey).value_or(kDefaultAudioCodec);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  if (wanted.empty() || wanted == "default") return;
  std::vector<webrtc::RtpCodecCapability> caps = factory_->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO).codecs;
  // This libwebrtc gives RED (whose parameters name Opus's payload type) a
  // payload type that collides with another codec's when it comes through
  // codec preferences, and then refuses the local description: leave it out
  // (its default offer has no RED either).
  caps.erase(std::remove_if(caps.begin(), caps.end(),
                            [](const webrtc::RtpCodecCapability& codec) { return codec.name == cricket::kRedCodecName; }),
             caps.end());
  PreferredCodecOrder order = PreferCodec(caps, wanted);
  if (order.preferred == 0) {
    RTC_LOG(LS_WARNING) << kTag << ": preferred audio codec '" << wanted
                        << "' not in sender caps, keeping default codec order";
    return;
  }
  const webrtc::RTCError result = transceiver.SetCodecPreferences(order.codecs);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": SetCodecPreferences('" << wanted << "'-first) failed: " << result.message();
    return;
  }
  std::string text;
  for (const auto& codec : order.codecs) {
    text += codec.name + "/" + std::to_string(codec.clock_rate.value_or(0)) + " ";
  }
  RTC_LOG(LS_WARNING) << kTag << ": audio codec '" << wanted << "' moved to front; order = " << text << "("
                      << order.preferred << " preferred, " << order.codecs.size() - order.preferred << " others)";
}

bool WhipPusher::WebRTCImpl::addLowVideoTrack(const WhipPublishConfig& config) {
  auto pc = peerConnection();
  if (!pc) return false;
  auto source = rtc::make_ref_counted<OrvanVideoTrackSource>();
  source->keepLastFrame(true);
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    lowSource_ = source;
  }
  syncLowStreamSource();
  lowTrack_ = factory_->CreateVideoTrack(kLowTrackId, source.get());
  const auto dropSource = [this] {
    std::lock_guard<std::mutex> lock(pcMutex_);
    lowSource_ = nullptr;
  };
  if (!lowTrack_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create low video track";
    dropSource();
    return false;
  }
  const WhipBitrateBounds bounds = BitrateBoundsOf(config);
  webrtc::RtpEncodingParameters low;
  low.max_bitrate_bps = bounds.lowMax;
  low.min_bitrate_bps = bounds.lowMin;
  low.max_framerate = config.lowFps;
  low.active = config.lowStream && owner_->sendGateOpen_.load();
  auto added = pc->AddTransceiver(lowTrack_, SendOnly(kLowTrackId, low));
  if (!added.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to add low video track: " << added.error().message();
    lowTrack_ = nullptr;
    dropSource();
    return false;
  }
  lowSender_ = added.value()->sender();
  lowStreamActive_ = low.active;
  lowStreamFps_ = config.lowFps;
  AttachXorEncryptor(lowSender_, config.xorKey, "WHIP/video_low");
  RTC_LOG(LS_INFO) << kTag << ": Low stream track added (" << (config.lowStream ? "sending" : "negotiated, idle")
                   << "), " << config.lowFps << " fps, " << config.lowBitrate / 1000 << " kbps";
  return true;
}

std::pair<rtc::scoped_refptr<OrvanVideoTrackSource>, rtc::scoped_refptr<OrvanVideoTrackSource>>
WhipPusher::WebRTCImpl::videoSources() const {
  std::lock_guard<std::mutex> lock(pcMutex_);
  return {videoSource_, lowSource_};
}

void WhipPusher::WebRTCImpl::syncLowStreamSource() {
  const auto [main, low] = videoSources();
  if (!low) return;
  // The frame path brings every frame to the low size itself.
  const bool fixed = config_.lowWidth >= 1 && config_.lowHeight >= 1;
  lowFixedWidth_ = fixed ? config_.lowWidth : 0;
  lowFixedHeight_ = fixed ? config_.lowHeight : 0;
  RTC_LOG(LS_INFO) << kTag << ": Target resolution set to " << lowFixedWidth_.load() << "x" << lowFixedHeight_.load()
                   << (fixed ? "" : " (low stream: longer side at most 320)");
  const bool screencast = main ? main->is_screencast() : config_.screencast;
  low->setScreencast(screencast);
  RTC_LOG(LS_INFO) << kTag << ": VideoTrackSource screencast frame mode=" << (screencast ? "true" : "false");
}

void WhipPusher::WebRTCImpl::setScreencast(bool screencast) {
  config_.screencast = screencast;
  rtc::scoped_refptr<OrvanVideoTrackSource> main;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    main = videoSource_;
  }
  if (!main) return;
  main->setScreencast(screencast);
  RTC_LOG(LS_INFO) << kTag << ": VideoTrackSource screencast frame mode=" << (screencast ? "true" : "false");
  syncLowStreamSource();
}

bool WhipPusher::WebRTCImpl::attachTrack(webrtc::RtpSenderInterface* sender, webrtc::MediaStreamTrackInterface* track,
                                         bool wanted, const char* label) {
  if (sender == nullptr) return false;
  webrtc::MediaStreamTrackInterface* desired = wanted ? track : nullptr;
  if (sender->track().get() == desired) return false;
  if (!sender->SetTrack(desired)) {
    RTC_LOG(LS_WARNING) << kTag << ": " << label << " SetTrack(" << (desired ? "track" : "null") << ") failed";
    return false;
  }
  return desired != nullptr;
}

void WhipPusher::WebRTCImpl::syncSenderTracks() {
  if (!videoSender_ && !audioSender_ && !lowSender_) return;
  const bool want = owner_->videoSendingEnabled_.load();
  attachTrack(audioSender_.get(), audioTrack_.get(), true, "audio");
  const bool video = attachTrack(videoSender_.get(), videoTrack_.get(), want, "video");
  const bool low = attachTrack(lowSender_.get(), lowTrack_.get(), want, "low video");
  RTC_LOG(LS_INFO) << kTag << ": video sender tracks " << (want ? "attached" : "detached");
  const auto [mainSource, lowSource] = videoSources();
  if (video) requestKeyFrame(mainSource.get(), "WhipPusher/video", videoKeyFrames_);
  if (low) requestKeyFrame(lowSource.get(), "WhipPusher/low", lowKeyFrames_);
}

bool WhipPusher::WebRTCImpl::setSenderActive(webrtc::RtpSenderInterface* sender, bool active, const char* label) {
  if (sender == nullptr) return false;
  webrtc::RtpParameters parameters = sender->GetParameters();
  bool differed = false;
  for (auto& encoding : parameters.encodings) {
    if (encoding.active == active) continue;
    encoding.active = active;
    differed = true;
  }
  if (!differed) return false;
  const webrtc::RTCError result = sender->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": " << label << " SetParameters(active=" << (active ? 1 : 0)
                        << ") failed: " << result.message();
    return false;
  }
  return active;
}

void WhipPusher::WebRTCImpl::applySendGate() {
  const bool open = owner_->sendGateOpen_.load();
  setSenderActive(audioSender_.get(), open, "audio");
  const bool video = setSenderActive(videoSender_.get(), open, "video");
  const bool lowActive = open && config_.lowStream;
  const bool low = setSenderActive(lowSender_.get(), lowActive, "low video");
  if (lowSender_) lowStreamActive_ = lowActive;
  RTC_LOG(LS_WARNING) << kTag << ": publish gate " << (open ? "open" : "closed");
  const auto [mainSource, lowSource] = videoSources();
  if (video && videoSender_->track()) requestKeyFrame(mainSource.get(), "WhipPusher/video", videoKeyFrames_);
  if (low && lowSender_->track()) requestKeyFrame(lowSource.get(), "WhipPusher/low", lowKeyFrames_);
}

void WhipPusher::WebRTCImpl::repeatKeptFrames() {
  const auto [mainSource, lowSource] = videoSources();
  // The senders' streams exist now: the pictures captured while the offer
  // was out go to them, instead of a wait for the camera's next ones.
  const auto repeat = [](OrvanVideoTrackSource* source) {
    if (source == nullptr) return false;
    const bool repeated = source->repeatLastFrame(kRepeatableFrameAgeUs);
    source->keepLastFrame(false);
    return repeated;
  };
  const bool main = repeat(mainSource.get());
  const bool low = repeat(lowSource.get());
  if (main || low) RTC_LOG(LS_INFO) << kTag << ": last picture sent again to the new stream(s)";
}

void WhipPusher::WebRTCImpl::requestKeyFrame(OrvanVideoTrackSource* source, const char* tag,
                                             std::atomic<int32_t>& count) {
  if (source == nullptr) {
    RTC_LOG(LS_WARNING) << tag << ": key frame request failed: no source";
    return;
  }
  source->GenerateKeyFrame();
  count.fetch_add(1);
  RTC_LOG(LS_INFO) << tag << ": key frame requested";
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
  // The offer goes with the candidates gathered so far, without waiting for
  // more: the server answers with its own, and the checks this side sends
  // show it ours. Waiting for gathering to settle held every publish back by
  // 300 ms to 2 s.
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
  request.host = whip::HostHeaderFor(request.url, owner->publishVhost_);
  request.bearerToken = owner->publishBearerToken_;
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
  if (owner_->stopRequested_.isSet()) {
    RTC_LOG(LS_WARNING) << kTag << ": Skipping encoding configuration - owner is being released";
    return;
  }
  const WhipBitrateBounds bounds = BitrateBoundsOf(config_);
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    encoding.min_bitrate_bps = bounds.mainMin;
    encoding.max_bitrate_bps = bounds.mainMax;
    encoding.max_framerate = config_.fps;
  }
  parameters.degradation_preference = config_.screencast ? webrtc::DegradationPreference::MAINTAIN_RESOLUTION
                                                         : webrtc::DegradationPreference::BALANCED;
  const webrtc::RTCError result = videoSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << "[VideoBitrateApplyFailed] " << result.message();
  } else if (!parameters.encodings.empty()) {
    RTC_LOG(LS_INFO) << "[VideoBitrateApplied] max_bps=" << bounds.mainMax << " min_bps=" << bounds.mainMin;
  }
  configureLowEncodingParameters();
  applyBweBitrateSettings(bounds.mainMax + lowStreamMaxBps(), bounds.mainMin);
  RTC_LOG(LS_INFO) << kTag << ": Encoding parameters configured: " << bounds.mainMin / 1000 << "-"
                   << bounds.mainMax / 1000 << " kbps (应用请求 " << config_.videoBitrate / 1000 << "k"
                   << (config_.videoBitrate <= 0 ? " 未设,用默认" : "") << "), " << config_.fps << " fps";
}

bool WhipPusher::WebRTCImpl::setMainBitrateBounds(int32_t maxBps, int32_t minBps, std::string& error) {
  if (!videoSender_) return false;
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = maxBps;
    encoding.min_bitrate_bps = minBps;
  }
  const webrtc::RTCError result = videoSender_->SetParameters(parameters);
  if (!result.ok()) error = result.message();
  return result.ok();
}

void WhipPusher::WebRTCImpl::setMainFramerate(int32_t fps) {
  if (!videoSender_ || fps < 1) return;
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  for (auto& encoding : parameters.encodings) encoding.max_framerate = fps;
  const webrtc::RTCError result = videoSender_->SetParameters(parameters);
  if (!result.ok()) RTC_LOG(LS_WARNING) << kTag << ": SetParameters(" << fps << " fps) failed: " << result.message();
}

void WhipPusher::WebRTCImpl::configureLowEncodingParameters() {
  if (!lowSender_) return;
  const bool active = config_.lowStream && owner_->sendGateOpen_.load();
  const WhipBitrateBounds bounds = BitrateBoundsOf(config_);
  webrtc::RtpParameters parameters = lowSender_->GetParameters();
  for (auto& encoding : parameters.encodings) {
    encoding.active = active;
    encoding.min_bitrate_bps = bounds.lowMin;
    encoding.max_bitrate_bps = bounds.lowMax;
    encoding.max_framerate = config_.lowFps;
  }
  const webrtc::RTCError result = lowSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": low stream SetParameters failed: " << result.message();
    return;
  }
  lowStreamActive_ = active;
  lowStreamFps_ = config_.lowFps;
  RTC_LOG(LS_INFO) << kTag << ": Low stream " << (active ? "on" : "off") << ", " << bounds.lowMin / 1000 << "-"
                   << bounds.lowMax / 1000 << " kbps, " << config_.lowFps << " fps";
}

int32_t WhipPusher::WebRTCImpl::lowStreamMaxBps() const {
  return lowSender_ && config_.lowStream ? config_.lowBitrate : 0;
}

void WhipPusher::WebRTCImpl::applyBweBitrateSettings(int32_t maxBps, int32_t minBps) {
  auto pc = peerConnection();
  if (!pc || maxBps <= 0 ||
      pc->signaling_state() == webrtc::PeerConnectionInterface::SignalingState::kClosed) {
    return;
  }
  webrtc::BitrateSettings settings;
  settings.min_bitrate_bps = std::min(minBps, maxBps);
  settings.max_bitrate_bps = maxBps;
  const webrtc::RTCError result = pc->SetBitrate(settings);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << kTag << ": SetBitrate(" << maxBps / 1000 << "kbps) failed: " << result.message();
    return;
  }
  bweMaxBps_ = maxBps;
  bweMinBps_ = *settings.min_bitrate_bps;
  RTC_LOG(LS_INFO) << kTag << ": BWE bounds " << *settings.min_bitrate_bps / 1000 << "-" << maxBps / 1000
                   << "kbps (start left to WebRTC)";
}

void WhipPusher::WebRTCImpl::setRunningLimits(const WhipPublishConfig& config) { CopyRunningLimits(config, config_); }

bool WhipPusher::WebRTCImpl::setTargetResolution(int32_t width, int32_t height) {
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    source = videoSource_;
  }
  if (!source) return false;
  source->setMaxEncodeResolution(width, height);
  return true;
}

WhipSendersSnapshot WhipPusher::WebRTCImpl::sendersSnapshot() const {
  const auto describe = [](const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
    WhipSenderSnapshot out;
    if (!sender) return out;
    out.present = true;
    out.trackAttached = sender->track() != nullptr;
    const webrtc::RtpParameters parameters = sender->GetParameters();
    if (parameters.encodings.empty()) return out;
    const webrtc::RtpEncodingParameters& encoding = parameters.encodings.front();
    out.active = encoding.active;
    out.maxBitrateBps = encoding.max_bitrate_bps.value_or(-1);
    out.minBitrateBps = encoding.min_bitrate_bps.value_or(-1);
    out.maxFramerate = encoding.max_framerate.value_or(-1);
    return out;
  };
  WhipSendersSnapshot snapshot;
  snapshot.audio = describe(audioSender_);
  snapshot.video = describe(videoSender_);
  snapshot.low = describe(lowSender_);
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    snapshot.video.screencast = videoSource_ && videoSource_->is_screencast();
    snapshot.low.screencast = lowSource_ && lowSource_->is_screencast();
  }
  snapshot.bweMaxBps = bweMaxBps_.load();
  snapshot.bweMinBps = bweMinBps_.load();
  snapshot.videoKeyFrameRequests = videoKeyFrames_.load();
  snapshot.lowKeyFrameRequests = lowKeyFrames_.load();
  snapshot.lowFrames = lowFrames_.load();
  if (audioSource_) {
    const cricket::AudioOptions options = audioSource_->options();
    snapshot.echoCancellation = options.echo_cancellation.value_or(true);
    snapshot.autoGainControl = options.auto_gain_control.value_or(true);
    snapshot.noiseSuppression = options.noise_suppression.value_or(true);
    snapshot.highpassFilter = options.highpass_filter.value_or(true);
  }
  return snapshot;
}

bool WhipPusher::WebRTCImpl::hasAudioDevice() const { return runtime_ && runtime_->sdkAudioControls() != nullptr; }

bool WhipPusher::WebRTCImpl::applyAudioSource(AudioSourceType type, const std::string& microphoneId) {
  if (!hasAudioDevice()) return false;
  runtime_->applyAudioConfig(type, microphoneId);
  return true;
}

bool WhipPusher::WebRTCImpl::setMicrophoneDevice(const std::string& microphoneId) {
  if (!hasAudioDevice()) return false;
  runtime_->setMicrophoneDeviceId(microphoneId);
  return true;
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
  if (low && lowStreamActive_.load()) {
    const int64_t nowUs = webrtc::Clock::GetRealTimeClock()->TimeInMicroseconds();
    if (LowStreamFrameDue(lastLowFrameUs_, nowUs, lowStreamFps_.load())) {
      lastLowFrameUs_ = nowUs;
      deliverLowFrame(*low, frame);
    }
  }
  forwardedFrames_.fetch_add(1);
  maybeRequestSenderStats();
}

void WhipPusher::WebRTCImpl::deliverLowFrame(OrvanVideoTrackSource& low, const std::shared_ptr<IVideoFrame>& frame) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer;
  if (const auto* lent = dynamic_cast<const I420BufferVideoFrame*>(frame.get())) {
    buffer = lent->buffer();
  } else {
    buffer = ToI420Buffer(*frame);
  }
  if (!buffer) return;
  const auto [width, height] =
      LowStreamSize(buffer->width(), buffer->height(), lowFixedWidth_.load(), lowFixedHeight_.load());
  if (width != buffer->width() || height != buffer->height()) buffer = BoxScaled(*buffer, width, height);
  low.deliverFrame(webrtc::VideoFrame::Builder()
                       .set_video_frame_buffer(buffer)
                       .set_timestamp_us(frame->timestampNs() / 1000)
                       .set_rotation(webrtc::kVideoRotation_0)
                       .build());
  lowFrames_.fetch_add(1);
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
