// A camera for tests: a thread that delivers I420 frames of a moving
// gradient at a fixed size and rate once capture starts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/video_frame.h"
#include "platform/video_capturer.h"
#include "support/time_code.h"

namespace orvan::test {

struct SyntheticCameraSize {
  int32_t width = 320;
  int32_t height = 180;
  int32_t fps = 15;
  // Adds fresh noise to every frame: content no encoder can shrink, so the
  // sent rate follows the bitrate cap.
  bool noisy = false;
  // Largest noise value added to a sample (a power of two, 2 to 64): less
  // noise lets an encoder keep frames small at a few Mbit/s.
  int32_t noiseAmplitude = 64;
  // Draws the frame number as a time code (support/time_code.h) over the
  // noise, when the picture is large enough: capture and display read it.
  bool timeCode = false;
  // Sees every frame as the camera hands it on (the time-code reader).
  std::function<void(const IVideoFrame&)> observer;
  // The picture's constant chroma: tests tell cameras apart by it.
  uint8_t u = 96;
  uint8_t v = 160;
};

// Thread contract: the operations are called from the engine's threads; the
// frame callback runs on the camera's own thread.
class SyntheticCamera : public IVideoCapturer {
 public:
  explicit SyntheticCamera(SyntheticCameraSize size) : size_(size) {}
  ~SyntheticCamera() override { stopCapture(); }

  int32_t initialize(const CaptureConfig& config) override {
    config_ = config;
    return 0;
  }
  void release() override { stopCapture(); }
  bool isInitialized() const override { return true; }
  int32_t startCapture() override {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (running_.exchange(true)) return 0;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  int32_t stopCapture() override {
    std::lock_guard<std::mutex> lock(threadMutex_);
    {
      // As a camera's stop does: at once, not after the next frame.
      std::lock_guard<std::mutex> pace(paceMutex_);
      running_.store(false);
    }
    paceWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  bool isCapturing() const override { return running_.load(); }
  int32_t switchCamera() override { return -1; }
  int32_t getCurrentFacing() const override { return 0; }
  int32_t updateConfig(const CaptureConfig& config) override {
    config_ = config;
    return 0;
  }
  CaptureConfig getConfig() const override { return config_; }
  void setFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(callback);
  }
  void setErrorCallback(ErrorCallback) override {}
  int32_t lastError() const override { return 0; }
  std::vector<CameraInfo> getAvailableCameras() const override { return {}; }

 private:
  void run() {
    const int32_t w = size_.width;
    const int32_t h = size_.height;
    const int32_t cw = (w + 1) / 2;
    const int32_t ch = (h + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    std::vector<uint8_t> u(static_cast<size_t>(cw) * ch, size_.u);
    std::vector<uint8_t> v(static_cast<size_t>(cw) * ch, size_.v);
    const auto period = std::chrono::microseconds(1'000'000 / std::max(size_.fps, 1));
    auto next = std::chrono::steady_clock::now();
    uint32_t noise = 1;
    int noiseShift = 32;
    for (int32_t a = std::clamp(size_.noiseAmplitude, 2, 64); a > 1; a /= 2) --noiseShift;
    for (int64_t n = 0; running_.load(); ++n) {
      for (int32_t row = 0; row < h; ++row) {
        for (int32_t col = 0; col < w; ++col) {
          y[static_cast<size_t>(row) * w + col] = static_cast<uint8_t>((col * 255 / w + n * 4) & 0xff);
        }
      }
      if (size_.noisy) {
        for (uint8_t& sample : y) {
          noise = noise * 1664525u + 1013904223u;
          sample = static_cast<uint8_t>(sample + (noise >> noiseShift));
        }
      }
      if (size_.timeCode) drawTimeCode(y, w, h, static_cast<int>(n & 0xffff));
      const auto timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      auto frame = VideoFrameFactory::createI420Frame(w, h, y.data(), w, u.data(), cw, v.data(), cw,
                                                      timestampNs, 0);
      {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (callback_ && frame) callback_(frame);
        if (size_.observer && frame) size_.observer(*frame);
      }
      next += period;
      std::unique_lock<std::mutex> pace(paceMutex_);
      paceWake_.wait_until(pace, next, [this] { return !running_.load(); });
    }
  }

  static void drawTimeCode(std::vector<uint8_t>& y, int32_t w, int32_t h, int code) {
    if (TimeCode::kLeft + TimeCode::kWidth > w || TimeCode::kTop + TimeCode::kHeight > h) return;
    for (int bit = 0; bit < TimeCode::kBits; ++bit) {
      const bool one = ((code >> (TimeCode::kBits - 1 - bit)) & 1) != 0;
      for (int row = 0; row < 2; ++row) {
        const uint8_t luma = (one != (row == 1)) ? 255 : 0;
        for (int dy = 0; dy < TimeCode::kBlock; ++dy) {
          uint8_t* line = &y[static_cast<size_t>(TimeCode::blockY(row) + dy) * w + TimeCode::blockX(bit)];
          std::fill(line, line + TimeCode::kBlock, luma);
        }
      }
    }
  }

  const SyntheticCameraSize size_;
  CaptureConfig config_;
  std::mutex threadMutex_;
  std::atomic<bool> running_{false};
  std::mutex paceMutex_;
  std::condition_variable paceWake_;
  std::thread thread_;
  std::mutex callbackMutex_;
  FrameCallback callback_;
};

}  // namespace orvan::test
