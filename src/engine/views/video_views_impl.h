// The engine's view binding over the sessions' renderer maps and the peers.
#pragma once

#include <memory>
#include <string>

#include "engine/core/atomic_shared_ptr.h"
#include "engine/views/video_views.h"

namespace orvan {

class ChannelSession;
class IEngineContext;

class VideoViewsImpl : public IVideoViews {
 public:
  explicit VideoViewsImpl(IEngineContext& context);

  ErrorCode setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer,
                             const std::string& connectionId) override;
  ErrorCode clearRemoteVideo(const std::string& userId, const std::string& connectionId) override;
  ErrorCode setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) override;
  std::shared_ptr<IVideoRenderer> localRenderer() const override;
  ErrorCode setCameraEnabled(bool enabled) override;
  ErrorCode switchCamera() override;

 private:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  // "engine_ctrl".
  void setupRemoteVideoOnCtrl(const SessionPtr& session, const std::string& userId,
                              std::shared_ptr<IVideoRenderer> renderer);
  void clearRemoteVideoOnCtrl(const SessionPtr& session, const std::string& userId);
  void armFirstFrame(const SessionPtr& session, const std::string& userId, IVideoRenderer& renderer);
  // Caller's thread: stops the peers drawing into `userId`'s view.
  void detachRemoteRendererNow(const std::string& userId);

  IEngineContext& context_;
  internal::AtomicSharedPtr<IVideoRenderer> localRenderer_;
};

}  // namespace orvan
