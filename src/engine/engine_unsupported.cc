// Operations whose machinery (peers, media, statistics, the peer
// server) this build does not have: they answer "not supported", getters the
// neutral value, each with one log line.
#include "engine/interactive_engine_impl.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

ErrorCode NotSupported(const char* operation) {
  RTC_LOG(LS_WARNING) << operation << ": not supported in this build";
  return ERR_NOT_SUPPORTED;
}

}  // namespace

ErrorCode InteractiveEngineImpl::setupLocalVideo(std::shared_ptr<IVideoRenderer>) {
  return NotSupported("setupLocalVideo");
}

ErrorCode InteractiveEngineImpl::setCameraEnabled(bool) { return NotSupported("setCameraEnabled"); }

bool InteractiveEngineImpl::isCameraEnabled() const { return media_->cameraEnabled(); }

ErrorCode InteractiveEngineImpl::switchCamera() { return NotSupported("switchCamera"); }

ErrorCode InteractiveEngineImpl::setupRemoteVideo(const std::string&,
                                                  std::shared_ptr<IVideoRenderer>,
                                                  const std::string&) {
  return NotSupported("setupRemoteVideo");
}

ErrorCode InteractiveEngineImpl::clearRemoteVideo(const std::string&, const std::string&) {
  return NotSupported("clearRemoteVideo");
}

ErrorCode InteractiveEngineImpl::connectPeerServer(const std::string&, const std::string&,
                                                   const std::string&) {
  return NotSupported("connectPeerServer");
}

ErrorCode InteractiveEngineImpl::disconnectPeerServer() {
  return NotSupported("disconnectPeerServer");
}

ErrorCode InteractiveEngineImpl::callPeer(int32_t, const ChannelMediaOptions&) {
  return NotSupported("callPeer");
}

ErrorCode InteractiveEngineImpl::hangupPeer() { return NotSupported("hangupPeer"); }

int32_t InteractiveEngineImpl::applyPlaybackDevice(const std::string&) {
  return NotSupported("applyPlaybackDevice");
}

int32_t InteractiveEngineImpl::applyRecordingDevice(const std::string&) {
  return NotSupported("applyRecordingDevice");
}

}  // namespace orvan
