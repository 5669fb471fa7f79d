// The publishing half of a GROUP call: one WHIP publisher for the local user,
// the camera it takes over from the engine, the screen frames routed to it,
// and the thread that publishes again after the connection failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/group/publish_reconnect_policy.h"
#include "orvan/engine_types.h"
#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"
#include "platform/video_capturer.h"
#include "whip/sender_stats.h"
#include "whip/whip_publish_types.h"

namespace orvan::internal {
class WhipPusher;
}

namespace orvan::group {

// Threads: the operations from the engine's control thread; the publisher
// reports on its control queue; pushScreenFrame on the capturer's thread;
// camera frames on the camera's delivery thread. Lock order: mutex_ before
// routeMutex_; the reconnect thread never holds reconnectMutex_ while it takes
// mutex_ or calls the uplink callback.
class GroupPublisher : private internal::IWhipPusherListener {
 public:
  using CameraFactory = std::function<std::unique_ptr<IVideoCapturer>()>;
  using UplinkStateCallback = std::function<void(ConnectionState)>;
  using CameraErrorCallback = std::function<void(int32_t code, const std::string& message)>;
  // Steady milliseconds; replaced by tests.
  using Clock = std::function<int64_t()>;

  explicit GroupPublisher(CameraFactory cameraFactory, Clock clock = {});
  ~GroupPublisher() override;
  GroupPublisher(const GroupPublisher&) = delete;
  GroupPublisher& operator=(const GroupPublisher&) = delete;

  // False when the publisher cannot be initialised or started.
  bool start(const std::string& url, const StreamConfig& config);
  void stop();
  bool publishing() const { return publishing_.load(); }

  void setUplinkStateCallback(UplinkStateCallback callback);
  void setCameraErrorCallback(CameraErrorCallback callback);

  void setPublishGateOpen(bool open);
  void setPublishAudioEnabled(bool enabled);
  void setPublishVideoEnabled(bool enabled);
  void setCameraEnabled(bool enabled);
  void setMicrophoneEnabled(bool enabled);
  void setMicrophoneMuted(bool muted);
  void setScreenShareActive(bool active);
  void setXorKey(const std::string& hexKey);
  // Screen frames, published while sharing; dropped otherwise.
  void pushScreenFrame(const std::shared_ptr<IVideoFrame>& frame);

  // The video of the running publish (and of the next one): size (both
  // sides at least 1, or both 0), frame rate, bitrate bounds in kbps; values
  // out of range leave their field as it is.
  void updateVideoConfig(int32_t width, int32_t height, int32_t fps, int32_t maxKbps, int32_t minKbps);
  // Ignored below 1.
  void setVideoBitrate(int32_t kbps);
  // The local preview: the camera's frames while it publishes them. False
  // (nothing changes) without a running publisher; an empty renderer
  // detaches the preview.
  bool setLocalPreview(std::shared_ptr<IVideoRenderer> renderer);

  // Uplink figures of the running publisher; false without one.
  bool uplinkStats(internal::WhipPushStats& out) const;

 private:
  // IWhipPusherListener (the publisher's control queue).
  void onStateUpdate(internal::WhipPushReport state, const std::string& message,
                     const std::map<std::string, std::string>& extra) override;
  void onError(const internal::WhipPushError& error) override;

  void report(ConnectionState state);
  void reportCameraError(int32_t code, const std::string& message);
  void onConnected();
  void reconnectLoop();
  void stopReconnect();
  // Applies the switches to the running publisher and the camera (mutex_ held).
  void applySwitchesLocked();
  void startCameraLocked();
  void stopCameraLocked();
  void onCameraFrame(const std::shared_ptr<IVideoFrame>& frame);

  const CameraFactory cameraFactory_;
  const Clock clock_;

  mutable std::mutex mutex_;
  std::unique_ptr<internal::WhipPusher> pusher_;
  std::unique_ptr<IVideoCapturer> camera_;
  std::string url_;
  StreamConfig config_;
  std::string xorKey_;
  bool publishAudio_ = true;
  bool gateOpen_ = true;
  bool publishVideo_ = true;
  bool cameraEnabled_ = true;
  bool microphoneEnabled_ = true;
  bool microphoneMuted_ = false;
  bool screenShareActive_ = false;
  std::atomic<bool> publishing_{false};

  // The frame route: what camera and screen frames reach (routeMutex_).
  std::mutex routeMutex_;
  internal::WhipPusher* routePusher_ = nullptr;
  bool routeScreen_ = false;
  bool routeCamera_ = false;
  std::shared_ptr<IVideoRenderer> preview_;

  std::mutex callbackMutex_;
  UplinkStateCallback uplinkCallback_;
  CameraErrorCallback cameraErrorCallback_;

  std::mutex reconnectMutex_;
  std::condition_variable reconnectWake_;
  std::thread reconnectThread_;
  PublishReconnectPolicy policy_;
  bool reconnectStop_ = false;
  bool publishFailed_ = false;
  bool gaveUp_ = false;
  std::atomic<bool> reconnecting_{false};
};

}  // namespace orvan::group
