// The GROUP call controller: the publishing half (GroupPublisher) and the
// receiving half (GroupSubscriptions) behind the engine's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/group/group_publisher.h"
#include "engine/group/group_puller.h"
#include "engine/group/group_subscriptions.h"
#include "engine/group_session_controller.h"

namespace orvan::group {

struct GroupControllerDeps {
  GroupPublisher::CameraFactory cameraFactory;
  GroupPullerFactory pullerFactory;
  // Starts making what the receive connections run on while the publisher
  // starts, ahead of the first connection; what it returns is held until
  // dispose. Empty: nothing is made ahead.
  std::function<std::shared_ptr<void>()> prepareReceiving;
};

class GroupSessionControllerImpl : public GroupSessionController {
 public:
  explicit GroupSessionControllerImpl(GroupControllerDeps deps);
  ~GroupSessionControllerImpl() override;

  void dispose() override;
  void addParticipant(const std::string& userId, const std::string& playUrl,
                      const std::string& hostHeader, int32_t lowStream, int32_t publishing) override;
  void removeParticipant(const std::string& userId) override;
  void setParticipantLowStream(const std::string& userId, int32_t lowStream) override;
  void setParticipantPublishing(const std::string& userId, bool publishing) override;
  void setParticipantRenderer(const std::string& userId,
                              std::shared_ptr<IVideoRenderer> renderer) override;
  std::string applySlotBindResult(int32_t slot, const std::string& stream, bool ok) override;
  bool startPublishing(const std::string& publishUrl, const StreamConfig& config,
                       void* previewTarget) override;
  void pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void setCameraEnabled(bool enabled) override;
  void setScreenShareActive(bool active) override;
  void setPublishGateOpen(bool open) override;
  void setPublishVideoEnabled(bool enabled) override;
  void setPublishAudioEnabled(bool enabled) override;
  void setMicrophoneEnabled(bool enabled) override;
  void setMicrophoneMuted(bool muted) override;
  void updatePublishVideoConfig(int32_t width, int32_t height, int32_t fps, int32_t maxKbps,
                                int32_t minKbps) override;
  void setPublishVideoBitrate(int32_t kbps) override;
  bool setLocalPreview(std::shared_ptr<IVideoRenderer> renderer) override;
  int32_t setPlaybackDevice(const std::string& deviceId) override;
  void setPullDomain(const std::string& domain) override;
  void setSubscriptionOptions(bool audio, bool video) override;
  void setDefaultAudioEnabled(bool enabled) override;
  void setDefaultVideoEnabled(bool enabled) override;
  void setParticipantMediaEnabled(const std::string& userId, bool audio, bool video) override;
  bool setRemoteVideoStreamType(const std::string& userId, bool low) override;
  void setRemoteDefaultVideoStreamType(bool low) override;
  std::vector<std::pair<std::string, int32_t>> participantSnapshot() const override;
  void setSubscribeEdge(const std::string& address) override;
  void setUplinkStateCallback(UplinkStateCallback callback) override;
  void setSubscribeStateCallback(SubscribeStateCallback callback) override;
  void setCameraErrorCallback(CameraErrorCallback callback) override;
  void setAutoSubscribeHook(AutoSubscribeHook hook) override;
  void setSlotBindResultHook(SlotBindResultHook hook) override;
  void setRemoteFrameHook(RemoteFrameHook hook) override;
  void setXorKey(const std::string& hexKey) override;
  std::vector<StreamStats> remoteStats() override;
  bool uplinkStats(StreamStats& out) override;

 private:
  GroupPublisher publisher_;
  GroupSubscriptions subscriptions_;
  std::shared_ptr<void> preparedReceiving_;
};

// The engine's controllers: camera from the engine's camera factory, WHEP
// connections from the WHEP player.
std::shared_ptr<GroupSessionController> CreateGroupSessionController(GroupControllerDeps deps);

}  // namespace orvan::group
