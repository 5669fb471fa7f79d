#include "streaming/audio_render/audio_render_player.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "AudioRenderPlayer";

}  // namespace

AudioRenderPlayer::AudioRenderPlayer(std::unique_ptr<IAudioRenderDevice> device)
    : device_(std::move(device)) {}

AudioRenderPlayer::~AudioRenderPlayer() {
  release();
  device_.reset();
}

int AudioRenderPlayer::initialize() {
  if (initialized_) {
    RTC_LOG(LS_INFO) << kTag << ": already initialized";
    return 0;
  }
  if (!device_) {
    RTC_LOG(LS_ERROR) << kTag << ": no device backend";
    return -1;
  }
  const std::string id = playbackDevice();
  if (!id.empty()) device_->setRenderDevice(id);
  const int rc = device_->openDevice(&queue_);
  if (rc != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": openDevice failed: " << rc;
    device_->closeDevice();
    return rc;
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": initialized";
  return 0;
}

int AudioRenderPlayer::startPlayback() {
  if (!initialized_) {
    RTC_LOG(LS_WARNING) << kTag << ": not initialized";
    return -1;
  }
  if (playing_) return 0;
  queue_.start();
  playing_ = true;
  const int rc = device_ ? device_->startDevice() : -1;
  if (rc == 0) {
    RTC_LOG(LS_INFO) << kTag << ": playback started";
    paused_ = false;
    return 0;
  }
  RTC_LOG(LS_ERROR) << kTag << ": startDevice failed: " << rc;
  playing_ = false;
  queue_.stop();
  return rc;
}

void AudioRenderPlayer::pausePlayback() {
  if (!playing_) return;
  paused_ = true;
  playing_ = false;
  if (device_) device_->pauseDevice();
  queue_.stop();
  RTC_LOG(LS_INFO) << kTag << ": playback paused";
}

void AudioRenderPlayer::stopPlayback() {
  if (!initialized_) return;
  playing_ = false;
  paused_ = false;
  queue_.stop();
  if (device_) device_->stopDevice();
  queue_.clear();
  RTC_LOG(LS_INFO) << kTag << ": playback stopped";
}

void AudioRenderPlayer::release() {
  if (!initialized_) return;
  stopPlayback();
  if (device_) device_->closeDevice();
  queue_.clear();
  initialized_ = false;
  RTC_LOG(LS_INFO) << kTag << ": released";
}

void AudioRenderPlayer::queueAudio(const int16_t* samples, int frames, int channels,
                                   int sampleRate, int64_t ptsNs, double rate,
                                   uint64_t flushesSeen) {
  if (!initialized_ || !(playing_ || paused_)) return;
  queue_.queueRaw(samples, frames, channels, sampleRate, ptsNs, rate, flushesSeen);
}

void AudioRenderPlayer::setAudioClockCallback(std::function<void(double)> callback) {
  queue_.setClockCallback(std::move(callback));
}

void AudioRenderPlayer::setPlaybackRate(double rate) { queue_.setRate(rate); }

void AudioRenderPlayer::setVolume(float volume) {
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  queue_.setGain(volume_);
}

float AudioRenderPlayer::volume() const { return volume_; }

int AudioRenderPlayer::setPlaybackDevice(const std::string& deviceUid) {
  {
    std::lock_guard<std::mutex> lock(deviceIdMutex_);
    deviceId_ = deviceUid;
  }
  if (!device_) return 0;
  const int rc = device_->setRenderDevice(deviceUid);
  if (rc != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": setRenderDevice(\"" << deviceUid << "\") returned " << rc;
    return rc;
  }
  RTC_LOG(LS_INFO) << kTag << ": playback device = "
                   << (deviceUid.empty() ? "<system default>" : deviceUid);
  return 0;
}

std::string AudioRenderPlayer::playbackDevice() const {
  std::lock_guard<std::mutex> lock(deviceIdMutex_);
  return deviceId_;
}

void AudioRenderPlayer::clearQueue() { queue_.clear(); }

void AudioRenderPlayer::flushForSeek() { queue_.flushForSeek(); }

}  // namespace orvan::internal
