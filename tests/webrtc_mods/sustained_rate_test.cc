// The sustained-rate layer of the AIMD rate controller, fed by hand: its
// windows, loss overuse, decrease spacing and capacity. Runs against a
// libwebrtc with our sustained-rate change; skips without it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/webrtc_mods.h"

#if __has_include("api/transport/video_burst.h")
#include "api/field_trials_view.h"
#include "modules/remote_bitrate_estimator/aimd_rate_control.h"
#define ORVAN_HAVE_SUSTAINED_RATE 1
#endif

namespace orvan::test {
namespace {

#ifdef ORVAN_HAVE_SUSTAINED_RATE

using webrtc::BandwidthUsage;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::RateControlInput;
using webrtc::TimeDelta;
using webrtc::Timestamp;

class Trials : public webrtc::FieldTrialsView {
 public:
  explicit Trials(std::string sustained) : sustained_(std::move(sustained)) {}
  std::string Lookup(absl::string_view key) const override {
    return key == "WebRTC-Orvan-SustainedRate" ? sustained_ : std::string();
  }

 private:
  std::string sustained_;
};

constexpr TimeDelta kFeedbackInterval = TimeDelta::Millis(50);

// A rate controller at `startKbps` that has seen `seconds` of transport
// feedback carrying `kbps` of which `loss` was lost.
struct Fed {
  Fed(const char* trial, int startKbps, int kbps, double loss, double seconds) : trials(trial), rc(&trials, true) {
    rc.SetStartBitrate(DataRate::KilobitsPerSec(startKbps));
    for (Timestamp t = start; t < start + TimeDelta::Micros(static_cast<int64_t>(seconds * 1e6)); t += kFeedbackInterval) {
      const DataSize sent = DataRate::KilobitsPerSec(kbps) * kFeedbackInterval;
      const DataSize lost = DataSize::Bytes(static_cast<int64_t>(sent.bytes() * loss));
      rc.OnPacketReceived(t, sent - lost);
      rc.OnFeedbackLoss(t, sent - lost, lost);
      now = t;
    }
  }
  int64_t overuse(TimeDelta after, int ackedKbps) {
    now += after;
    const RateControlInput input(BandwidthUsage::kBwOverusing, DataRate::KilobitsPerSec(ackedKbps));
    return rc.Update(&input, now).kbps();
  }
  const Timestamp start = Timestamp::Seconds(100);
  Timestamp now = start;
  Trials trials;
  webrtc::AimdRateControl rc;
};

TEST(SustainedRate, WithoutTheFlagNothingIsKeptAndEveryQueryAnswersNo) {
  if (!internal::HasWebRtcMod("sustained-rate")) GTEST_SKIP() << "the linked libwebrtc lacks our 'sustained-rate' change";
  Fed fed("", 4000, 4000, 0.06, 2.5);
  EXPECT_FALSE(fed.rc.SustainedRate());
  EXPECT_FALSE(fed.rc.SustainedLoss());
  EXPECT_FALSE(fed.rc.NoCapacityYet());
  EXPECT_FALSE(fed.rc.SustainedEnough());
  EXPECT_FALSE(fed.rc.SustainedProbing());
  EXPECT_FALSE(fed.rc.SustainedLossOveruse());
  // Upstream's decrease: 0.85 x the acknowledged rate.
  EXPECT_EQ(fed.overuse(TimeDelta::Millis(50), 3000), 2550);
}

TEST(SustainedRate, WindowsMeasureWhatWasSustainedAndLossBeyondTheThresholdIsAnOveruse) {
  if (!internal::HasWebRtcMod("sustained-rate")) GTEST_SKIP() << "the linked libwebrtc lacks our 'sustained-rate' change";
  struct Case {
    const char* name;
    double loss;
    double seconds;
    bool windowFull;
    bool overuse;
  };
  const Case cases[] = {
      {"a window not yet 2 s long answers nothing", 0.06, 1.5, false, false},
      {"clean link", 0.0, 2.5, true, false},
      {"4 % loss is under the 5 % threshold", 0.04, 2.5, true, false},
      {"6 % loss is an overuse", 0.06, 2.5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed("Enabled", 4000, 4000, c.loss, c.seconds);
    ASSERT_EQ(fed.rc.SustainedRate().has_value(), c.windowFull);
    if (c.windowFull) {
      EXPECT_NEAR(fed.rc.SustainedRate()->kbps(), 4000 * (1 - c.loss), 4000 * 0.03);
      EXPECT_NEAR(*fed.rc.SustainedLoss(), c.loss, 0.005);
    }
    EXPECT_EQ(fed.rc.SustainedLossOveruse(), c.overuse);
    EXPECT_TRUE(fed.rc.NoCapacityYet());
  }
}

TEST(SustainedRate, DecreasesAreSpacedAndAMeasuredOneSetsTheCapacity) {
  if (!internal::HasWebRtcMod("sustained-rate")) GTEST_SKIP() << "the linked libwebrtc lacks our 'sustained-rate' change";
  // The sender uses the whole 4 Mbit/s estimate: the decrease is measured,
  // from what bob sustained, and sets the capacity to it.
  Fed loaded("Enabled", 4000, 4000, 0.0, 2.5);
  const int64_t first = loaded.overuse(TimeDelta::Millis(50), 3900);
  EXPECT_NEAR(first, 0.85 * loaded.rc.LinkCapacity()->kbps() - 5, 2);
  EXPECT_NEAR(loaded.rc.LinkCapacity()->kbps(), 4000, 4000 * 0.03);
  EXPECT_FALSE(loaded.rc.NoCapacityYet());
  // 600 ms later: suppressed, the estimate holds.
  EXPECT_EQ(loaded.overuse(TimeDelta::Millis(600), 3000), first);
  // A second after the first: decreases again.
  EXPECT_LT(loaded.overuse(TimeDelta::Millis(500), 3000), first);

  // A sender using under 90 % of a 5 Mbit/s estimate without loss: not
  // loaded, so the decrease starts from the estimate and sets no capacity.
  Fed light("Enabled", 5000, 4000, 0.0, 2.5);
  EXPECT_EQ(light.overuse(TimeDelta::Millis(50), 3000), 4245);  // 0.85 x 5000 - 5
  EXPECT_TRUE(light.rc.NoCapacityYet());
}

TEST(SustainedRate, AnOveruseWhileThePaddingProbeFillsTheLinkMeasuresIt) {
  if (!internal::HasWebRtcMod("padding-probe")) GTEST_SKIP() << "the linked libwebrtc lacks our 'padding-probe' change";
  // The start-up probe has taken the estimate to 2 Mbit/s over a link that
  // delivers 1.7: the window's send rate is the link's (what waits in its
  // queue is in no feedback yet), under 90 % of the estimate. Only the
  // padding tells that the sender filled the link; without it the capacity
  // stays unknown and the start-up probe never ends.
  struct Case {
    const char* name;
    bool padding;
    int64_t estimate;  // after the overuse, kbps
    bool capacity;
  };
  const Case cases[] = {
      {"media alone: an app-limited sender, not measured", false, 1695, false},  // 0.85 x 2000 - 5
      {"padding up to the estimate: measured, the capacity is what arrived", true, 1440, true},  // 0.85 x 1700 - 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed("Enabled", 2000, 1700, 0.0, 2.5);
    fed.rc.SetPaddingProbeActive(c.padding);
    EXPECT_NEAR(fed.overuse(TimeDelta::Millis(50), 1700), c.estimate, 1700 * 0.03);
    EXPECT_EQ(fed.rc.NoCapacityYet(), !c.capacity);
    if (c.capacity) EXPECT_NEAR(fed.rc.LinkCapacity()->kbps(), 1700, 1700 * 0.03);
  }
}

#else

TEST(SustainedRate, WithoutTheFlagNothingIsKeptAndEveryQueryAnswersNo) {
  GTEST_SKIP() << "the linked libwebrtc lacks our 'sustained-rate' change";
}

#endif

}  // namespace
}  // namespace orvan::test
