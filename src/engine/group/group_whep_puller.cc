#include "engine/group/group_whep_puller.h"

namespace orvan::group {

std::unique_ptr<IGroupPuller> CreateWhepGroupPuller() { return nullptr; }

}  // namespace orvan::group
