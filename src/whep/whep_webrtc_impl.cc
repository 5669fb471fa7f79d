#include "whep/whep_webrtc_impl.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/video/video_frame.h"
#include "internal/video_frame.h"
#include "internal/webrtc_compat.h"
#include "rtc/rtc_runtime.h"
#include "rtc_base/time_utils.h"
#include "streaming/frame_crypto.h"
#include "whip/media_exchange.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WhepPuller";
constexpr char kHttpThreadName[] = "whep_http";
constexpr char kRenegThreadName[] = "whep_reneg";
constexpr char kOfferContentType[] = "text/plain; charset=utf-8";
constexpr auto kOfferTimeout = std::chrono::seconds(15);
constexpr auto kPatchTimeout = std::chrono::seconds(10);
constexpr auto kDeleteTimeout = std::chrono::seconds(5);
constexpr int kJitterMaxPackets = 200;
constexpr int64_t kStatsIntervalMs = 2000;
// The sample format handed on for the first audio event, whatever was negotiated.
constexpr int kFirstAudioRate = 48000;
constexpr int kFirstAudioChannels = 2;

const char* IceStateName(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (state) {
    case S::kIceConnectionNew: return "new";
    case S::kIceConnectionChecking: return "checking";
    case S::kIceConnectionConnected: return "connected";
    case S::kIceConnectionCompleted: return "completed";
    case S::kIceConnectionFailed: return "failed";
    case S::kIceConnectionDisconnected: return "disconnected";
    case S::kIceConnectionClosed: return "closed";
    case S::kIceConnectionMax: break;
  }
  return "unknown";
}

// Slot of a transceiver's mid ("5" -> 2); -1 when the mid is missing or not a number.
int SlotOfMid(const absl::optional<std::string>& mid) {
  if (!mid || mid->empty()) return -1;
  char* end = nullptr;
  const long value = std::strtol(mid->c_str(), &end, 10);
  if (end == mid->c_str() || *end != '\0' || value < 0) return -1;
  return static_cast<int>(value / 2);
}

}  // namespace

class WhepPuller::WebRTCImpl::PeerConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  explicit PeerConnectionObserver(WebRTCImpl* part) : part_(part) {}
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    RTC_LOG(LS_INFO) << kTag << ": SignalingChange: " << static_cast<int>(state);
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    RTC_LOG(LS_INFO) << kTag << ": ICE gathering: " << static_cast<int>(state);
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    RTC_LOG(LS_VERBOSE) << kTag << ": ICE candidate, sdpMid=" << candidate->sdp_mid()
                        << ", sdpMLineIndex=" << candidate->sdp_mline_index();
  }
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int code,
                           const std::string& text) override {
    RTC_LOG(LS_ERROR) << kTag << ": ICE candidate error, address=" << address << ", port=" << port
                      << ", url=" << url << ", code=" << code << ", text=" << text;
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    part_->onIceConnectionChange(state);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    RTC_LOG(LS_WARNING) << kTag << ": Connection state: " << static_cast<int>(state)
                        << ", localPosted=" << part_->localPosted_.load()
                        << ", remotePosted=" << part_->remotePosted_.load()
                        << ", shuttingDown=" << part_->shuttingDown_.load();
    if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kFailed && !part_->shuttingDown_) {
      part_->owner_->signalSessionFailure("PeerConnection failed");
    }
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    part_->onTrack(std::move(transceiver));
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>) override {
    RTC_LOG(LS_INFO) << kTag << ": Track removed";
  }

 private:
  WebRTCImpl* const part_;
};

class WhepPuller::WebRTCImpl::SetLocalSDPObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  SetLocalSDPObserver(WebRTCImpl* part, bool renegotiation) : part_(part), renegotiation_(renegotiation) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (part_->shuttingDown_) {
      if (renegotiation_) part_->finishReneg(false);
      return;
    }
    if (!error.ok()) {
      RTC_LOG(LS_ERROR) << kTag << ": Set local description failed: " << error.message();
      if (renegotiation_) {
        part_->finishReneg(false);
      } else {
        part_->owner_->signalSessionFailure("Set local description failed");
      }
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": Set local description success";
    // A first offer went out when it was made (CreateSDPObserver).
    if (renegotiation_) part_->onRenegOfferSet();
  }

 private:
  WebRTCImpl* const part_;
  const bool renegotiation_;
};

class WhepPuller::WebRTCImpl::CreateSDPObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateSDPObserver(WebRTCImpl* part, bool renegotiation) : part_(part), renegotiation_(renegotiation) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> offer(desc);
    if (part_->shuttingDown_) {
      if (renegotiation_) part_->finishReneg(false);
      return;
    }
    std::string sdp;
    offer->ToString(&sdp);
    RTC_LOG(LS_WARNING) << kTag << ": CreateOffer succeeded, SDP size=" << sdp.size();
    {
      std::lock_guard<std::mutex> lock(part_->sdpMutex_);
      part_->localSdp_ = sdp;
    }
    auto pc = part_->peerConnection();
    if (!pc) {
      RTC_LOG(LS_INFO) << kTag << ": CreateOffer success after peer connection was released";
      if (renegotiation_) part_->finishReneg(false);
      return;
    }
    // A first offer's text is final once made: it goes to the server while
    // the description is applied here (tens of milliseconds for a session's
    // slots on a busy machine). Its answer is applied on this thread after
    // that; a description that fails fails the attempt either way.
    if (!renegotiation_) part_->startHttpThread(sdp, false);
    part_->localPosted_ = true;
    pc->SetLocalDescription(std::move(offer), rtc::make_ref_counted<SetLocalSDPObserver>(part_, renegotiation_));
  }
  void OnFailure(webrtc::RTCError error) override {
    if (part_->shuttingDown_) {
      if (renegotiation_) part_->finishReneg(false);
      return;
    }
    RTC_LOG(LS_ERROR) << kTag << ": Create offer failed: " << error.message();
    if (renegotiation_) {
      part_->finishReneg(false);
    } else {
      part_->owner_->signalSessionFailure("Create offer failed");
    }
  }

 private:
  WebRTCImpl* const part_;
  const bool renegotiation_;
};

class WhepPuller::WebRTCImpl::SetRemoteSDPObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  SetRemoteSDPObserver(WebRTCImpl* part, bool renegotiation) : part_(part), renegotiation_(renegotiation) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    RTC_LOG(LS_WARNING) << kTag << ": OnSetRemoteDescriptionComplete, shuttingDown=" << part_->shuttingDown_.load()
                        << ", ok=" << error.ok() << ", localPosted=" << part_->localPosted_.load()
                        << ", remotePosted=" << part_->remotePosted_.load();
    part_->onRemoteDescriptionSet(renegotiation_, error.ok(), error.message());
  }

 private:
  WebRTCImpl* const part_;
  const bool renegotiation_;
};

class WhepPuller::WebRTCImpl::VideoSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkAdapter(WebRTCImpl* part, int slot) : part_(part), slot_(slot) {}

  void OnFrame(const webrtc::VideoFrame& frame) override {
    WhepPuller* owner = part_->owner_;
    if (part_->shuttingDown_ || owner->slotVideoOff(slot_)) return;
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) return;
    const int rotation = static_cast<int>(frame.rotation());
    std::shared_ptr<IVideoFrame> sdkFrame = VideoFrameFactory::createI420Frame(
        i420->width(), i420->height(), i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
        i420->DataV(), i420->StrideV(), frame.timestamp_us() * 1000, rotation);
    if (!sdkFrame) return;
    const int width = sdkFrame->width();
    const int height = sdkFrame->height();
    owner->decodedVideoFrames_.fetch_add(1);
    if (std::shared_ptr<IVideoFrameSink> player = owner->playerForSlot(slot_)) player->onFrame(sdkFrame);
    if (auto callback = std::atomic_load(&owner->videoCallback_); callback && *callback) {
      (*callback)(slot_, sdkFrame, rotation);
    }
    part_->maybeRequestReceiverStats();
    if (slot_ == 0) {
      int displayWidth = 0, displayHeight = 0;
      if (owner->videoSizeChanged(width, height, rotation, displayWidth, displayHeight)) {
        owner->postVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
      }
    } else if (width >= 1 && height >= 1) {
      const int64_t key = (static_cast<int64_t>(width) << 40) | (static_cast<int64_t>(height) << 16) |
                          ((rotation & 0x1FF) + 1);
      if (key != lastSizeKey_) {
        lastSizeKey_ = key;
        RTC_LOG(LS_INFO) << kTag << ": slot " << slot_ << " video size: decoded " << width << "x" << height
                         << ", rotation " << rotation;
      }
    }
    if (!owner->firstVideoSeen_.exchange(true)) {
      RTC_LOG(LS_INFO) << kTag << ": First video frame: " << width << "x" << height << " (slot " << slot_ << ")";
      owner->postFirstVideoFrame(width, height);
    }
    // The stream's size is slot 0's: another slot's first frame says nothing about it.
    if (slot_ == 0 && !firstSizeStored_) {
      firstSizeStored_ = true;
      part_->statsState_->stats.setFirstFrameSize(width, height);
    }
  }

  void resetForNewSession() { firstSizeStored_ = false; }

 private:
  WebRTCImpl* const part_;
  const int slot_;
  // Decoding thread only.
  int64_t lastSizeKey_ = 0;
  bool firstSizeStored_ = false;
};

class WhepPuller::WebRTCImpl::AudioSinkAdapter : public webrtc::AudioTrackSinkInterface {
 public:
  explicit AudioSinkAdapter(WebRTCImpl* part) : part_(part) {}
  void OnData(const void* data, int bitsPerSample, int sampleRate, size_t channels, size_t frames) override {
    WhepPuller* owner = part_->owner_;
    if (part_->shuttingDown_ || bitsPerSample != 16 || data == nullptr) return;
    AudioFrame frame;
    frame.samples = static_cast<const int16_t*>(data);
    frame.frames = static_cast<int32_t>(frames);
    frame.channels = static_cast<int32_t>(channels);
    frame.sampleRate = sampleRate;
    frame.timestampNs = 0;
    frame.playbackRate = 1.0;
    owner->audioDataCallbacks_.fetch_add(1);
    if (auto callback = std::atomic_load(&owner->audioCallback_); callback && *callback) (*callback)(frame);
    part_->maybeRequestReceiverStats();
  }

 private:
  WebRTCImpl* const part_;
};

class WhepPuller::WebRTCImpl::StatsCollectorCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCollectorCallback(std::shared_ptr<StatsState> state) : state_(std::move(state)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    state_->stats.apply(*report, rtc::TimeMillis(), -1);
    state_->inFlight = false;
  }

 private:
  const std::shared_ptr<StatsState> state_;
};

WhepPuller::WebRTCImpl::WebRTCImpl(WhepPuller* owner) : owner_(owner) {}

WhepPuller::WebRTCImpl::~WebRTCImpl() { release(); }

bool WhepPuller::WebRTCImpl::initialize(const WhepPullConfig& config) {
  if (runtime_) {
    RTC_LOG(LS_WARNING) << kTag << ": initialize called with existing runtime, releasing first";
    release();
  }
  config_ = config;
  shuttingDown_ = false;
  localPosted_ = false;
  remotePosted_ = false;
  // The conference scene plays out through the module that feeds the echo
  // canceller; a plain pull uses the live scene.
  runtime_ = AcquireRtcRuntimeForPlayout(!config.playoutEchoReference, config.playoutEchoReference);
  if (!runtime_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create PeerConnectionFactory";
    return false;
  }
  if (!audioSink_) audioSink_ = std::make_unique<AudioSinkAdapter>(this);
  for (int slot = 0; slot < kWhepMaxSlots; ++slot) {
    if (!videoSinks_[slot]) videoSinks_[slot] = std::make_unique<VideoSinkAdapter>(this, slot);
  }
  if (!createPeerConnection()) return false;
  statsState_->stats.resetForNewConnection();
  RTC_LOG(LS_INFO) << kTag << ": WebRTC initialized (shared runtime), adm="
                   << (runtime_->audioDevice() ? "set" : "null");
  return true;
}

void WhepPuller::WebRTCImpl::release() {
  if (!runtime_) return;
  RTC_LOG(LS_INFO) << kTag << ": WebRTCImpl::release start";
  shuttingDown_ = true;
  closePeerConnectionForStop();
  joinHttpThread();
  runtime_.reset();
  localPosted_ = false;
  remotePosted_ = false;
  RTC_LOG(LS_INFO) << kTag << ": WebRTCImpl::release done";
}

void WhepPuller::WebRTCImpl::runOnSignaling(const std::function<void()>& task) {
  webrtc::Thread* signaling = runtime_ ? runtime_->signalingThread() : nullptr;
  if (signaling == nullptr || signaling->IsCurrent()) {
    task();
  } else {
    signaling->BlockingCall([&task] { task(); });
  }
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> WhepPuller::WebRTCImpl::peerConnection() const {
  std::lock_guard<std::mutex> lock(pcMutex_);
  return peerConnection_;
}

bool WhepPuller::WebRTCImpl::hasPeerConnection() const { return peerConnection() != nullptr; }

bool WhepPuller::WebRTCImpl::addSlotTransceivers(webrtc::PeerConnectionInterface& pc, int count) {
  for (int i = 0; i < count; ++i) {
    for (cricket::MediaType kind : {cricket::MEDIA_TYPE_AUDIO, cricket::MEDIA_TYPE_VIDEO}) {
      const bool wanted = kind == cricket::MEDIA_TYPE_AUDIO ? config_.receiveAudio : config_.receiveVideo;
      webrtc::RtpTransceiverInit init;
      init.direction =
          wanted ? webrtc::RtpTransceiverDirection::kRecvOnly : webrtc::RtpTransceiverDirection::kInactive;
      auto added = pc.AddTransceiver(kind, init);
      if (!added.ok()) {
        RTC_LOG(LS_ERROR) << kTag << ": AddTransceiver failed: " << added.error().message();
        return false;
      }
    }
  }
  return true;
}

bool WhepPuller::WebRTCImpl::createPeerConnection() {
  if (!runtime_) {
    RTC_LOG(LS_ERROR) << kTag << ": createPeerConnection: pcFactory is null";
    return false;
  }
  const int slots = owner_->slotCount_.load();
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  if (slots > 1) config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.audio_jitter_buffer_max_packets = kJitterMaxPackets;
  config.audio_jitter_buffer_fast_accelerate = false;
  config.audio_jitter_buffer_min_delay_ms = 0;
  for (const std::string& url : config_.iceServers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(url);
    config.servers.push_back(server);
  }
  RTC_LOG(LS_WARNING) << kTag << ": createPeerConnection config, stunCount=" << config.servers.size()
                      << ", semantics=unified-plan, jitterMinMs=0, fastAccelerate=0, jitterMaxPackets="
                      << kJitterMaxPackets;
  auto observer = std::make_unique<PeerConnectionObserver>(this);
  auto result =
      runtime_->factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer.get()));
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create PeerConnection: " << result.error().message();
    return false;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = result.MoveValue();
  if (!addSlotTransceivers(*pc, slots)) {
    pc->Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    peerConnection_ = pc;
    pcObserver_ = std::move(observer);
  }
  for (auto& sink : videoSinks_) {
    if (sink) sink->resetForNewSession();
  }
  statsState_->inFlight = false;
  RTC_LOG(LS_WARNING) << kTag << ": PeerConnection created with " << slots << " recvonly slot(s)";
  return true;
}

void WhepPuller::WebRTCImpl::createOfferAndConnect() {
  RTC_LOG(LS_WARNING) << kTag << ": createOfferAndConnect start, pc=" << (hasPeerConnection() ? "ok" : "null");
  if (!runtime_) {
    RTC_LOG(LS_WARNING) << kTag << ": WebRTC runtime is null, recreating";
    if (!initialize(config_)) {
      owner_->signalSessionFailure("Failed to recreate WebRTC runtime");
      return;
    }
  }
  if (!hasPeerConnection()) {
    RTC_LOG(LS_WARNING) << kTag << ": peerConnection is null, recreating";
    if (!createPeerConnection()) {
      owner_->signalSessionFailure("Failed to recreate PeerConnection");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(sdpMutex_);
    localSdp_.clear();
    remoteSdp_.clear();
  }
  shuttingDown_ = false;
  localPosted_ = false;
  remotePosted_ = false;
  owner_->playingReported_ = false;
  auto pc = peerConnection();
  if (!pc) return;
  RTC_LOG(LS_INFO) << kTag << ": calling CreateOffer";
  pc->CreateOffer(rtc::make_ref_counted<CreateSDPObserver>(this, false).get(),
                  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  RTC_LOG(LS_INFO) << kTag << ": CreateOffer posted";
}

void WhepPuller::WebRTCImpl::onRenegOfferSet() {
  std::string offer;
  {
    std::lock_guard<std::mutex> lock(sdpMutex_);
    offer = localSdp_;
  }
  if (offer.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": Local SDP missing after SetLocalDescription";
    finishReneg(false);
    return;
  }
  startHttpThread(offer, true);
}

void WhepPuller::WebRTCImpl::startHttpThread(const std::string& offer, bool renegotiation) {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  std::thread& slot = renegotiation ? renegThread_ : httpThread_;
  // The previous exchange of the same kind ended long ago (its answer was
  // applied before this offer could be made); never this thread itself.
  if (slot.joinable() && slot.get_id() != std::this_thread::get_id()) slot.join();
  if (slot.joinable()) slot.detach();
  if (renegotiation) {
    std::lock_guard<std::mutex> reneg(renegMutex_);
    renegExchanging_ = true;
  }
  slot = std::thread([this, offer, renegotiation] {
    pthread_setname_np(pthread_self(), renegotiation ? kRenegThreadName : kHttpThreadName);
    if (renegotiation) {
      exchangeRenegOfferAndApplyAnswer(offer);
      {
        std::lock_guard<std::mutex> lock(renegMutex_);
        renegExchanging_ = false;
      }
      renegChanged_.notify_all();
    } else {
      exchangeOfferAndApplyAnswer(offer);
    }
  });
}

void WhepPuller::WebRTCImpl::waitForRenegExchange() {
  std::unique_lock<std::mutex> lock(renegMutex_);
  renegChanged_.wait(lock, [&] { return !renegExchanging_ || shuttingDown_ || owner_->shouldStop_; });
}

void WhepPuller::WebRTCImpl::joinHttpThread() {
  std::thread http, reneg;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    http = std::move(httpThread_);
    reneg = std::move(renegThread_);
  }
  // A renegotiation waiting for its answer ends at the stop.
  {
    std::lock_guard<std::mutex> lock(renegMutex_);
  }
  renegChanged_.notify_all();
  for (std::thread* thread : {&http, &reneg}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

void WhepPuller::WebRTCImpl::exchangeOfferAndApplyAnswer(const std::string& offer) {
  if (shuttingDown_ || owner_->shouldStop_) {
    RTC_LOG(LS_INFO) << kTag << ": Skipping WHEP offer exchange during shutdown";
    return;
  }
  whip::OfferRequest request;
  request.url = owner_->currentUrl();
  request.host = whip::HostHeaderFor(request.url, config_.vhost);
  request.bearerToken = config_.bearerToken;
  request.offerSdp = offer;
  request.contentType = kOfferContentType;
  request.attemptTimeout = kOfferTimeout;
  request.maxAttempts = 1;
  request.logTag = kTag;
  if (!request.host.empty()) RTC_LOG(LS_INFO) << kTag << ": nginx node — Host header set to " << request.host;
  RTC_LOG(LS_WARNING) << kTag << ": Sending WHEP offer to " << whip::UrlForLog(request.url) << " (SDP "
                      << offer.size() << " bytes)";
  owner_->lastHttpStatus_ = 0;
  const whip::StopSignal never;
  const whip::OfferResult result = whip::ExchangeOffer(request, never);
  owner_->lastHttpStatus_ = result.lastStatus;
  if (result.outcome != whip::OfferResult::Outcome::kAnswered) {
    RTC_LOG(LS_ERROR) << kTag << ": WHEP exchange failed: " << result.detail;
    if (!shuttingDown_ && !owner_->shouldStop_) owner_->signalSessionFailure("WHEP negotiation failed");
    return;
  }
  if (!result.resourceUrl.empty()) {
    owner_->setResourceUrl(result.resourceUrl);
    RTC_LOG(LS_WARNING) << kTag << ": WHEP resource URL: " << whip::UrlForLog(result.resourceUrl);
  }
  if (shuttingDown_ || owner_->shouldStop_) {
    RTC_LOG(LS_INFO) << kTag << ": Ignoring WHEP answer during shutdown";
    return;
  }
  RTC_LOG(LS_WARNING) << kTag << ": Received answer SDP payload, bytes=" << result.answerSdp.size();
  std::string error;
  if (!applyAnswer(result.answerSdp, false, error)) {
    if (!error.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to parse answer SDP: " << error;
      RTC_LOG(LS_ERROR) << kTag << ": notifySessionFailure: Failed to parse answer SDP";
      shuttingDown_ = true;
      owner_->signalSessionFailure("Failed to parse answer SDP");
    }
    return;
  }
  // The bindings go out once the answer is applied: a slow slot request must
  // not hold the connection back.
  owner_->flushSlotBindings();
}

bool WhepPuller::WebRTCImpl::applyAnswer(const std::string& sdp, bool renegotiation, std::string& error) {
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parseError);
  if (!answer) {
    error = parseError.description.empty() ? "unreadable SDP" : parseError.description;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(sdpMutex_);
    remoteSdp_ = sdp;
  }
  auto pc = peerConnection();
  if (!pc) {
    RTC_LOG(LS_INFO) << kTag << ": PeerConnection released before SetRemoteDescription";
    return false;
  }
  remotePosted_ = true;
  RTC_LOG(LS_WARNING) << kTag << ": Calling SetRemoteDescription, answerBytes=" << sdp.size();
  pc->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<SetRemoteSDPObserver>(this, renegotiation));
  return true;
}

void WhepPuller::WebRTCImpl::onRemoteDescriptionSet(bool renegotiation, bool ok, const std::string& error) {
  if (shuttingDown_) {
    if (renegotiation) finishReneg(false);
    return;
  }
  if (!ok) {
    RTC_LOG(LS_ERROR) << kTag << ": Set remote description failed: " << error;
    if (renegotiation) {
      finishReneg(false);
    } else {
      owner_->signalSessionFailure("Set remote description failed");
    }
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Set remote description success";
  // After negotiation: libwebrtc drops a decryptor set on a receiver before
  // its receive stream exists.
  attachDecryptorsOnSignaling();
  if (renegotiation) finishReneg(true);
}

void WhepPuller::WebRTCImpl::attachDecryptorsOnSignaling() {
  if (config_.xorKey.empty()) return;
  auto pc = peerConnection();
  if (!pc) return;
  for (const auto& receiver : pc->GetReceivers()) {
    const bool video = receiver->media_type() == cricket::MEDIA_TYPE_VIDEO;
    AttachXorDecryptor(receiver, config_.xorKey, video ? "WHEP/video" : "WHEP/audio");
  }
}

void WhepPuller::WebRTCImpl::onIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  RTC_LOG(LS_INFO) << kTag << ": ICE connection: " << IceStateName(state);
  if (shuttingDown_) return;
  WhepPuller* owner = owner_;
  switch (state) {
    case S::kIceConnectionConnected:
    case S::kIceConnectionCompleted:
      owner->iceDisconnected_ = false;
      owner->state_ = WhepPullState::kPlaying;
      if (!owner->playingReported_.exchange(true)) owner->postStateUpdate(WhepPullState::kPlaying, "Connected");
      owner->signalSessionUp();
      break;
    case S::kIceConnectionDisconnected:
      RTC_LOG(LS_WARNING) << kTag << ": ICE disconnected";
      owner->iceDisconnected_ = true;
      owner->notifySession();
      break;
    case S::kIceConnectionFailed:
      RTC_LOG(LS_ERROR) << kTag << ": ICE connection failed on observer thread, shuttingDown="
                        << shuttingDown_.load() << ", shouldStop=" << owner->shouldStop_.load();
      owner->signalSessionFailure("ICE connection failed");
      break;
    default:
      break;
  }
}

void WhepPuller::WebRTCImpl::onTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver = transceiver->receiver();
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
  if (!track) {
    RTC_LOG(LS_INFO) << kTag << ": OnTrack: null track";
    return;
  }
  const absl::optional<std::string> mid = transceiver->mid();
  const int slot = SlotOfMid(mid);
  RTC_LOG(LS_WARNING) << kTag << ": OnTrack: kind=" << track->kind() << " enabled=" << track->enabled()
                      << " slot=" << slot << " mid=" << (mid ? *mid : "?");
  // A track that belongs to no negotiated slot is not shown as slot 0's
  // (that would put another stream in the main view).
  if (slot < 0 || slot >= owner_->slotCount_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": OnTrack: no slot for mid " << (mid ? *mid : "?") << ", track ignored";
    return;
  }
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    auto* video = static_cast<webrtc::VideoTrackInterface*>(track.get());
    if (videoTracks_[slot] && videoTracks_[slot].get() != video) videoTracks_[slot]->RemoveSink(videoSinks_[slot].get());
    videoTracks_[slot] = rtc::scoped_refptr<webrtc::VideoTrackInterface>(video);
    video->AddOrUpdateSink(videoSinks_[slot].get(), rtc::VideoSinkWants());
    if (slot == 0) RTC_LOG(LS_WARNING) << kTag << ": Remote video track received, sink attached";
    return;
  }
  auto* audio = static_cast<webrtc::AudioTrackInterface*>(track.get());
  if (audioTracks_[slot] && slot == 0 && audioTracks_[slot].get() != audio) {
    audioTracks_[slot]->RemoveSink(audioSink_.get());
  }
  audioTracks_[slot] = rtc::scoped_refptr<webrtc::AudioTrackInterface>(audio);
  audio->set_enabled(!owner_->muted_ && !owner_->slotAudioOff_[slot]);
  if (config_.audioJitterMinDelayMs > 0) {
    receiver->SetJitterBufferMinimumDelay(config_.audioJitterMinDelayMs / 1000.0);
    if (slot == 0) {
      RTC_LOG(LS_INFO) << kTag << ": set audio jitterBufferMinimumDelay=" << config_.audioJitterMinDelayMs << "ms";
    }
  }
  if (slot != 0) return;
  audio->AddSink(audioSink_.get());
  RTC_LOG(LS_INFO) << kTag << ": Remote audio track received, sink attached";
  if (!owner_->firstAudioSeen_.exchange(true)) owner_->postFirstAudioFrame(kFirstAudioRate, kFirstAudioChannels);
}

void WhepPuller::WebRTCImpl::detachSinksOnSignaling() {
  for (int slot = 0; slot < kWhepMaxSlots; ++slot) {
    if (videoTracks_[slot] && videoSinks_[slot]) videoTracks_[slot]->RemoveSink(videoSinks_[slot].get());
    videoTracks_[slot] = nullptr;
  }
  if (audioTracks_[0] && audioSink_) audioTracks_[0]->RemoveSink(audioSink_.get());
  for (auto& track : audioTracks_) track = nullptr;
}

void WhepPuller::WebRTCImpl::closePeerConnectionForStop() {
  RTC_LOG(LS_INFO) << kTag << ": closePeerConnectionForStop start";
  shuttingDown_ = true;
  if (!runtime_) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::unique_ptr<PeerConnectionObserver> observer;
  {
    std::lock_guard<std::mutex> lock(pcMutex_);
    pc = std::move(peerConnection_);
    observer = std::move(pcObserver_);
  }
  runOnSignaling([&] {
    detachSinksOnSignaling();
    if (pc) pc->Close();
    pc = nullptr;
  });
  // Tasks the sinks posted while they were being detached run before the
  // observer goes.
  runOnSignaling([] {});
  observer.reset();
  statsState_->inFlight = false;
  finishReneg(false);
  RTC_LOG(LS_INFO) << kTag << ": closePeerConnectionForStop done";
}

bool WhepPuller::WebRTCImpl::deleteWhepResource(const std::string& resourceUrl) {
  if (resourceUrl.empty()) return false;
  RTC_LOG(LS_INFO) << kTag << ": Deleting WHEP resource: " << whip::UrlForLog(resourceUrl);
  const whip::DeleteResult result = whip::DeleteResource(
      resourceUrl, whip::HostHeaderFor(resourceUrl, config_.vhost), config_.bearerToken, kDeleteTimeout);
  if (!result.answered) {
    RTC_LOG(LS_WARNING) << kTag << ": WHEP resource DELETE failed: " << result.error;
    return false;
  }
  const bool ok = result.status == 200 || result.status == 204 || result.status == 404;
  RTC_LOG(LS_INFO) << kTag << ": WHEP resource DELETE -> HTTP " << result.status << (ok ? "" : " (unexpected)");
  return ok;
}

bool WhepPuller::WebRTCImpl::growSlots(int n) {
  auto pc = peerConnection();
  if (!pc) {
    RTC_LOG(LS_ERROR) << kTag << ": growSlots: no PeerConnection";
    return false;
  }
  const int old = owner_->slotCount_.load();
  const int wanted = old + n;
  if (wanted > kWhepMaxSlots) {
    RTC_LOG(LS_ERROR) << kTag << ": growSlots: " << old << "+" << n << " exceeds kMaxSlots=" << kWhepMaxSlots;
    return false;
  }
  if (renegotiating_.exchange(true)) {
    RTC_LOG(LS_WARNING) << kTag << ": growSlots: renegotiation already in flight";
    return false;
  }
  // An earlier growth that stopped waiting may still have its exchange under
  // way (the PATCH has a longer time limit than the wait): its answer, or its
  // rollback, belongs to its own offer and would land on this one.
  waitForRenegExchange();
  {
    std::lock_guard<std::mutex> lock(renegMutex_);
    renegDone_ = false;
    renegOk_ = false;
  }
  // A growth that stopped waiting leaves its transceivers on the connection
  // (negotiated by its late answer, or kept through the rollback for the next
  // offer): they are this growth's first slots, or the next offer would carry
  // more slots than the player counts, and slot N's transceivers would no
  // longer be the Nth pair.
  const int present = static_cast<int>(pc->GetTransceivers().size() / 2);
  const int total = std::max(wanted, present);
  if (!addSlotTransceivers(*pc, total - present)) {
    RTC_LOG(LS_ERROR) << kTag << ": growSlots: AddTransceiver failed";
    renegotiating_ = false;
    return false;
  }
  owner_->slotCount_ = total;
  pc->CreateOffer(rtc::make_ref_counted<CreateSDPObserver>(this, true).get(),
                  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(renegMutex_);
    renegChanged_.wait_for(lock, owner_->timings_.renegotiationWait,
                           [&] { return renegDone_ || shuttingDown_ || owner_->shouldStop_; });
    ok = renegDone_ && renegOk_;
  }
  renegotiating_ = false;
  if (!ok) {
    owner_->slotCount_ = old;
    RTC_LOG(LS_ERROR) << kTag << ": growSlots failed, slots stay at " << old;
    return false;
  }
  RTC_LOG(LS_WARNING) << kTag << ": growSlots ok, " << old << " -> " << total;
  return true;
}

void WhepPuller::WebRTCImpl::exchangeRenegOfferAndApplyAnswer(const std::string& offer) {
  if (shuttingDown_ || owner_->shouldStop_) {
    finishReneg(false);
    return;
  }
  const std::string resource = owner_->resourceUrl();
  if (resource.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": reneg: no resource URL yet";
    finishReneg(false);
    return;
  }
  RTC_LOG(LS_WARNING) << kTag << ": reneg PATCH " << whip::UrlForLog(resource) << ", offerBytes=" << offer.size();
  const whip::OfferResult result = whip::PatchOffer(resource, whip::HostHeaderFor(resource, config_.vhost),
                                                    config_.bearerToken, offer, kPatchTimeout);
  if (result.outcome != whip::OfferResult::Outcome::kAnswered) {
    const bool unsupported = result.lastStatus == 404 || result.lastStatus == 405;
    RTC_LOG(LS_ERROR) << kTag << ": reneg PATCH -> HTTP " << result.lastStatus
                      << (unsupported ? " (server has no renegotiation support)" : "") << " " << result.detail;
    // The local offer stays pending otherwise, and no later offer could be made.
    if (auto pc = peerConnection()) {
      pc->SetLocalDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kRollback, ""),
                              rtc::make_ref_counted<SetLocalSDPObserver>(this, false));
    }
    finishReneg(false);
    return;
  }
  std::string error;
  if (!applyAnswer(result.answerSdp, true, error)) {
    if (!error.empty()) RTC_LOG(LS_ERROR) << kTag << ": reneg: bad answer SDP: " << error;
    finishReneg(false);
  }
}

void WhepPuller::WebRTCImpl::finishReneg(bool ok) {
  {
    std::lock_guard<std::mutex> lock(renegMutex_);
    renegDone_ = true;
    renegOk_ = ok;
  }
  renegChanged_.notify_all();
}

void WhepPuller::WebRTCImpl::setSlotAudioEnabled(int slot, bool enabled) {
  if (slot < 0 || slot >= kWhepMaxSlots || !runtime_) return;
  runOnSignaling([&] {
    if (audioTracks_[slot]) audioTracks_[slot]->set_enabled(enabled);
  });
}

void WhepPuller::WebRTCImpl::requestKeyFrame(int slot) {
  if (slot < 0 || slot >= kWhepMaxSlots || !runtime_) return;
  runOnSignaling([&] {
    if (videoTracks_[slot]) videoTracks_[slot]->GetSource()->GenerateKeyFrame();
  });
}

void WhepPuller::WebRTCImpl::maybeRequestReceiverStats(bool now) {
  auto pc = peerConnection();
  if (!pc || shuttingDown_ || !runtime_) return;
  const int64_t nowMs = rtc::TimeMillis();
  const int64_t last = lastStatsRequestMs_.load();
  if (!now && last != 0 && nowMs - last < kStatsIntervalMs) return;
  if (statsState_->inFlight.exchange(true)) return;
  lastStatsRequestMs_ = nowMs;
  webrtc::Thread* signaling = runtime_->signalingThread();
  // Posted, not called: a sink runs under its track's lock, which the
  // signaling thread takes to detach it.
  signaling->PostTask([pc, state = statsState_] {
    if (pc->signaling_state() == webrtc::PeerConnectionInterface::kClosed) {
      state->inFlight = false;
      return;
    }
    pc->GetStats(rtc::make_ref_counted<StatsCollectorCallback>(state).get());
  });
}

}  // namespace orvan::internal
