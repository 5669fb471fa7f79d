// Where the engine draws: the remote users' views, the local preview, and
// the camera switch that feeds both the preview and the call.
#pragma once

#include <memory>
#include <string>

#include "orvan/interactive_engine.h"
#include "orvan/video_renderer.h"

namespace orvan {

// Threads: the public operations are free-threaded; they find the session on
// the caller's thread and bind on "engine_ctrl" (the renderer map is
// touched only there). Detaching (a null renderer, clearRemoteVideo) also
// happens at once on the caller's thread, so no frame reaches a view after
// the call returns. localRenderer() is read lock-free by the frame paths.
class IVideoViews {
 public:
  virtual ~IVideoViews() = default;

  // A remote user's camera, or its screen with the id followed by "#screen".
  // 0, or 4 for an unknown connection.
  virtual ErrorCode setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer,
                                     const std::string& connectionId) = 0;
  virtual ErrorCode clearRemoteVideo(const std::string& userId, const std::string& connectionId) = 0;
  // The local preview (null: none). Always 0.
  virtual ErrorCode setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) = 0;
  virtual std::shared_ptr<IVideoRenderer> localRenderer() const = 0;
  // 0, or 200 when the camera should run now but does not.
  virtual ErrorCode setCameraEnabled(bool enabled) = 0;
  // 2 without a camera; else the capturer's answer.
  virtual ErrorCode switchCamera() = 0;
};

}  // namespace orvan
