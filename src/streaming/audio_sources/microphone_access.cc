#include "streaming/audio_sources/microphone_access.h"

#include <atomic>

namespace orvan::internal {
namespace {

std::atomic<MicrophoneAccess> g_access{MicrophoneAccess::kGranted};

}  // namespace

MicrophoneAccess CurrentMicrophoneAccess() { return g_access.load(); }

void SetMicrophoneAccess(MicrophoneAccess access) { g_access.store(access); }

}  // namespace orvan::internal
