// Alternate signal stacks for the SDK's threads. A thread that overflowed its
// stack can only run a signal handler on a stack of its own: without one the
// crash handler never runs and the crash leaves no report.
#pragma once

namespace rtc {
class Thread;  // webrtc::Thread in webrtc_compat.h
}

namespace orvan::internal {

// Gives the calling thread an alternate signal stack (64 KiB behind a guard
// page) unless it has one already. The stack is switched off and freed when
// the thread ends. True when the thread has an alternate stack afterwards.
bool EnsureThreadSignalStack();

// Same for a started rtc::Thread: its first queued task installs the stack.
void GiveSignalStack(rtc::Thread& thread);

}  // namespace orvan::internal
