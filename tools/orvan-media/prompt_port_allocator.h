// A port allocator whose gathering steps follow one another at once.
#pragma once

#include <memory>

#include "p2p/base/port_allocator.h"
#include "rtc/rtc_stack.h"

namespace orvan::media {

// libwebrtc spaces its gathering steps (UDP, then relay, then TCP) 50 ms
// apart, so gathering ends 100 ms after it starts. The server gathers only
// host candidates, without STUN or TURN servers to spare, and its answers
// carry every candidate: with the steps at once, a pooled session has
// finished by the time the answer is set, and the answer waits for nothing.
std::unique_ptr<cricket::PortAllocator> CreatePromptPortAllocator(const internal::RtcStack& stack);

}  // namespace orvan::media
