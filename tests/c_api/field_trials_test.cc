// The media engine's field-trial text: the exact bytes per [bwe] setting, and
// one installation per process that later configuration does not change.
#include "c_api/field_trials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/internal_config.h"
#include "orvan/orvan_c.h"
#include "support/temp_dir.h"

namespace orvan::capi {
namespace {

constexpr char kFixed[] =
    "WebRTC-FrameDropper/Disabled/WebRTC-VideoPlayoutDelayZero/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/"
    "WebRTC-FlexFEC-03/Enabled/WebRTC-Orvan-RtxFec/Enabled/WebRTC-Orvan-NackHold/reorder_ms:20,fec_ms:50/"
    "WebRTC-SendBufferSizeBytes/4194304/WebRTC-PacketBufferMaxSize/16384/"
    "WebRTC-IceFieldTrials/stop_gather_on_strongly_connected:false/";
constexpr char kRate[] = "WebRTC-VideoRateControl/alr_probing:true/";
constexpr char kLossTuned[] =
    "WebRTC-Bwe-LossBasedBweV2/AckedRateCandidate:false,MaxIncreaseFactor:1.02,DelayedIncreaseWindow:1s,"
    "InstantUpperBoundBwBalance:500000kbps/";
constexpr char kTail[] =
    "WebRTC-Orvan-SustainedRate/Enabled/WebRTC-Orvan-PaddingProbe/Enabled/WebRTC-Orvan-VideoBurst/skip:true/";

std::string Probing(const char* factor) {
  return std::string("WebRTC-ProbingScreenshareBwe/") + factor + ",2000,80,40,-60,3/";
}

std::string Build(const std::map<std::string, std::string>& bwe) {
  return BuildWebRtcFieldTrials([&bwe](const std::string& key) -> std::optional<std::string> {
    auto it = bwe.find(key);
    if (it == bwe.end()) return std::nullopt;
    return it->second;
  });
}

TEST(FieldTrialsTest, TextFollowsTheBweSection) {
  const std::string defaults = std::string(kFixed) + Probing("2.50") + kRate + kLossTuned + kTail;
  const struct {
    std::map<std::string, std::string> bwe;
    std::string want;
  } cases[] = {
      {{}, defaults},
      {{{"pacing_factor", "4"}}, std::string(kFixed) + Probing("4.00") + kRate + kLossTuned + kTail},
      {{{"pacing_factor", "10"}}, std::string(kFixed) + Probing("10.00") + kRate + kLossTuned + kTail},
      {{{"pacing_factor", "3.5x"}}, std::string(kFixed) + Probing("3.50") + kRate + kLossTuned + kTail},
      {{{"pacing_factor", "0.5"}}, defaults},
      {{{"pacing_factor", "11"}}, defaults},
      {{{"pacing_factor", "fast"}}, defaults},
      {{{"pacer_drain", "OFF"}}, defaults},
      {{{"pacer_drain", "off"}},
       std::string(kFixed) + Probing("2.50") + "WebRTC-Pacer-DrainQueue/Disabled/" + kRate + kLossTuned + kTail},
      {{{"loss_bwe", "native"}}, std::string(kFixed) + Probing("2.50") + kRate + kTail},
      {{{"loss_bwe", "off"}},
       std::string(kFixed) + Probing("2.50") + kRate + "WebRTC-Bwe-LossBasedBweV2/Enabled:false/" + kTail},
      {{{"diagnostics", "on"}}, defaults + "WebRTC-Orvan-BweDiagnostics/Enabled/"},
      {{{"diagnostics", "yes"}}, defaults},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const auto& [k, v] : c.bwe) keys += k + "=" + v + " ";
    EXPECT_EQ(Build(c.bwe), c.want) << keys;
  }
}

TEST(FieldTrialsTest, InstalledOnceWithTheConfigurationOfTheFirstEngine) {
  test::TempDir dir;
  internal::InternalConfig::instance().setConfigPath(
      dir.write("first.json", R"({"bwe": {"pacing_factor": "4", "diagnostics": "on"}})"));
  OrvanEngineHandle first = orvan_engine_create();
  ASSERT_NE(first, nullptr);
  const std::string installed = InstalledWebRtcFieldTrials();
  // ctest runs every test in a process of its own: this is the first engine.
  EXPECT_EQ(installed, std::string(kFixed) + Probing("4.00") + kRate + kLossTuned + kTail +
                           "WebRTC-Orvan-BweDiagnostics/Enabled/");

  internal::InternalConfig::instance().setConfigPath(
      dir.write("second.json", R"({"bwe": {"loss_bwe": "off", "pacer_drain": "off"}})"));
  OrvanEngineHandle second = orvan_engine_create();
  EXPECT_EQ(InstalledWebRtcFieldTrials(), installed) << "assembled once per process";
  orvan_engine_destroy(second);
  orvan_engine_destroy(first);
  internal::InternalConfig::instance().setConfigPath("");
}

}  // namespace
}  // namespace orvan::capi
