#include "internal/webrtc_mods.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "generated/orvan_webrtc_mods.h"
#include "internal/webrtc_compat.h"

namespace orvan::internal {

const std::vector<std::string>& KnownWebRtcMods() {
  static const std::vector<std::string> known = {
      "receive-diagnostics", "bwe-diagnostics", "nack-hold",      "setup-timing",
      "frame-skip",          "padding-probe",   "video-burst",    "sustained-rate",
      "pacer-diagnostics",   "rtx-fec",         "audio-nack",
  };
  return known;
}

std::vector<std::string> PresentWebRtcMods() {
  std::vector<std::string> present;
  std::istringstream words(ORVAN_WEBRTC_MODS);
  for (std::string word; words >> word;) present.push_back(word);
  return present;
}

bool HasWebRtcMod(std::string_view name) {
  const std::vector<std::string> present = PresentWebRtcMods();
  return std::find(present.begin(), present.end(), name) != present.end();
}

std::vector<std::string> AbsentWebRtcMods() {
  std::vector<std::string> absent;
  for (const std::string& name : KnownWebRtcMods()) {
    if (!HasWebRtcMod(name)) absent.push_back(name);
  }
  return absent;
}

void LogAbsentWebRtcModsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<std::string> absent = AbsentWebRtcMods();
    if (absent.empty()) {
      RTC_LOG(LS_INFO) << "SDK: libwebrtc carries all of our modifications";
      return;
    }
    std::string names;
    for (const std::string& name : absent) names += (names.empty() ? "" : " ") + name;
    RTC_LOG(LS_WARNING) << "SDK: libwebrtc lacks these modifications (their field trials do "
                           "nothing): "
                        << names;
  });
}

}  // namespace orvan::internal
