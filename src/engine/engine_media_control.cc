// The facade's local-audio, remote-media, video-view and token operations:
// argument checks stay here, the work belongs to the local audio, remote
// media and video views components.
#include "engine/interactive_engine_impl.h"
#include "internal/webrtc_compat.h"
#include "signaling/signaling_client.h"

namespace orvan {

// ---- local audio ----

int32_t InteractiveEngineImpl::applyPlaybackDevice(const std::string& deviceId) {
  return localAudio_->applyPlaybackDevice(deviceId);
}

int32_t InteractiveEngineImpl::applyRecordingDevice(const std::string& deviceId) {
  return localAudio_->applyRecordingDevice(deviceId);
}

ErrorCode InteractiveEngineImpl::setMicrophoneEnabled(bool enabled) {
  localAudio_->setMicrophoneEnabled(enabled);
  return ERR_OK;
}

bool InteractiveEngineImpl::isMicrophoneEnabled() const { return localAudio_->microphoneEnabled(); }

ErrorCode InteractiveEngineImpl::setAudioSourceType(AudioSourceType type) {
  // Only these have a capture source; the others would build a call that
  // sends nothing.
  if (type != AUDIO_SOURCE_MICROPHONE && type != AUDIO_SOURCE_LOOPBACK &&
      type != AUDIO_SOURCE_MIXED) {
    RTC_LOG(LS_ERROR) << "setAudioSourceType refused: " << audioSourceTypeToString(type) << " ("
                      << static_cast<int32_t>(type) << ") has no audio source";
    return ERR_INVALID_ARGUMENT;
  }
  if (audioSourceType_.exchange(type) == type) return ERR_OK;
  RTC_LOG(LS_INFO) << "Audio source type -> " << audioSourceTypeToString(type);
  postControl([this, type] { applyAudioSourceToStack(type); });
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::setXorKey(const std::string& key) {
  return localAudio_->setXorKey(key);
}

std::string InteractiveEngineImpl::getXorKey() const { return localAudio_->xorKey(); }

std::vector<AudioDeviceInfo> InteractiveEngineImpl::getAudioDevices(bool input) {
  return localAudio_->audioDevices(input);
}

void InteractiveEngineImpl::setAudioRouteToSpeaker(bool toSpeaker) {
  localAudio_->setAudioRouteToSpeaker(toSpeaker);
}

ErrorCode InteractiveEngineImpl::enableAudioVolumeIndication(int32_t intervalMs) {
  volumeIndicationIntervalMs_.store(localAudio_->volumeIndicationInterval(intervalMs));
  return ERR_OK;
}

// ---- video views and the camera ----

ErrorCode InteractiveEngineImpl::setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) {
  return views_->setupLocalVideo(std::move(renderer));
}

ErrorCode InteractiveEngineImpl::setCameraEnabled(bool enabled) { return views_->setCameraEnabled(enabled); }

bool InteractiveEngineImpl::isCameraEnabled() const { return media_->cameraEnabled(); }

ErrorCode InteractiveEngineImpl::switchCamera() { return views_->switchCamera(); }

ErrorCode InteractiveEngineImpl::setupRemoteVideo(const std::string& userId,
                                                  std::shared_ptr<IVideoRenderer> renderer,
                                                  const std::string& connectionId) {
  return views_->setupRemoteVideo(userId, std::move(renderer), connectionId);
}

ErrorCode InteractiveEngineImpl::clearRemoteVideo(const std::string& userId,
                                                  const std::string& connectionId) {
  return views_->clearRemoteVideo(userId, connectionId);
}

// ---- remote media ----

ErrorCode InteractiveEngineImpl::muteRemoteVideoStream(const std::string& userId, bool mute,
                                                       const std::string& connectionId) {
  return remoteMedia_->muteRemoteVideoStream(userId, mute, connectionId);
}

ErrorCode InteractiveEngineImpl::muteRemoteAudioStream(const std::string& userId, bool mute,
                                                       const std::string& connectionId) {
  return remoteMedia_->muteRemoteAudioStream(userId, mute, connectionId);
}

ErrorCode InteractiveEngineImpl::enableDualStreamMode(bool enabled, int32_t lowWidth,
                                                      int32_t lowHeight, int32_t lowFps,
                                                      int32_t lowBitrateKbps) {
  return remoteMedia_->enableDualStreamMode(enabled, lowWidth, lowHeight, lowFps, lowBitrateKbps);
}

ErrorCode InteractiveEngineImpl::setRemoteVideoStreamType(const std::string& userId,
                                                          VideoStreamType type,
                                                          const std::string& connectionId) {
  return remoteMedia_->setRemoteVideoStreamType(userId, type, connectionId);
}

ErrorCode InteractiveEngineImpl::setRemoteDefaultVideoStreamType(VideoStreamType type,
                                                                 const std::string& connectionId) {
  return remoteMedia_->setRemoteDefaultVideoStreamType(type, connectionId);
}

std::vector<IInteractiveEngine::ParticipantState> InteractiveEngineImpl::getParticipants(
    const std::string& connectionId) const {
  return remoteMedia_->participants(connectionId);
}

QoeMediaIntent InteractiveEngineImpl::getQoeMediaIntent(const std::string& connectionId) const {
  return remoteMedia_->qoeMediaIntent(connectionId);
}

// ---- token and room ----

ErrorCode InteractiveEngineImpl::renewToken(const std::string& token, int64_t /*expiry*/,
                                            const std::string& connectionId) {
  const SessionPtr session = sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << "renewToken: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  postControl([session, token] {
    RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Renew token";
    session->setJoinIdentity(session->channelId(), session->userId(), token);
    if (SignalingClient* signaling = session->signaling()) signaling->sendAuth(token);
  });
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::kickUser(const std::string& userId, const std::string& connectionId) {
  const SessionPtr session = sessions().sessionFor(connectionId);
  if (!session || !session->inChannel()) return ERR_NOT_IN_CHANNEL;
  if (userId.empty() || userId == session->userId()) return ERR_INVALID_ARGUMENT;
  postControl([session, userId] {
    const std::string id = session->connectionId();
    RTC_LOG(LS_INFO) << "[" << id << "] Asking the server to remove " << userId;
    SignalingClient* signaling = session->signaling();
    if (!signaling) return;
    signaling->sendKick(userId, [id, userId](int code, const std::string& message) {
      if (code == 0) {
        RTC_LOG(LS_INFO) << "[" << id << "] The server removed " << userId;
      } else {
        RTC_LOG(LS_WARNING) << "[" << id << "] The server did not remove " << userId << ": " << code << " "
                            << message;
      }
    });
  });
  return ERR_OK;
}

}  // namespace orvan
