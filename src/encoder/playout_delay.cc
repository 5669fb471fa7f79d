#include "encoder/playout_delay.h"

namespace orvan {

bool IsPlayoutDelayZeroEnabled() {
  static const bool enabled = true;
  return enabled;
}

}  // namespace orvan
