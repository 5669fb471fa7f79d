// IRemoteMedia over the engine context.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/core/engine_context.h"
#include "engine/media/remote_media.h"

namespace orvan {

class GroupSessionController;

class RemoteMediaImpl final : public IRemoteMedia {
 public:
  explicit RemoteMediaImpl(IEngineContext& context);

  ErrorCode muteRemoteVideoStream(const std::string& userId, bool mute,
                                  const std::string& connectionId) override;
  ErrorCode muteRemoteAudioStream(const std::string& userId, bool mute,
                                  const std::string& connectionId) override;
  ErrorCode enableDualStreamMode(bool enabled, int32_t lowWidth, int32_t lowHeight, int32_t lowFps,
                                 int32_t lowBitrateKbps) override;
  DualStreamSettings dualStream() const override;
  ErrorCode setRemoteVideoStreamType(const std::string& userId, VideoStreamType type,
                                     const std::string& connectionId) override;
  ErrorCode setRemoteDefaultVideoStreamType(VideoStreamType type,
                                            const std::string& connectionId) override;
  std::vector<IInteractiveEngine::ParticipantState> participants(
      const std::string& connectionId) const override;
  QoeMediaIntent qoeMediaIntent(const std::string& connectionId) const override;
  bool receivesAudio(const ChannelSession& session, const std::string& userId) const override;
  bool receivesVideo(const ChannelSession& session, const std::string& userId) const override;
  void applyRemoteMediaOptions(const SessionPtr& session) override;
  void setSubscribeState(const SessionPtr& session, const std::string& userId,
                         SubscribeState state, SubscribeStateReason reason) override;

 private:
  ErrorCode muteRemote(const std::string& userId, bool mute, const std::string& connectionId,
                       bool video);
  void reportReceiveChanges(const SessionPtr& session);
  // The session's GROUP controller, or 4 (no such connection) or 6 (no
  // controller), logged under `operation`.
  ErrorCode streamTypeTarget(const char* operation, const std::string& connectionId,
                             std::shared_ptr<GroupSessionController>& group) const;

  IEngineContext& context_;
  mutable std::mutex dualStreamLock_;
  DualStreamSettings dualStream_;
};

}  // namespace orvan
