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

// The queued video that opens a burst, as milliseconds of the target rate.
// libwebrtc's 300 ms is reached only by a call's first frames, which meet a
// low start-up target; at 100 ms (and never below what a measurable train
// needs, which libwebrtc adds) key frames and standing queues open bursts all
// through a call, while delta frames stay in delay detection.
constexpr int kDefaultBigFrameMs = 100;

int BigFrameMs(const std::optional<std::string>& text) {
  if (!text) return kDefaultBigFrameMs;
  const long value = std::strtol(text->c_str(), nullptr, 10);
  return value >= 10 && value <= 1000 ? static_cast<int>(value) : kDefaultBigFrameMs;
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
  // Our rate-control changes, each behind its own switch, all off unless
  // asked for. On the impaired-link bench they still cost more frames than
  // they save latency:
  // - burst pacing with its frame-skip gate (the gate rises only on a
  //   queue that stands 250 ms and not within 4 s of its fall, the cap
  //   follows the target once no train has measured the link for 5 s):
  //   freezes 1.2-1.9 times the reference's at about its frame rate, for
  //   0.65 of its capture-to-render p95 (shorter freezes, but more);
  // - the sustained-rate layer holds the target at 0.85 of the capacity for
  //   a 20 s cruise after each decrease, by its own rule, and the encoder
  //   drops frames under it (the padding probe rides on that layer and is
  //   off with it).
  const bool sustained = bwe("sustained_rate") == "on";
  if (sustained) text += "WebRTC-Orvan-SustainedRate/Enabled/";
  if (sustained && bwe("padding_probe") != "off") text += "WebRTC-Orvan-PaddingProbe/Enabled/";
  // Burst pacing runs at its default cap even without an entry, so "off"
  // says so explicitly.
  if (bwe("video_burst") == "on") {
    char burst[96];
    std::snprintf(burst, sizeof burst, "WebRTC-Orvan-VideoBurst/skip:%s,big_frame:%dms/",
                  bwe("burst_skip") == "on" ? "true" : "false", BigFrameMs(bwe("burst_big_frame")));
    text += burst;
  } else {
    text += "WebRTC-Orvan-VideoBurst/rate:0/";
  }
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
