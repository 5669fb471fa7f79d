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
constexpr int kPlainBigFrameMs = 300;
// Longest wait a burst setting in milliseconds may ask for.
constexpr long kMaxBurstMs = 60000;

// A whole number of milliseconds in [min, max]; absent for anything else.
std::optional<long> Millis(const std::optional<std::string>& text, long min, long max) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (*end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

int BigFrameMs(const std::optional<std::string>& text, int fallback) {
  if (!text) return fallback;
  const long value = std::strtol(text->c_str(), nullptr, 10);
  return value >= 10 && value <= 1000 ? static_cast<int>(value) : fallback;
}

// The burst pacing entry's parameters beyond skip and big_frame. Two forms:
// by default libwebrtc's mended rules (the skip signal stands 250 ms and
// re-arms after 4 s, limited rates expire after 5 s and the cap then
// follows the target, queued data drains at 1.2 x the target, a burst never
// opens below a measurable train, the standing queue is the last
// feedback's); [bwe] burst_rules "plain" selects the rules they mend: the
// signal rises and falls with the queue, the cap moves only when a train is
// measured, the drain rate is max(cap, target), a burst opens at
// target x 300 ms, every sent packet's in-flight value counts. Each
// parameter has a key of its own that overrides the form's value.
std::string BurstParameters(const capi::BweSetting& bwe, bool plain) {
  std::string text;
  char item[64];
  const auto millis = [&](const char* key, const char* name, std::optional<long> plainValue) {
    std::optional<long> value = Millis(bwe(key), 0, kMaxBurstMs);
    if (!value && plain) value = plainValue;
    if (!value) return;
    std::snprintf(item, sizeof item, ",%s:%ldms", name, *value);
    text += item;
  };
  millis("burst_skip_rise", "skip_rise", 0);
  millis("burst_skip_rearm", "skip_rearm", 0);
  const std::optional<std::string> keep = bwe("burst_cap_keep");
  if (keep == "never" || (!keep && plain)) {
    text += ",cap_keep:inf";
  } else {
    millis("burst_cap_keep", "cap_keep", std::nullopt);
  }
  const auto choice = [&](const char* key, const char* mended, const char* other, const char* name) {
    const std::optional<std::string> value = bwe(key);
    if (value == other || (value != mended && plain)) text += std::string(",") + name + ":false";
  };
  choice("burst_floor", "on", "off", "floor");
  choice("burst_drain", "target", "cap", "drain_target");
  const std::optional<std::string> inFlight = bwe("burst_in_flight");
  if (inFlight == "sent" || (inFlight != "feedback" && plain)) text += ",sent_in_flight:true";
  return text;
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
  // - burst pacing without the gate: 3.0 times the reference's freezes
  //   (4.7 times its frozen time) on the standard shape, the same on the
  //   step, a capture-to-render p95 1.06-1.15 times;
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
    const bool plain = bwe("burst_rules") == "plain";
    char burst[64];
    std::snprintf(burst, sizeof burst, "WebRTC-Orvan-VideoBurst/skip:%s,big_frame:%dms",
                  bwe("burst_skip") == "on" ? "true" : "false",
                  BigFrameMs(bwe("burst_big_frame"), plain ? kPlainBigFrameMs : kDefaultBigFrameMs));
    text += burst + BurstParameters(bwe, plain) + "/";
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
