// Per-click timing for the session benchmark: with KESTOVVEXI_INPUT_STAMPS=1
// in its environment each end logs, for every button press, when the press
// passed its stages (CLOCK_MONOTONIC microseconds, the clock the benchmark
// and the host's test client stamp with). Off otherwise; the lines are
// written after the press went on its way.
// Threads: any.
#pragma once

#include <cstdint>

namespace kestov {

bool InputStampsOn();
int64_t MonotonicMicros();
// KESTOVVEXI_INPUT_ON_MAIN_THREAD=1: the host plays input on its main
// thread, as it did before it played it on the SDK's input thread (the
// benchmark's before and after in one run).
bool InputOnMainThreadForComparison();

}  // namespace kestov
