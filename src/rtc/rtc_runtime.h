// The WebRTC stack the SDK's publishing paths share: one per audio scene,
// built by the first user and torn down by the last.
#pragma once

#include <memory>
#include <string>

#include "orvan/engine_types.h"
#include "rtc/rtc_stack.h"

namespace orvan::internal {

// The live stack of the scene (livePushScene, conferenceScene), with the
// audio settings applied to it, or a newly built one; empty when building
// failed. Callers of all scenes wait while a stack is built. The last
// reference must not be dropped on one of the stack's own threads (teardown
// stops them).
std::shared_ptr<RtcStack> AcquireRtcRuntime(AudioSourceType sourceType,
                                            const std::string& microphoneDeviceId,
                                            bool livePushScene, bool conferenceScene);

// The live stack of the scene as it is (its capture settings untouched, so
// that a player does not move a publisher's microphone), or a newly built one
// capturing from the default microphone; empty when building failed.
std::shared_ptr<RtcStack> AcquireRtcRuntimeForPlayout(bool livePushScene, bool conferenceScene);

// Stacks built from now on gather on the loopback interface only (tests and
// one-machine demos); stacks already live keep their networks.
void SetSharedRuntimesLoopbackOnly(bool loopbackOnly);

// Points the audio device module of every live shared stack at the
// microphone.
void ApplyMicrophoneDeviceToAllRuntimes(const std::string& microphoneDeviceId);

}  // namespace orvan::internal
