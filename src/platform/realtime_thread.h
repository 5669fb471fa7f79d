// Real-time scheduling for the threads that move audio.
#pragma once

namespace orvan::internal {

// Asks for SCHED_FIFO at its lowest priority for the calling thread, so an
// audio thread is not held up behind ordinary work on a busy machine (a
// late player runs the device dry). True when granted; a process without
// the right keeps normal scheduling. `tag` names the thread in the log
// line.
bool RequestRealTimeScheduling(const char* tag);

}  // namespace orvan::internal
