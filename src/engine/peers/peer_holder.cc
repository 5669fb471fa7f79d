#include "engine/peers/peer_holder.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "rtc_base/time_utils.h"
#include "engine/peers/peer_observers.h"
#include "engine/peers/renderer_handoff.h"
#include "rtc/tcp_fallback_ice.h"
#include "streaming/frame_crypto.h"

namespace orvan {
namespace {

webrtc::PeerConnectionInterface::RTCOfferAnswerOptions OfferAnswerOptions() {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_video = 1;
  options.offer_to_receive_audio = 1;
  options.voice_activity_detection = true;
  options.ice_restart = false;
  options.use_rtp_mux = true;
  options.raw_packetization_for_video = false;
  options.num_simulcast_layers = 1;
  options.use_obsolete_sctp_sdp = false;
  return options;
}

// A sender of `track`, or null after an error line.
rtc::scoped_refptr<webrtc::RtpSenderInterface> AddLocalTrack(
    webrtc::PeerConnectionInterface& pc, webrtc::MediaStreamTrackInterface* track,
    const char* streamId, const char* failureText) {
  auto added =
      pc.AddTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>(track), {streamId});
  if (!added.ok()) {
    RTC_LOG(LS_ERROR) << "PeerHolder" << failureText << added.error().message();
    return nullptr;
  }
  return added.MoveValue();
}

uint64_t NextHolderSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

}  // namespace

PeerHolder::PeerHolder(const std::string& peerId, webrtc::PeerConnectionFactoryInterface* factory,
                       const webrtc::PeerConnectionInterface::RTCConfiguration& config,
                       webrtc::VideoTrackInterface* videoTrack,
                       webrtc::AudioTrackInterface* audioTrack, Listener* listener,
                       const std::string& xorKey, webrtc::VideoTrackInterface* screenTrack)
    : peerId_(peerId),
      serial_(NextHolderSerial()),
      xorKey_(xorKey),
      pcObserver_(std::make_unique<PCObserver>(this)),
      listener_(listener),
      statsCondenser_(peerId) {
  if (factory == nullptr) {
    RTC_LOG(LS_ERROR) << "PeerHolder: Failed to create PeerConnection for " << peerId_
                      << ": no factory";
    return;
  }
  webrtc::PeerConnectionDependencies deps(pcObserver_.get());
  // Its TCP pairs stay checked: a session whose UDP is blocked goes on over
  // them.
  deps.ice_transport_factory = internal::CreateTcpFallbackIceTransportFactory();
  auto created = factory->CreatePeerConnectionOrError(config, std::move(deps));
  if (!created.ok()) {
    RTC_LOG(LS_ERROR) << "PeerHolder: Failed to create PeerConnection for " << peerId_ << ": "
                      << created.error().message();
    return;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = created.MoveValue();
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    peerConnection_ = pc;
  }

  if (videoTrack != nullptr) {
    videoSender_ = AddLocalTrack(*pc, videoTrack, kLocalStreamId, ": Failed to add video track: ");
    if (videoSender_) {
      localVideoTrack_ = rtc::scoped_refptr<webrtc::VideoTrackInterface>(videoTrack);
      internal::AttachXorEncryptor(videoSender_, xorKey_, internal::kVideoTransformTag);
    }
  }
  if (audioTrack != nullptr) {
    audioSender_ = AddLocalTrack(*pc, audioTrack, kLocalStreamId, ": Failed to add audio track: ");
    if (audioSender_) {
      localAudioTrack_ = rtc::scoped_refptr<webrtc::AudioTrackInterface>(audioTrack);
      internal::AttachXorEncryptor(audioSender_, xorKey_, internal::kAudioTransformTag);
    }
  }
  if (screenTrack != nullptr) {
    screenSender_ =
        AddLocalTrack(*pc, screenTrack, kScreenStreamId, ": Failed to add screen track: ");
    if (screenSender_) {
      internal::AttachXorEncryptor(screenSender_, xorKey_, internal::kScreenTransformTag);
      // Negotiated from the first offer, silent until setScreenTrack.
      screenSender_->SetTrack(nullptr);
    }
  }

  createDataChannel(false);
  createDataChannel(true);
  RTC_LOG(LS_INFO) << "PeerHolder: Created PeerHolder for peer: " << peerId_;
}

PeerHolder::~PeerHolder() {
  {
    const void* observer = nullptr;
    const void* channel = nullptr;
    {
      std::lock_guard<std::mutex> lock(channelMutex_);
      observer = controlObserver_.get();
      channel = controlChannel_.get();
    }
    PEER_LOG(LS_INFO, peerId_) << "]: ~PeerHolder destructor called this=" << this
                               << " disposed=" << disposed_.load() << " dcObserver=" << observer
                               << " dataChannel=" << channel;
  }
  dispose();
  PEER_LOG(LS_INFO, peerId_) << "]: ~PeerHolder releasing dataChannel ref";
  rtc::scoped_refptr<webrtc::DataChannelInterface> control;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk;
  std::shared_ptr<DataChannelObserver> controlObserver;
  std::shared_ptr<DataChannelObserver> bulkObserver;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    control = std::move(controlChannel_);
    bulk = std::move(bulkChannel_);
    controlObserver = std::move(controlObserver_);
    bulkObserver = std::move(bulkObserver_);
  }
  // dispose unregistered the channels it found; a channel published after
  // that must not keep a pointer to an observer deleted here.
  if (control) control->UnregisterObserver();
  if (bulk) bulk->UnregisterObserver();
  control = nullptr;
  bulk = nullptr;
  PEER_LOG(LS_INFO, peerId_) << "]: ~PeerHolder destroying dcObserver";
  controlObserver.reset();
  bulkObserver.reset();
  PEER_LOG(LS_INFO, peerId_) << "]: ~PeerHolder done";
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerHolder::peerConnection() const {
  std::lock_guard<std::mutex> lock(mediaMutex_);
  return peerConnection_;
}

void PeerHolder::initVideoSink() {
  if (!screenSink_) screenSink_ = std::make_unique<VideoSinkAdapter>(weak_from_this(), true);
  if (!cameraSink_) {
    cameraSink_ = std::make_unique<VideoSinkAdapter>(weak_from_this(), false);
    PEER_LOG(LS_INFO, peerId_) << "]: VideoSink initialized with weak_ptr";
  }
}

void PeerHolder::createOffer() {
  auto pc = peerConnection();
  if (!pc) return;
  PEER_LOG(LS_INFO, peerId_) << "]: Creating offer";
  pc->CreateOffer(rtc::make_ref_counted<CreateSDPObserver>(weak_from_this(), true).get(),
                  OfferAnswerOptions());
}

void PeerHolder::createAnswer() {
  auto pc = peerConnection();
  if (!pc) return;
  PEER_LOG(LS_INFO, peerId_) << "]: Creating answer";
  pc->CreateAnswer(rtc::make_ref_counted<CreateSDPObserver>(weak_from_this(), false).get(),
                   OfferAnswerOptions());
}

void PeerHolder::setRemoteDescription(const std::string& sdp, const std::string& type) {
  auto pc = peerConnection();
  if (!pc) return;
  PEER_LOG(LS_INFO, peerId_) << "]: Setting remote " << type << ", SDP length=" << sdp.size();
  if (const std::string summary = FlexfecSdpLines(sdp); !summary.empty()) {
    PEER_LOG(LS_INFO, peerId_) << "]: remote " << type << " " << summary;
  }
  if (const std::optional<size_t> limit = internal::AnnouncedMaxMessageBytes(sdp)) {
    peerMaxMessageBytes_.store(*limit);
    if (*limit != 0 && *limit < kMaxDataChannelMessageBytes) {
      PEER_LOG(LS_INFO, peerId_) << "]: peer takes data-channel messages of at most " << *limit
                                 << " bytes";
    }
  }
  const webrtc::SdpType sdpType =
      type == "offer" ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(sdpType, sdp, &error);
  if (!description) {
    PEER_LOG(LS_ERROR, peerId_) << "]: Failed to parse SDP: " << error.description;
    return;
  }
  pc->SetRemoteDescription(rtc::make_ref_counted<SetSDPObserver>(weak_from_this(), false).get(),
                           description.release());
}

bool PeerHolder::addIceCandidate(const std::string& candidate, const std::string& sdpMid,
                                 int sdpMLineIndex) {
  auto pc = peerConnection();
  if (!pc) return false;
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(
      webrtc::CreateIceCandidate(sdpMid, sdpMLineIndex, candidate, &error));
  if (!parsed) {
    PEER_LOG(LS_ERROR, peerId_) << "]: Failed to parse ICE candidate: " << error.description;
    return false;
  }
  const std::string section =
      sdpMid.empty() ? "m-line " + std::to_string(sdpMLineIndex) : "mid \"" + sdpMid + "\"";
  if (!pc->AddIceCandidate(parsed.get())) {
    PEER_LOG(LS_WARNING, peerId_) << "]: remote ICE candidate for " << section
                                  << " rejected (no such section in the descriptions, or none "
                                     "applied yet)";
    return false;
  }
  PEER_LOG(LS_VERBOSE, peerId_) << "]: remote ICE candidate added for " << section;
  return true;
}

void PeerHolder::setVideoRenderer(std::shared_ptr<IVideoRenderer> renderer) {
  videoRenderer_.replace(std::move(renderer));
}

void PeerHolder::setScreenRenderer(std::shared_ptr<IVideoRenderer> renderer) {
  screenRenderer_.replace(std::move(renderer));
}

void PeerHolder::setScreenTrack(webrtc::VideoTrackInterface* track) {
  if (disposed_.load() || !screenSender_) return;
  bool sendEnabled = false;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    screenTrack_ = rtc::scoped_refptr<webrtc::VideoTrackInterface>(track);
    sendEnabled = localVideoSendEnabled_;
  }
  if (!screenSender_->SetTrack(sendEnabled ? track : nullptr)) {
    PEER_LOG(LS_WARNING, peerId_) << "]: screen SetTrack failed";
  }
}

void PeerHolder::setLocalVideoSendEnabled(bool enabled) {
  if (disposed_.load()) return;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> camera;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screen;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    localVideoSendEnabled_ = enabled;
    camera = localVideoTrack_;
    screen = screenTrack_;
  }
  // True when the sender starts carrying a track.
  auto route = [&](const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                   webrtc::VideoTrackInterface* track, const char* name) {
    if (!sender) return false;
    webrtc::VideoTrackInterface* wanted = enabled ? track : nullptr;
    if (sender->track().get() == wanted) return false;
    if (!sender->SetTrack(wanted)) {
      PEER_LOG(LS_WARNING, peerId_) << "]: " << name << " SetTrack failed";
      return false;
    }
    return wanted != nullptr;
  };
  if (route(videoSender_, camera.get(), "video")) {
    internal::RequestKeyFrame(videoSender_.get(), "PeerHolder/video");
  }
  if (route(screenSender_, screen.get(), "screen")) {
    internal::RequestKeyFrame(screenSender_.get(), "PeerHolder/screen");
  }
  PEER_LOG(LS_INFO, peerId_) << "]: local video send " << (enabled ? "on" : "off");
}

void PeerHolder::setLocalAudioSendEnabled(bool enabled) {
  if (disposed_.load() || !audioSender_) return;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> microphone;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    microphone = localAudioTrack_;
  }
  webrtc::AudioTrackInterface* wanted = enabled ? microphone.get() : nullptr;
  if (audioSender_->track().get() == wanted) return;
  if (!audioSender_->SetTrack(wanted)) {
    PEER_LOG(LS_WARNING, peerId_) << "]: audio SetTrack failed";
    return;
  }
  PEER_LOG(LS_INFO, peerId_) << "]: local audio send " << (enabled ? "on" : "off");
}

void PeerHolder::setRemoteVideoEnabled(bool enabled) { remoteVideoEnabled_.store(enabled); }

void PeerHolder::setRemoteAudioEnabled(bool enabled) {
  remoteAudioEnabled_.store(enabled);
  auto pc = peerConnection();
  if (!pc) return;
  for (const auto& receiver : pc->GetReceivers()) {
    auto track = receiver->track();
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
      track->set_enabled(enabled);
    }
  }
}

bool PeerHolder::isConnected() const {
  auto pc = peerConnection();
  if (!pc) return false;
  const auto state = pc->ice_connection_state();
  return state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
         state == webrtc::PeerConnectionInterface::kIceConnectionCompleted;
}

bool PeerHolder::isInHaveLocalOfferState() const {
  auto pc = peerConnection();
  return pc && pc->signaling_state() == webrtc::PeerConnectionInterface::kHaveLocalOffer;
}

void PeerHolder::attachReceiverDecryptors() {
  if (xorKey_.empty()) return;
  auto pc = peerConnection();
  if (!pc) return;
  for (const auto& receiver : pc->GetReceivers()) {
    auto track = receiver->track();
    if (!track) continue;
    internal::AttachXorDecryptor(receiver, xorKey_,
                                 track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind
                                     ? internal::kVideoTransformTag
                                     : internal::kAudioTransformTag);
  }
}

void PeerHolder::adoptRemoteVideoTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track,
                                       bool isScreen) {
  auto& slot = isScreen ? remoteScreenTrack_ : remoteVideoTrack_;
  bool& added = isScreen ? screenSinkAdded_ : cameraSinkAdded_;
  VideoSinkAdapter* sink = nullptr;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> previous;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    if (disposed_.load()) return;
    sink = isScreen ? screenSink_.get() : cameraSink_.get();
    if (slot == track && added) return;
    if (slot && added) previous = slot;
    slot = track;
    added = false;
  }
  if (previous) previous->RemoveSink(sink);
  if (sink == nullptr) return;
  track->AddOrUpdateSink(sink, rtc::VideoSinkWants());

  bool undo = false;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    // dispose ran meanwhile and left this registration to us.
    undo = disposed_.load();
    if (undo) {
      if (slot == track) slot = nullptr;
    } else {
      added = true;
    }
  }
  if (undo) track->RemoveSink(sink);
}

void PeerHolder::adoptRemoteAudioTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface> track) {
  track->set_enabled(remoteAudioEnabled_.load());
  std::lock_guard<std::mutex> lock(mediaMutex_);
  if (disposed_.load()) return;
  remoteAudioTrack_ = std::move(track);
}

// Holds the holder weakly: a report that arrives after the holder is gone is
// dropped.
class PeerHolder::StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::weak_ptr<PeerHolder> holder) : holder_(std::move(holder)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (const auto holder = holder_.lock()) holder->handleStatsReport(report);
  }

 private:
  const std::weak_ptr<PeerHolder> holder_;
};

void PeerHolder::requestStats() {
  if (disposed_.load()) return;
  const rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = peerConnection();
  if (!pc) return;
  pc->GetStats(rtc::make_ref_counted<StatsObserver>(weak_from_this()).get());
}

void PeerHolder::handleStatsReport(
    const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  if (disposed_.load() || !report) return;
  const std::shared_ptr<IVideoRenderer> renderer = videoRenderer_.load();
  const PeerStatsCondenser::Records records =
      statsCondenser_.condense(*report, rtc::TimeMillis(), renderer.get());
  if (listener_ != nullptr) listener_->onPeerStats(peerId_, records.remote, records.local);
}

void PeerHolder::dispose() {
  if (disposed_.exchange(true)) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideo;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteScreen;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remoteAudio;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    pc = peerConnection_;
    if (cameraSinkAdded_) remoteVideo = remoteVideoTrack_;
    if (screenSinkAdded_) remoteScreen = remoteScreenTrack_;
    remoteVideoTrack_ = nullptr;
    remoteScreenTrack_ = nullptr;
    cameraSinkAdded_ = false;
    screenSinkAdded_ = false;
    remoteAudio = std::move(remoteAudioTrack_);
    localVideoTrack_ = nullptr;
    localAudioTrack_ = nullptr;
    screenTrack_ = nullptr;
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> control;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk;
  const void* controlObserver = nullptr;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    control = controlChannel_;
    bulk = bulkChannel_;
    controlObserver = controlObserver_.get();
  }
  PEER_LOG(LS_INFO, peerId_) << "]: Disposing, this=" << this << " dcObserver=" << controlObserver
                             << " dataChannel=" << control.get() << " peerConnection=" << pc.get();
  videoRenderer_.replace(nullptr);
  screenRenderer_.replace(nullptr);
  if (remoteVideo) remoteVideo->RemoveSink(cameraSink_.get());
  if (remoteScreen) remoteScreen->RemoveSink(screenSink_.get());
  remoteVideo = nullptr;
  remoteScreen = nullptr;
  remoteAudio = nullptr;

  if (control) {
    PEER_LOG(LS_INFO, peerId_) << "]: Calling UnregisterObserver on DataChannel";
    control->UnregisterObserver();
    PEER_LOG(LS_INFO, peerId_) << "]: UnregisterObserver done";
  } else {
    PEER_LOG(LS_WARNING, peerId_) << "]: No DataChannel to unregister";
  }
  if (bulk) bulk->UnregisterObserver();

  if (pc) {
    PEER_LOG(LS_INFO, peerId_) << "]: Calling PeerConnection::Close()";
    pc->Close();
    PEER_LOG(LS_INFO, peerId_) << "]: PeerConnection::Close() done";
    {
      std::lock_guard<std::mutex> lock(mediaMutex_);
      peerConnection_ = nullptr;
    }
    pc = nullptr;
  }
  PEER_LOG(LS_INFO, peerId_) << "]: Disposed";
}

}  // namespace orvan
