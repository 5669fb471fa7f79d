#include "c_api/field_trials.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/internal_config.h"
#include "internal/webrtc_mods.h"
#include "internal/webrtc_compat.h"
#include "system_wrappers/include/field_trial.h"

namespace orvan {
namespace {

constexpr char kFixedTrials[] =
    "WebRTC-FrameDropper/Disabled/WebRTC-VideoPlayoutDelayZero/Enabled/"
    "WebRTC-FlexFEC-03-Advertised/Enabled/WebRTC-FlexFEC-03/Enabled/"
    "WebRTC-Orvan-RtxFec/Enabled/WebRTC-Orvan-NackHold/reorder_ms:20,fec_ms:50/"
    "WebRTC-SendBufferSizeBytes/4194304/WebRTC-PacketBufferMaxSize/16384/"
    "WebRTC-IceFieldTrials/stop_gather_on_strongly_connected:false/";
constexpr double kDefaultPacingFactor = 2.5;

double PacingFactor(const std::optional<std::string>& text) {
  if (!text) return kDefaultPacingFactor;
  // A leading number counts; what follows it is ignored, no number reads as 0.
  const double value = std::strtod(text->c_str(), nullptr);
  return value >= 1.0 && value <= 10.0 ? value : kDefaultPacingFactor;
}

// libwebrtc keeps the pointer: made once, never destroyed.
std::string& TrialText() {
  static std::string* text = new std::string();
  return *text;
}

}  // namespace

namespace capi {

std::string BuildWebRtcFieldTrials(const BweSetting& bwe) {
  std::string text = kFixedTrials;
  char probing[96];
  std::snprintf(probing, sizeof probing, "WebRTC-ProbingScreenshareBwe/%.2f,2000,80,40,-60,3/",
                PacingFactor(bwe("pacing_factor")));
  text += probing;
  if (bwe("pacer_drain") == "off") text += "WebRTC-Pacer-DrainQueue/Disabled/";
  text += "WebRTC-VideoRateControl/alr_probing:true/";
  const std::optional<std::string> lossBwe = bwe("loss_bwe");
  if (lossBwe == "off") {
    text += "WebRTC-Bwe-LossBasedBweV2/Enabled:false/";
  } else if (lossBwe != "native") {
    text +=
        "WebRTC-Bwe-LossBasedBweV2/AckedRateCandidate:false,MaxIncreaseFactor:1.02,"
        "DelayedIncreaseWindow:1s,InstantUpperBoundBwBalance:500000kbps/";
  }
  text += "WebRTC-Orvan-SustainedRate/Enabled/WebRTC-Orvan-PaddingProbe/Enabled/"
          "WebRTC-Orvan-VideoBurst/skip:true/";
  if (bwe("diagnostics") == "on") text += "WebRTC-Orvan-BweDiagnostics/Enabled/";
  return text;
}

}  // namespace capi

void EnsureWebRtcFieldTrials() {
  std::string& text = TrialText();
  static std::once_flag once;
  std::call_once(once, [&text] {
    text = capi::BuildWebRtcFieldTrials([](const std::string& key) {
      return internal::InternalConfig::instance().getString("bwe", key);
    });
    webrtc::field_trial::InitFieldTrialsFromString(text.c_str());
    RTC_LOG(LS_WARNING) << "SDK: WebRTC field trials set: " << text;
    internal::LogAbsentWebRtcModsOnce();
  });
}

const std::string& InstalledWebRtcFieldTrials() { return TrialText(); }

}  // namespace orvan
