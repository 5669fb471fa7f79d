// Whether encoded video asks receivers for no playout delay.
#pragma once

namespace orvan {

// True on every call: the value is latched true, process-wide, on first use.
bool IsPlayoutDelayZeroEnabled();

}  // namespace orvan
