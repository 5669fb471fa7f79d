// Where the signaling codec writes its error lines. Kept apart from the codec
// so the codec can be built without libwebrtc (the fuzz harness supplies its own).
#pragma once

#include <string>

namespace orvan::internal {

// Writes one error-level line to the SDK log. Free-threaded.
void LogCodecError(const std::string& line);

}  // namespace orvan::internal
