// GROUP call controllers: made here because their camera comes from the
// engine's services and their receive connections from the WHEP player.
#include "engine/group/group_session_controller_impl.h"
#include "engine/group/group_whep_puller.h"
#include "engine/interactive_engine_impl.h"

namespace orvan {

std::shared_ptr<GroupSessionController> InteractiveEngineImpl::createGroupController() {
  group::GroupControllerDeps deps;
  deps.cameraFactory = services_.createCameraCapturer;
  deps.pullerFactory = [] { return group::CreateWhepGroupPuller(); };
  std::shared_ptr<GroupSessionController> controller =
      group::CreateGroupSessionController(std::move(deps));
  controller->setXorKey(localAudio_->xorKey());
  return controller;
}

}  // namespace orvan
