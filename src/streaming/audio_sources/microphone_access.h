// Whether this process may capture from microphones. Linux asks no per-program
// permission, so access is granted unless the embedding program (a sandbox
// with its own rules, or a test) says otherwise.
#pragma once

namespace orvan::internal {

enum class MicrophoneAccess {
  kGranted,
  kNotDetermined,  // capture is tried; nothing asks the user here
  kDenied,
  kRestricted,
};

MicrophoneAccess CurrentMicrophoneAccess();
void SetMicrophoneAccess(MicrophoneAccess access);

}  // namespace orvan::internal
