// The microphone switch and the rule that decides, per session, whether local
// audio goes out: the call's audio track (the one-to-one session) and the
// GROUP publisher follow it, and CONTROL announces the same decision.
#include "engine/media/local_audio_impl.h"

#include <utility>

#include "engine/core/control_thread.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/media/audio_device_selection.h"
#include "engine/dispatch/remote_control.h"
#include "engine/group_session_controller.h"
#include "engine/media/media_router.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "platform/audio_device.h"
#include "rtc/rtc_runtime.h"
#include "streaming/audio_devices/audio_device_switching.h"
#include "streaming/frame_crypto.h"

namespace orvan {
namespace {

// Volume sampling faster than this costs more than it tells.
constexpr int32_t kMinVolumeIntervalMs = 100;
constexpr int32_t kMicrophoneSampleRate = 48000;
constexpr int32_t kMicrophoneChannels = 1;
constexpr int32_t kMicrophoneBitsPerSample = 16;

std::string DeviceLabel(const std::string& id) { return id.empty() ? "<system default>" : id; }

}  // namespace

LocalAudioImpl::LocalAudioImpl(IEngineContext& context) : context_(context) {}

void LocalAudioImpl::setMicrophoneEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "Set microphone enabled: " << enabled;
  microphoneEnabled_.store(enabled);
  if (IAudioDevice* device = context_.platformAudioDevice()) {
    if (enabled && !device->isCapturing()) {
      if (!device->isInitialized()) {
        AudioConfig config;
        config.sampleRate = kMicrophoneSampleRate;
        config.channels = kMicrophoneChannels;
        config.bitsPerSample = kMicrophoneBitsPerSample;
        device->initialize(config);
      }
      device->startCapture();
    } else if (!enabled) {
      device->stopCapture();
    }
  }
  context_.postControl([this] {
    for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
      applyEffectiveLocalAudio(session);
    }
  });
}

bool LocalAudioImpl::localAudioAvailable() const {
  const bool microphone = microphoneEnabled_.load();
  switch (context_.audioSourceType()) {
    case AUDIO_SOURCE_LOOPBACK:
      return context_.media().screenSharing();
    case AUDIO_SOURCE_MIXED:
      return microphone || context_.media().screenSharing();
    default:
      return microphone;
  }
}

bool LocalAudioImpl::audioOut(const SessionPtr& session) const {
  return session && localAudioAvailable() && session->publishAudio() && session->audioAllowed();
}

void LocalAudioImpl::applyEffectiveLocalAudio(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session) return;
  const bool available = localAudioAvailable();
  const bool out = audioOut(session);
  const AudioSourceType source = context_.audioSourceType();
  const bool microphone = microphoneEnabled_.load();
  if (const auto group = session->group()) {
    group->setPublishAudioEnabled(out);
    group->setMicrophoneEnabled(available);
    group->setMicrophoneMuted(source == AUDIO_SOURCE_MIXED && !microphone);
  }
  const internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (webrtc && webrtc->audioTrack && session == context_.media().oneToOneSession()) {
    webrtc->audioTrack->set_enabled(out);
    // A disabled track still sends Opus frames of silence (about 14 kbit/s
    // here): the peers' senders drop the track so that nothing goes out.
    context_.peers().setPeersLocalAudioSendEnabled(out);
  }
  if (webrtc) {
    if (auto controls = webrtc->stack.sdkAudioControls()) {
      controls->setDesktopAudioEnabled(context_.media().screenSharing());
      controls->setMicrophoneEnabled(available);
      // In MIXED the source keeps running for system audio.
      controls->setMicrophoneMuted(source == AUDIO_SOURCE_MIXED && !microphone);
    }
  }
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] local audio: mic=" << microphone
                   << " source=" << audioSourceTypeToString(source)
                   << " publish=" << session->publishAudio() << " -> out=" << out;
  context_.remoteControl().sendAudioState(session);
}

int32_t LocalAudioImpl::volumeIndicationInterval(int32_t requestedMs) const {
  if (requestedMs < 1) {
    RTC_LOG(LS_INFO) << "[Volume] speaker volume indication off";
    return 0;
  }
  const int32_t interval = requestedMs > kMinVolumeIntervalMs ? requestedMs : kMinVolumeIntervalMs;
  RTC_LOG(LS_INFO) << "[Volume] speaker volume indication on, interval=" << interval << "ms"
                   << (requestedMs < kMinVolumeIntervalMs
                           ? " (clamped from " + std::to_string(requestedMs) + ")"
                           : std::string());
  return interval;
}

void LocalAudioImpl::setAudioRouteToSpeaker(bool toSpeaker) {
  RTC_LOG(LS_INFO) << "Set audio route to speaker: " << toSpeaker;
  if (IAudioDevice* device = context_.platformAudioDevice()) device->setAudioRouteToSpeaker(toSpeaker);
}

std::vector<AudioDeviceInfo> LocalAudioImpl::audioDevices(bool input) const { return internal::ListedAudioDevices(input); }

ErrorCode LocalAudioImpl::setXorKey(const std::string& key) {
  std::string reason;
  if (!internal::ValidateXorKey(key, &reason)) {
    RTC_LOG(LS_WARNING) << "setXorKey rejected: " << reason;
    return ERR_INVALID_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> lock(keyLock_);
    xorKey_ = key;
  }
  RTC_LOG(LS_INFO) << "xorKey " << (key.empty() ? "cleared" : "set")
                   << " (applies to peers created from now on)";
  return ERR_OK;
}

std::string LocalAudioImpl::xorKey() const {
  std::lock_guard<std::mutex> lock(keyLock_);
  return xorKey_;
}

int32_t LocalAudioImpl::applyRecordingDevice(const std::string& deviceId) {
  RTC_LOG(LS_INFO) << "applyRecordingDevice: " << DeviceLabel(deviceId);
  internal::ApplyMicrophoneDeviceToAllRuntimes(deviceId);
  internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc) return 0;
  std::lock_guard<std::mutex> lock(recordingDeviceLock_);
  if (recordingDevice_ == deviceId) return 0;
  if (webrtc->stack.sdkAudioControls()) {
    webrtc->stack.setMicrophoneDeviceId(deviceId);
    recordingDevice_ = deviceId;
    return 0;
  }
  webrtc::AudioDeviceModule* module = webrtc->stack.audioDevice();
  if (!module) return 0;
  const bool useDefault = deviceId.empty();
  const int32_t index =
      useDefault ? 0
                 : internal::RecordingDeviceIndexForId(*internal::ProcessAudioHal(), module, deviceId);
  if (index < 0) {
    RTC_LOG(LS_WARNING) << "applyRecordingDevice: ADM 不认识 \"" << deviceId << "\"";
    return -1;
  }
  const int32_t rc = webrtc->stack.workerThread()->BlockingCall(
      [&] { return internal::SwitchRecordingDevice(module, index, useDefault); });
  if (rc != 0) {
    RTC_LOG(LS_WARNING) << "applyRecordingDevice: ADM switch failed, rc=" << rc;
    return -1;
  }
  recordingDevice_ = deviceId;
  RTC_LOG(LS_INFO) << "Recording device switched to index " << index
                   << (useDefault ? " (system default)" : "");
  return 0;
}

int32_t LocalAudioImpl::applyPlaybackDevice(const std::string& deviceId) {
  RTC_LOG(LS_INFO) << "applyPlaybackDevice: " << DeviceLabel(deviceId);
  // Every GROUP call plays through its receive connections: each is asked,
  // even after one refused.
  int32_t result = ERR_OK;
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    const std::shared_ptr<GroupSessionController> group = session->group();
    if (group && group->setPlaybackDevice(deviceId) != 0) result = ERR_INTERNAL_ERROR;
  }
  internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc || !webrtc->stack.audioDevice()) return result;
  if (auto controls = webrtc->stack.sdkAudioControls(); controls && !controls->hasPlayout()) {
    RTC_LOG(LS_INFO) << "setPlaybackDevice ignored: this audio source has no playout";
    return result;
  }
  std::lock_guard<std::mutex> lock(playoutDeviceLock_);
  if (playoutDevice_ == deviceId) return result;
  webrtc::AudioDeviceModule* module = webrtc->stack.audioDevice();
  const bool useDefault = deviceId.empty();
  const int32_t index =
      useDefault ? 0
                 : internal::PlayoutDeviceIndexForId(*internal::ProcessAudioHal(), module, deviceId);
  if (index < 0) {
    RTC_LOG(LS_WARNING) << "setPlaybackDevice: unknown device id \"" << deviceId << "\"";
    return ERR_INVALID_ARGUMENT;
  }
  const int32_t rc = webrtc->stack.workerThread()->BlockingCall(
      [&] { return internal::SwitchPlayoutDevice(module, index, useDefault); });
  if (rc != 0) {
    RTC_LOG(LS_WARNING) << "setPlaybackDevice: ADM switch failed, rc=" << rc;
    return ERR_INTERNAL_ERROR;
  }
  playoutDevice_ = deviceId;
  RTC_LOG(LS_INFO) << "Playout device switched to index " << index
                   << (useDefault ? " (system default)" : "");
  return result;
}

}  // namespace orvan
