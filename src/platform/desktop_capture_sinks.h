// Where a desktop capturer's frames, errors and cursor updates go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/desktop_capturer.h"

namespace orvan::internal {

// Shared between a capturer and its capture thread. Callbacks are copied out
// under the lock and called after it, so a callback may take its time
// without blocking the owner's setters.
class DesktopCaptureSinks {
 public:
  void setFrameCallback(IDesktopCapturer::FrameCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = std::move(callback);
  }
  void setErrorCallback(IDesktopCapturer::ErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(callback);
  }
  void setCursorCallback(IDesktopCapturer::CursorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_ = std::move(callback);
  }
  // What stopping a capture drops; the cursor callback stays.
  void clearFrameAndError() {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = nullptr;
    error_ = nullptr;
  }

  void deliverFrame(const std::shared_ptr<IVideoFrame>& frame) {
    IDesktopCapturer::FrameCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = frame_;
    }
    if (callback) callback(frame);
  }
  void deliverError(VideoSourceError error, const std::string& message) {
    IDesktopCapturer::ErrorCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = error_;
    }
    if (callback) callback(error, message);
  }
  void deliverCursor(const CursorUpdate& update) {
    IDesktopCapturer::CursorCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = cursor_;
    }
    if (callback) callback(update);
  }

 private:
  std::mutex mutex_;
  IDesktopCapturer::FrameCallback frame_;
  IDesktopCapturer::ErrorCallback error_;
  IDesktopCapturer::CursorCallback cursor_;
};

}  // namespace orvan::internal
