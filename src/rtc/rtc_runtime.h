// The WebRTC stack the SDK's publishing paths share: one per audio scene,
// built by the first user and torn down by the last.
#pragma once

#include <memory>
#include <string>
#include <thread>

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

// The live playout stack of the scene (live pull, or conference subscribe
// whose playout feeds the echo reference of the microphone path), or a newly
// built one. Its audio device module only plays; a publisher's stack of the
// same scene is another stack. Empty when building failed.
std::shared_ptr<RtcStack> AcquireRtcRuntimeForPlayout(bool livePushScene, bool conferenceScene);

// Builds the live playout stack of the scene on a thread of its own while the
// caller goes on, and holds it until dropped: a call's first player then finds
// it built, or built partly, instead of building it on its own path. Dropping
// it waits for the build; not on one of the stack's threads.
class PlayoutRuntimePreparation {
 public:
  PlayoutRuntimePreparation(bool livePushScene, bool conferenceScene);
  ~PlayoutRuntimePreparation();
  PlayoutRuntimePreparation(const PlayoutRuntimePreparation&) = delete;
  PlayoutRuntimePreparation& operator=(const PlayoutRuntimePreparation&) = delete;

 private:
  std::shared_ptr<RtcStack> stack_;
  std::thread builder_;
};

// Stacks built from now on gather on the loopback interface only (tests and
// one-machine demos); stacks already live keep their networks.
void SetSharedRuntimesLoopbackOnly(bool loopbackOnly);

// Stacks built from now on make their audio device modules with `factory`
// (the SDK's own modules, which live above this folder); empty: libwebrtc's
// test module. Stacks already live keep theirs.
void SetSharedRuntimesAudioDevices(SdkAudioDeviceFactory factory);

// Points the audio device module of every live shared stack at the
// microphone.
void ApplyMicrophoneDeviceToAllRuntimes(const std::string& microphoneDeviceId);

}  // namespace orvan::internal
