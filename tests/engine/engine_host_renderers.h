// Renderers of the test engine host: they count frames and check what the
// pictures show, and draw nothing.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "orvan/orvan_c.h"
#include "engine/group_session_controller.h"
#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/stats/call_monitor.h"
#include "engine/synthetic_camera.h"
#include "engine_host_messaging.h"
#include "engine_host_view.h"
#include "engine_host_views.h"
#include "c_api/field_trials.h"
#include "internal/internal_config.h"
#include "internal/webrtc_mods.h"
#include "system_wrappers/include/field_trial.h"
#include "internal/webrtc_compat.h"
#include "platform/pattern_desktop_capturer.h"
#include "platform/platform_factories.h"
#include "streaming/audio_device_module/sdk_audio_device_module.h"
#include "support/impaired_link.h"
#include "support/packet_dropper.h"
#include "support/renderer_stub.h"

namespace orvan::test {

using json = nlohmann::json;

// Counts the remote camera frames it is given, and those that still show the
// synthetic camera's picture: constant chroma and rows alike (a vertical
// gradient). A frame descrambled with the wrong key shows neither.
class CameraPictureRenderer : public RendererStub {
 public:
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    ++frames_;
    // Decoded frames may live in platform buffers: look at them in I420.
    const std::shared_ptr<IVideoFrame> i420 = frame ? frame->toI420() : nullptr;
    if (i420 && ShowsCameraPicture(*i420)) ++pictures_;
    return 0;
  }
  int64_t presentedFrameCount() const override { return frames_.load(); }

  json counts() const { return {{"frames", frames_.load()}, {"pictures", pictures_.load()}}; }

 private:
  static bool ShowsCameraPicture(const IVideoFrame& frame) {
    const int w = frame.width();
    const int h = frame.height();
    if (w < 2 || h < 2 || !frame.dataY() || !frame.dataU() || !frame.dataV()) return false;
    int64_t rowDifference = 0;
    for (int x = 0; x < w; ++x) {
      rowDifference += std::abs(frame.dataY()[x] - frame.dataY()[(h / 2) * frame.strideY() + x]);
    }
    const int u = frame.dataU()[(h / 4) * frame.strideU() + w / 4];
    const int v = frame.dataV()[(h / 4) * frame.strideV() + w / 4];
    return rowDifference / w < 12 && std::abs(u - 96) < 12 && std::abs(v - 160) < 12;
  }

  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> pictures_{0};
};

// Counts one group member's frames and those that show its camera's colour
// (constant chroma `u`, `v` across the picture); keeps the last size.
class GroupPictureRenderer : public RendererStub {
 public:
  GroupPictureRenderer(int u, int v) : u_(u), v_(v) {}
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    ++frames_;
    const std::shared_ptr<IVideoFrame> i420 = frame ? frame->toI420() : nullptr;
    if (!i420 || i420->width() < 4 || i420->height() < 4 || !i420->dataU() || !i420->dataV()) return 0;
    width_ = i420->width();
    height_ = i420->height();
    bool match = true;
    for (const auto& [fx, fy] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 3}, std::pair{3, 3}}) {
      const int x = i420->width() / 2 * fx / 4;
      const int y = i420->height() / 2 * fy / 4;
      const int u = i420->dataU()[y * i420->strideU() + x];
      const int v = i420->dataV()[y * i420->strideV() + x];
      match = match && std::abs(u - u_) < 12 && std::abs(v - v_) < 12;
    }
    if (match) ++pictures_;
    return 0;
  }
  int64_t presentedFrameCount() const override { return frames_.load(); }
  json counts() const {
    return {{"frames", frames_.load()}, {"pictures", pictures_.load()},
            {"width", width_.load()}, {"height", height_.load()}};
  }

 private:
  const int u_;
  const int v_;
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> pictures_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
};

// Reports its first frame as the application's views do (the engine's
// onFirstRemoteVideoFrame), and draws nothing.
class FirstFrameRenderer : public RendererStub {
 public:
  void setFirstFrameCallback(std::function<void(int, int)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    if (!frame || seen_.exchange(true)) return 0;
    std::function<void(int, int)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    if (callback) callback(frame->width(), frame->height());
    return 0;
  }
  int64_t presentedFrameCount() const override { return seen_ ? 1 : 0; }

 private:
  std::mutex mutex_;
  std::function<void(int, int)> callback_;
  std::atomic<bool> seen_{false};
};

}  // namespace orvan::test
