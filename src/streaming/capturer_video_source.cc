#include "streaming/capturer_video_source.h"

#include <utility>

#include "rtc_base/logging.h"

namespace orvan::internal {

CapturerVideoSource::CapturerVideoSource(const char* tag) : tag_(tag) {}

bool CapturerVideoSource::isInitialized() const { return getState() != VIDEO_SOURCE_IDLE; }

bool CapturerVideoSource::isRunning() const { return getState() == VIDEO_SOURCE_RUNNING; }

VideoSourceState CapturerVideoSource::getState() const { return static_cast<VideoSourceState>(state_.load()); }

VideoSourceConfig CapturerVideoSource::getConfig() const { return config_; }

int32_t CapturerVideoSource::stop() {
  const VideoSourceState state = getState();
  if (state != VIDEO_SOURCE_RUNNING && state != VIDEO_SOURCE_PAUSED) return 0;
  stopCapturer();
  setState(VIDEO_SOURCE_INITIALIZED);
  RTC_LOG(LS_INFO) << tag_ << " stopped";
  return 0;
}

int32_t CapturerVideoSource::pause() {
  if (getState() != VIDEO_SOURCE_RUNNING) return -1;
  stopCapturer();
  setState(VIDEO_SOURCE_PAUSED);
  RTC_LOG(LS_INFO) << tag_ << " paused";
  return 0;
}

void CapturerVideoSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void CapturerVideoSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void CapturerVideoSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void CapturerVideoSource::setState(VideoSourceState state) {
  if (state_.exchange(state) == state) return;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (stateCallback_) stateCallback_(state);
}

void CapturerVideoSource::reportError(VideoSourceError error, const std::string& message) {
  setState(VIDEO_SOURCE_FAILED);
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (errorCallback_) errorCallback_(error, message);
}

}  // namespace orvan::internal
