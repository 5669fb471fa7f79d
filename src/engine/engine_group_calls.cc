// GROUP call controllers: made here because their camera comes from the
// engine's services and their receive connections from the WHEP player.
#include "engine/group/group_session_controller_impl.h"
#include "engine/group/group_whep_puller.h"
#include "engine/interactive_engine_impl.h"
#include "internal/internal_config.h"
#include "rtc/rtc_runtime.h"

namespace orvan {

std::shared_ptr<GroupSessionController> InteractiveEngineImpl::createGroupController() {
  if (services_.createGroupController) return services_.createGroupController();
  // The group's publisher and players run on the shared stacks: they capture
  // and play through the engine's audio device modules, as its calls do.
  if (services_.createSdkAudioDevice) {
    internal::SetSharedRuntimesAudioDevices(services_.createSdkAudioDevice);
  }
  group::GroupControllerDeps deps;
  deps.cameraFactory = services_.createCameraCapturer;
  deps.pullerFactory = [] { return group::CreateWhepGroupPuller(); };
  // The players' playout stack (conference scene) is built beside the
  // publisher's, not after it on the first player's path.
  deps.prepareReceiving = group::PrepareWhepGroupReceiving;
  std::shared_ptr<GroupSessionController> controller =
      group::CreateGroupSessionController(std::move(deps));
  controller->setXorKey(localAudio_->xorKey());
  // The media edge's virtual host: [pull] domain, else [server] domain.
  internal::InternalConfig& config = services_.config ? *services_.config : internal::InternalConfig::instance();
  controller->setPullDomain(config.getStringFor("pull", "domain").value_or(""));
  return controller;
}

}  // namespace orvan
