// The WHEP player as the group controller's receive connection.
#pragma once

#include <memory>

#include "engine/group/group_puller.h"

namespace orvan::group {

// Null when this build has no WHEP player.
std::unique_ptr<IGroupPuller> CreateWhepGroupPuller();

}  // namespace orvan::group
