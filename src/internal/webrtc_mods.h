// Our own changes inside libwebrtc (a patch series applied by
// scripts/webrtc-release.sh): which of them the linked libwebrtc carries.
// Debian's packaged library, or a release build of an older series, lacks
// some or all; their field trials are then inert, and the SDK says so once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvan::internal {

// Every change the SDK knows of, by the name its patch carries.
const std::vector<std::string>& KnownWebRtcMods();
// The changes the linked libwebrtc carries, from its build marker.
std::vector<std::string> PresentWebRtcMods();
bool HasWebRtcMod(std::string_view name);
// Known changes the linked libwebrtc lacks, in KnownWebRtcMods order.
std::vector<std::string> AbsentWebRtcMods();
// The first call of the process logs (warning) the absent changes, or that
// all are present; later calls do nothing. Thread-safe.
void LogAbsentWebRtcModsOnce();

}  // namespace orvan::internal
