#include "engine/group/group_session_controller_impl.h"

#include "internal/webrtc_compat.h"

namespace orvan::group {

GroupSessionControllerImpl::GroupSessionControllerImpl(GroupControllerDeps deps)
    : publisher_(std::move(deps.cameraFactory)), subscriptions_(std::move(deps.pullerFactory)) {
  if (deps.prepareReceiving) preparedReceiving_ = deps.prepareReceiving();
  RTC_LOG(LS_INFO) << "GroupSessionController created";
}

GroupSessionControllerImpl::~GroupSessionControllerImpl() { dispose(); }

void GroupSessionControllerImpl::dispose() {
  publisher_.stop();
  subscriptions_.dispose();
  preparedReceiving_.reset();
}

void GroupSessionControllerImpl::addParticipant(const std::string& userId,
                                                const std::string& playUrl,
                                                const std::string& hostHeader, int32_t lowStream,
                                                int32_t publishing) {
  subscriptions_.addParticipant(userId, playUrl, hostHeader, lowStream, publishing != 0);
}

void GroupSessionControllerImpl::removeParticipant(const std::string& userId) {
  subscriptions_.removeParticipant(userId);
}

void GroupSessionControllerImpl::setParticipantLowStream(const std::string& userId,
                                                         int32_t lowStream) {
  subscriptions_.setParticipantLowStream(userId, lowStream);
}

void GroupSessionControllerImpl::setParticipantPublishing(const std::string& userId,
                                                          bool publishing) {
  subscriptions_.setParticipantPublishing(userId, publishing);
}

void GroupSessionControllerImpl::setParticipantRenderer(const std::string& userId,
                                                        std::shared_ptr<IVideoRenderer> renderer) {
  subscriptions_.setParticipantRenderer(userId, std::move(renderer));
}

std::string GroupSessionControllerImpl::applySlotBindResult(int32_t slot,
                                                            const std::string& stream, bool ok) {
  return subscriptions_.applySlotBindResult(slot, stream, ok);
}

bool GroupSessionControllerImpl::startPublishing(const std::string& publishUrl,
                                                 const StreamConfig& config, void*) {
  // No local preview here: the engine's own preview shows the camera.
  return publisher_.start(publishUrl, config);
}

void GroupSessionControllerImpl::pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  publisher_.pushScreenFrame(frame);
}

void GroupSessionControllerImpl::setCameraEnabled(bool enabled) { publisher_.setCameraEnabled(enabled); }
void GroupSessionControllerImpl::setScreenShareActive(bool active) {
  publisher_.setScreenShareActive(active);
}
void GroupSessionControllerImpl::setPublishGateOpen(bool open) { publisher_.setPublishGateOpen(open); }
void GroupSessionControllerImpl::setPublishVideoEnabled(bool enabled) {
  publisher_.setPublishVideoEnabled(enabled);
}
void GroupSessionControllerImpl::setPublishAudioEnabled(bool enabled) {
  publisher_.setPublishAudioEnabled(enabled);
}
void GroupSessionControllerImpl::setMicrophoneEnabled(bool enabled) {
  publisher_.setMicrophoneEnabled(enabled);
}
void GroupSessionControllerImpl::setMicrophoneMuted(bool muted) { publisher_.setMicrophoneMuted(muted); }
void GroupSessionControllerImpl::updatePublishVideoConfig(int32_t width, int32_t height, int32_t fps,
                                                          int32_t maxKbps, int32_t minKbps) {
  publisher_.updateVideoConfig(width, height, fps, maxKbps, minKbps);
}
void GroupSessionControllerImpl::setPublishVideoBitrate(int32_t kbps) { publisher_.setVideoBitrate(kbps); }
bool GroupSessionControllerImpl::setLocalPreview(std::shared_ptr<IVideoRenderer> renderer) {
  return publisher_.setLocalPreview(std::move(renderer));
}
int32_t GroupSessionControllerImpl::setPlaybackDevice(const std::string& deviceId) {
  return subscriptions_.setPlaybackDevice(deviceId);
}
void GroupSessionControllerImpl::setPullDomain(const std::string& domain) { subscriptions_.setPullDomain(domain); }

void GroupSessionControllerImpl::setSubscriptionOptions(bool audio, bool video) {
  subscriptions_.setSubscriptionOptions(audio, video);
}
void GroupSessionControllerImpl::setDefaultAudioEnabled(bool enabled) {
  subscriptions_.setDefaultAudioEnabled(enabled);
}
void GroupSessionControllerImpl::setDefaultVideoEnabled(bool enabled) {
  subscriptions_.setDefaultVideoEnabled(enabled);
}
void GroupSessionControllerImpl::setParticipantMediaEnabled(const std::string& userId, bool audio,
                                                            bool video) {
  subscriptions_.setParticipantMediaEnabled(userId, audio, video);
}
bool GroupSessionControllerImpl::setRemoteVideoStreamType(const std::string& userId, bool low) {
  return subscriptions_.setRemoteVideoStreamType(userId, low);
}
void GroupSessionControllerImpl::setRemoteDefaultVideoStreamType(bool low) {
  subscriptions_.setRemoteDefaultVideoStreamType(low);
}
std::vector<std::pair<std::string, int32_t>> GroupSessionControllerImpl::participantSnapshot() const {
  return subscriptions_.participantSnapshot();
}
void GroupSessionControllerImpl::setSubscribeEdge(const std::string& address) {
  subscriptions_.setSubscribeEdge(address);
}
void GroupSessionControllerImpl::setUplinkStateCallback(UplinkStateCallback callback) {
  publisher_.setUplinkStateCallback(std::move(callback));
}
void GroupSessionControllerImpl::setSubscribeStateCallback(SubscribeStateCallback callback) {
  subscriptions_.setSubscribeStateCallback(std::move(callback));
}
void GroupSessionControllerImpl::setCameraErrorCallback(CameraErrorCallback callback) {
  publisher_.setCameraErrorCallback(std::move(callback));
}
void GroupSessionControllerImpl::setAutoSubscribeHook(AutoSubscribeHook hook) {
  subscriptions_.setAutoSubscribeHook(std::move(hook));
}
void GroupSessionControllerImpl::setSlotBindResultHook(SlotBindResultHook hook) {
  subscriptions_.setSlotBindResultHook(std::move(hook));
}
void GroupSessionControllerImpl::setRemoteFrameHook(RemoteFrameHook hook) {
  subscriptions_.setRemoteFrameHook(std::move(hook));
}
void GroupSessionControllerImpl::setXorKey(const std::string& hexKey) {
  publisher_.setXorKey(hexKey);
  subscriptions_.setXorKey(hexKey);
}
std::vector<StreamStats> GroupSessionControllerImpl::remoteStats() {
  return subscriptions_.remoteStats();
}

bool GroupSessionControllerImpl::uplinkStats(StreamStats& out) {
  internal::WhipPushStats stats;
  if (!publisher_.uplinkStats(stats)) return false;
  out.width = stats.width;
  out.height = stats.height;
  out.fps = stats.fps;
  out.videoBitrateKbps = stats.videoBitrateKbps;
  out.audioBitrateKbps = stats.audioBitrateKbps;
  out.rttMs = stats.rttMs;
  out.packetLossRate = stats.packetLossRate / 100.0;
  out.packetsLost = stats.packetsLost;
  out.targetBitrateKbps = stats.targetBitrateKbps;
  out.videoBytesSent = static_cast<uint64_t>(stats.videoBytesSent);
  out.audioBytesSent = static_cast<uint64_t>(stats.audioBytesSent);
  out.videoCodec = stats.videoCodec;
  out.audioCodec = stats.audioCodec;
  out.codecImplementation = stats.videoEncoder;
  out.mediaRemoteIP = stats.mediaRemoteIP;
  out.mediaRemotePort = stats.mediaRemotePort;
  out.mediaTransport = stats.mediaTransport;
  return true;
}

std::shared_ptr<GroupSessionController> CreateGroupSessionController(GroupControllerDeps deps) {
  return std::make_shared<GroupSessionControllerImpl>(std::move(deps));
}

}  // namespace orvan::group
