// The media engine's field-trial text: the exact bytes per [bwe] setting, and
// one installation per process that later configuration does not change.
#include "c_api/field_trials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
// By default burst pacing, its frame-skip gate, the sustained-rate layer and
// its padding probe are off.
constexpr char kTail[] = "WebRTC-Orvan-VideoBurst/rate:0/";
constexpr char kBurst[] = "WebRTC-Orvan-VideoBurst/skip:false,big_frame:100ms/";
constexpr char kSustained[] = "WebRTC-Orvan-SustainedRate/Enabled/";
constexpr char kProbe[] = "WebRTC-Orvan-PaddingProbe/Enabled/";
constexpr char kSkip[] = "WebRTC-Orvan-VideoBurst/skip:true,big_frame:100ms/";
constexpr char kPlain[] =
    "WebRTC-Orvan-VideoBurst/skip:false,big_frame:300ms,skip_rise:0ms,skip_rearm:0ms,cap_keep:inf,floor:false,"
    "drain_target:false,sent_in_flight:true/";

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
  const std::string head = std::string(kFixed) + Probing("2.50") + kRate + kLossTuned;
  const std::string defaults = head + kTail;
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
      // Our rate-control changes, each behind its switch; only "on" and "off" count.
      {{{"sustained_rate", "on"}}, head + kSustained + kProbe + kTail},
      {{{"sustained_rate", "ON"}}, defaults},
      {{{"sustained_rate", "on"}, {"padding_probe", "off"}}, head + kSustained + kTail},
      {{{"padding_probe", "on"}}, defaults},
      {{{"burst_skip", "on"}}, defaults},
      {{{"video_burst", "on"}}, head + kBurst},
      {{{"video_burst", "On"}}, defaults},
      {{{"video_burst", "on"}, {"burst_skip", "on"}}, head + kSkip},
      {{{"video_burst", "on"}, {"burst_big_frame", "300"}},
       head + "WebRTC-Orvan-VideoBurst/skip:false,big_frame:300ms/"},
      {{{"video_burst", "on"}, {"burst_big_frame", "10"}, {"burst_skip", "on"}},
       head + "WebRTC-Orvan-VideoBurst/skip:true,big_frame:10ms/"},
      {{{"video_burst", "on"}, {"burst_big_frame", "9"}}, head + kBurst},
      {{{"video_burst", "on"}, {"burst_big_frame", "1001"}}, head + kBurst},
      {{{"video_burst", "on"}, {"burst_big_frame", "soon"}}, head + kBurst},
      {{{"sustained_rate", "on"}, {"video_burst", "on"}, {"burst_skip", "on"}, {"diagnostics", "on"}},
       head + kSustained + kProbe + kSkip + "WebRTC-Orvan-BweDiagnostics/Enabled/"},
      // The plain rules: every parameter the mended rules added, at the value
      // that undoes it, and libwebrtc's 300 ms burst opening.
      {{{"video_burst", "on"}, {"burst_rules", "plain"}}, head + kPlain},
      {{{"video_burst", "on"}, {"burst_rules", "plain"}, {"burst_skip", "on"}},
       head +
           "WebRTC-Orvan-VideoBurst/skip:true,big_frame:300ms,skip_rise:0ms,skip_rearm:0ms,cap_keep:inf,"
           "floor:false,drain_target:false,sent_in_flight:true/"},
      {{{"burst_rules", "plain"}}, defaults},
      {{{"video_burst", "on"}, {"burst_rules", "Plain"}}, head + kBurst},
      // Each parameter has its own key, over either form.
      {{{"video_burst", "on"},
        {"burst_skip_rise", "100"},
        {"burst_skip_rearm", "0"},
        {"burst_cap_keep", "never"},
        {"burst_floor", "off"},
        {"burst_drain", "cap"},
        {"burst_in_flight", "sent"}},
       head +
           "WebRTC-Orvan-VideoBurst/skip:false,big_frame:100ms,skip_rise:100ms,skip_rearm:0ms,cap_keep:inf,"
           "floor:false,drain_target:false,sent_in_flight:true/"},
      {{{"video_burst", "on"},
        {"burst_rules", "plain"},
        {"burst_big_frame", "100"},
        {"burst_skip_rise", "250"},
        {"burst_skip_rearm", "4000"},
        {"burst_cap_keep", "5000"},
        {"burst_floor", "on"},
        {"burst_drain", "target"},
        {"burst_in_flight", "feedback"}},
       head + "WebRTC-Orvan-VideoBurst/skip:false,big_frame:100ms,skip_rise:250ms,skip_rearm:4000ms,cap_keep:5000ms/"},
      // Values that do not read are left out: the form's value holds.
      {{{"video_burst", "on"},
        {"burst_skip_rise", "-1"},
        {"burst_skip_rearm", "4s"},
        {"burst_cap_keep", "60001"},
        {"burst_floor", "no"},
        {"burst_drain", ""},
        {"burst_in_flight", "all"}},
       head + kBurst},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const auto& [k, v] : c.bwe) keys += k + "=" + v + " ";
    EXPECT_EQ(Build(c.bwe), c.want) << keys;
  }
}

// In a process where no engine was made yet: whether the first engine
// installs its configuration's text and a second engine with another
// configuration leaves it as it is; says on stderr what differed.
bool FirstEngineInstallsOnce() {
  test::TempDir dir;
  internal::InternalConfig::instance().setConfigPath(
      dir.write("first.json", R"({"bwe": {"pacing_factor": "4", "diagnostics": "on"}})"));
  OrvanEngineHandle first = orvan_engine_create();
  const std::string installed = InstalledWebRtcFieldTrials();
  const std::string want = std::string(kFixed) + Probing("4.00") + kRate + kLossTuned + kTail +
                           "WebRTC-Orvan-BweDiagnostics/Enabled/";
  internal::InternalConfig::instance().setConfigPath(
      dir.write("second.json", R"({"bwe": {"loss_bwe": "off", "pacer_drain": "off"}})"));
  OrvanEngineHandle second = orvan_engine_create();
  const std::string afterSecond = InstalledWebRtcFieldTrials();
  orvan_engine_destroy(second);
  orvan_engine_destroy(first);
  internal::InternalConfig::instance().setConfigPath("");
  const auto same = [](const char* what, const std::string& got, const std::string& wanted) {
    if (got == wanted) return true;
    std::fprintf(stderr, "%s:\n  got    %s\n  wanted %s\n", what, got.c_str(), wanted.c_str());
    return false;
  };
  return first != nullptr && same("first engine", installed, want) &&
         same("after a second engine", afterSecond, installed);
}

TEST(FieldTrialsTest, InstalledOnceWithTheConfigurationOfTheFirstEngine) {
  // The text is the process's from its first engine on, and other tests of
  // this binary make engines: the check runs in a fresh run of the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool ok = FirstEngineInstallsOnce();
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvan::capi
