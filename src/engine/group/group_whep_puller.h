// The WHEP player as the group controller's receive connection.
#pragma once

#include <memory>

#include "engine/group/group_puller.h"

namespace orvan::group {

// A WHEP player behind the group controller's connection interface.
std::unique_ptr<IGroupPuller> CreateWhepGroupPuller();

// Starts building the playout stack the players above will use (conference
// scene), held until the returned object is dropped.
std::shared_ptr<void> PrepareWhepGroupReceiving();

}  // namespace orvan::group
