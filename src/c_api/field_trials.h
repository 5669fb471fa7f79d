// The process-wide field-trial text of the media engine: fixed entries plus
// those switched by the [bwe] section of the internal configuration. Built and
// installed once, before the first engine exists; libwebrtc keeps a pointer to
// it, so it is never changed or freed afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvan {

// Builds and installs the text on the first call of the process; later calls
// return at once. Concurrent first callers wait for the one building it.
void EnsureWebRtcFieldTrials();
// The installed text (empty before EnsureWebRtcFieldTrials).
const std::string& InstalledWebRtcFieldTrials();

namespace capi {

// Reads one key of the [bwe] section; absent when the key is not set.
using BweSetting = std::function<std::optional<std::string>(const std::string& key)>;

std::string BuildWebRtcFieldTrials(const BweSetting& bwe);

}  // namespace capi
}  // namespace orvan
