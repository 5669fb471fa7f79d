// A rate bottleneck on the loopback interface of the test's own network
// namespace (EnterOwnNetworkNamespace first): a tbf queue with a small bucket
// (the loopback gets an Ethernet MTU for it) that every datagram between two
// processes of the namespace crosses once, both directions sharing it. Delay
// and loss come from the engines' own sockets (support/impaired_link.h):
// this kernel has no netem.
#pragma once

#include <string>

namespace orvan::test {

// Applies a rate of `rateKbit` (replacing what was there); false with `error`
// set when tc refuses.
bool ShapeLoopback(int rateKbit, std::string* error);
// Removes the shaping; true when none was left.
bool ClearLoopbackShaping(std::string* error);

}  // namespace orvan::test
