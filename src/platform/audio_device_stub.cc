#include "platform/audio_device_stub.h"

#include <utility>

namespace orvan {
namespace {

constexpr int32_t kInputDeviceKind = 4;
constexpr int32_t kOutputDeviceKind = 0;

}  // namespace

int32_t AudioDeviceStub::initialize(const AudioConfig& config) {
  std::lock_guard<std::mutex> lock(lock_);
  config_ = config;
  initialized_ = true;
  return 0;
}

void AudioDeviceStub::release() {
  stopCapture();
  stopPlayback();
  std::lock_guard<std::mutex> lock(lock_);
  initialized_ = false;
}

bool AudioDeviceStub::isInitialized() const {
  std::lock_guard<std::mutex> lock(lock_);
  return initialized_;
}

int32_t AudioDeviceStub::startCapture() {
  std::lock_guard<std::mutex> lock(lock_);
  capturing_ = true;
  return 0;
}

int32_t AudioDeviceStub::stopCapture() {
  std::lock_guard<std::mutex> lock(lock_);
  capturing_ = false;
  return 0;
}

bool AudioDeviceStub::isCapturing() const {
  std::lock_guard<std::mutex> lock(lock_);
  return capturing_;
}

void AudioDeviceStub::setCaptureCallback(CaptureCallback callback) {
  std::lock_guard<std::mutex> lock(lock_);
  captureCallback_ = std::move(callback);
}

int32_t AudioDeviceStub::startPlayback() {
  std::lock_guard<std::mutex> lock(lock_);
  playing_ = true;
  return 0;
}

int32_t AudioDeviceStub::stopPlayback() {
  std::lock_guard<std::mutex> lock(lock_);
  playing_ = false;
  return 0;
}

bool AudioDeviceStub::isPlaying() const {
  std::lock_guard<std::mutex> lock(lock_);
  return playing_;
}

void AudioDeviceStub::setPlaybackCallback(PlaybackCallback callback) {
  std::lock_guard<std::mutex> lock(lock_);
  playbackCallback_ = std::move(callback);
}

int32_t AudioDeviceStub::setCaptureVolume(float volume) {
  std::lock_guard<std::mutex> lock(lock_);
  captureVolume_ = volume;
  return 0;
}

float AudioDeviceStub::getCaptureVolume() const {
  std::lock_guard<std::mutex> lock(lock_);
  return captureVolume_;
}

int32_t AudioDeviceStub::setPlaybackVolume(float volume) {
  std::lock_guard<std::mutex> lock(lock_);
  playbackVolume_ = volume;
  return 0;
}

float AudioDeviceStub::getPlaybackVolume() const {
  std::lock_guard<std::mutex> lock(lock_);
  return playbackVolume_;
}

int32_t AudioDeviceStub::setAudioRouteToSpeaker(bool toSpeaker) {
  std::lock_guard<std::mutex> lock(lock_);
  routeToSpeaker_ = toSpeaker;
  return 0;
}

bool AudioDeviceStub::isAudioRouteToSpeaker() const {
  std::lock_guard<std::mutex> lock(lock_);
  return routeToSpeaker_;
}

int32_t AudioDeviceStub::setMicrophoneMute(bool mute) {
  std::lock_guard<std::mutex> lock(lock_);
  microphoneMuted_ = mute;
  return 0;
}

bool AudioDeviceStub::isMicrophoneMuted() const {
  std::lock_guard<std::mutex> lock(lock_);
  return microphoneMuted_;
}

std::vector<AudioDeviceInfo> AudioDeviceStub::getAvailableDevices(bool input) const {
  AudioDeviceInfo device;
  if (input) {
    device.deviceId = "mic0";
    device.name = "Built-in Microphone";
    device.kind = kInputDeviceKind;
  } else {
    device.deviceId = "speaker0";
    device.name = "Speaker";
    device.kind = kOutputDeviceKind;
  }
  device.isDefault = true;
  device.isInput = input;
  return {device};
}

AudioConfig AudioDeviceStub::config() const {
  std::lock_guard<std::mutex> lock(lock_);
  return config_;
}

}  // namespace orvan
