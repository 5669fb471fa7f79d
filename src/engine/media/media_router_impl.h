// The engine's local media routing across channel sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/atomic_shared_ptr.h"
#include "engine/core/engine_context.h"
#include "engine/media/media_router.h"

namespace orvan {

namespace internal {
class InternalConfig;
}  // namespace internal

// Owns the camera and screen capturers, the user's switches, the routing
// flags the frame paths read without locks, and the camera track's content
// flag ("engine_ctrl" only). See IMediaRouter for the thread contract.
class MediaRouterImpl final : public IMediaRouter {
 public:
  // `config` is read at each send-limit decision (it may change on disk).
  MediaRouterImpl(IEngineContext& context, internal::InternalConfig& config);
  ~MediaRouterImpl() override;
  MediaRouterImpl(const MediaRouterImpl&) = delete;
  MediaRouterImpl& operator=(const MediaRouterImpl&) = delete;

  SessionPtr oneToOneSession() const override;
  bool screenReplacesCamera() const override;
  bool videoOut(const SessionPtr& session) const override;
  SessionPtr groupCameraOwner() const override;
  bool screenWantedByAnySession() const override;
  bool anySessionInChannel(const ChannelSession* except) const override;

  bool cameraEnabled() const override { return cameraEnabled_.load(); }
  bool screenSharing() const override { return screenSharing_.load(); }
  void setCameraEnabledFlag(bool enabled) override { cameraEnabled_.store(enabled); }
  void setScreenSharingFlag(bool sharing) override { screenSharing_.store(sharing); }
  int32_t localVideoSource() const override { return localVideoSource_.load(); }
  void setLocalVideoSource(int32_t source) override { localVideoSource_.store(source); }

  bool screenOnCameraTrack() const override { return screenOnCamera_.load(); }
  bool meshScreenOnOwnTrack() const override { return meshScreen_.load(); }
  bool cameraRunning() const override { return cameraRunning_.load(); }
  bool cameraTrackScreenContent() const override;
  std::shared_ptr<const GroupList> screenFrameReceivers() const override;

  void applyCameraDevices() override;
  void applyScreenShareToSessions() override;
  void applyMeshScreenToPeers() override;
  void applyVideoSendCaps() override;
  void applyEffectiveLocalVideo(const SessionPtr& session) override;
  void applyEffectiveLocalAudio(const SessionPtr& session) override;
  void applyRemoteMediaOptions(const SessionPtr& session) override;
  void wireLocalVideoCallback() override;

  void setLocalVideoState(const SessionPtr& session, LocalVideoState state,
                          LocalVideoStateReason reason) override;
  void onCameraFailed(LocalVideoStateReason reason) override;

  void setCameraCapturer(std::unique_ptr<IVideoCapturer> camera) override;
  IVideoCapturer* cameraCapturer() const override { return cameraCapturer_.get(); }
  void stopScreenCapturer() override;
  void releaseCapturers() override;
  void clearScreenFrameReceivers() override;

  bool engineCameraWanted() const override;

 private:
  static bool screenOnOwnTrack(const ChannelSession& session);
  void setCameraTrackContentHint(bool detailed);
  // Width and height of the camera track source's last frame; zeros when none.
  std::pair<int32_t, int32_t> cameraSourceFrameSize() const;

  IEngineContext& context_;
  internal::InternalConfig& config_;

  std::unique_ptr<IVideoCapturer> cameraCapturer_;

  std::atomic<bool> cameraEnabled_{false};
  std::atomic<bool> cameraRunning_{false};
  std::atomic<bool> screenSharing_{false};
  std::atomic<int32_t> localVideoSource_{kLocalVideoCamera};
  // Read by the frame paths without locks.
  std::atomic<bool> screenOnCamera_{false};
  std::atomic<bool> meshScreen_{false};
  internal::AtomicSharedPtr<const GroupList> screenFrameReceivers_;
  // "engine_ctrl" (and the releasing thread) only.
  bool cameraTrackScreenContent_ = false;
};

}  // namespace orvan
