// The peer-server operations: checked here, run by the peer-server mode
// component (peerserver/) on "engine_ctrl".
#include "engine/interactive_engine_impl.h"
#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"

namespace orvan {

ErrorCode InteractiveEngineImpl::configurePeerServer(const std::string& deviceId) {
  return peerServer_->configure(deviceId);
}

ErrorCode InteractiveEngineImpl::connectPeerServer(const std::string& serverUrl,
                                                   const std::string& deviceName,
                                                   const std::string& apiKey) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  // https:// trusts the same extra authorities as the SDK's other HTTP requests.
  const std::string caFile =
      internalConfig().getString(streaming::kHttpConfigSection, streaming::kHttpCaFileKey).value_or("");
  peerServer_->connect(serverUrl, deviceName, apiKey, caFile);
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::disconnectPeerServer() {
  peerServer_->disconnect();
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::callPeer(int32_t peerId, const ChannelMediaOptions& options) {
  peerServer_->call(peerId, options);
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::answerPeerCall(int32_t peerId, bool accept) {
  peerServer_->answer(peerId, accept);
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::hangupPeer() {
  peerServer_->hangup();
  return ERR_OK;
}

}  // namespace orvan
