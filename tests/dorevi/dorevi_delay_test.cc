// The echo delay taken from the subband filter's peak tap (delay_method 2):
// found on a synthetic room, followed when the room's delay changes, and
// not found where the filter cannot show it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "orvan/dorevi/aec_uplink.h"
#include "support/echo/echo_scenario.h"
#include "support/echo/speech.h"

namespace orvan::test {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = kRate / 100;

aec_uplink_config PeakTapConfig(int filter_mode, int filter_length) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = kRate;
  c.processing_rate_hz = 16000;
  c.filter_mode = filter_mode;
  c.filter_length = filter_length;
  c.delay_method = 2;
  c.ans_enabled = 0;
  c.agc_enabled = 0;
  return c;
}

EchoScenario Room(double delay_ms, double changed_delay_ms, double change_at_s, double seconds, bool far_silent) {
  EchoScenarioSettings s;
  s.sample_rate_hz = kRate;
  s.seconds = seconds;
  s.path.delay_ms = delay_ms;
  s.far_signal = SpokenSentences(Talker::kFarEnd, kRate);
  if (change_at_s >= 0) {
    s.change_at_s = change_at_s;
    s.changed_path = s.path;
    s.changed_path.delay_ms = changed_delay_ms;
  }
  if (far_silent) s.far_until_s = 0;
  return MakeEchoScenario(s);
}

struct Snapshot {
  double at_s;
  aec_echo_stats stats;
};

// Runs the room through the uplink; the echo statistics at each `at` time
// and the processed capture.
std::vector<Snapshot> RunRoom(const aec_uplink_config& config, const EchoScenario& room, const std::vector<double>& at,
                          std::vector<int16_t>* out) {
  aec_uplink* raw = nullptr;
  EXPECT_EQ(aec_uplink_create(&config, &raw), AEC_OK);
  std::unique_ptr<aec_uplink, decltype(&aec_uplink_destroy)> uplink(raw, &aec_uplink_destroy);
  std::vector<Snapshot> snapshots;
  out->assign(room.capture.size(), 0);
  size_t next = 0;
  for (int f = 0; f < room.FrameCount(); ++f) {
    const size_t o = static_cast<size_t>(f) * kFrame;
    EXPECT_EQ(aec_uplink_process_render_audio(uplink.get(), 0, room.render.data() + o, kFrame), AEC_OK);
    EXPECT_EQ(aec_uplink_process_capture_audio(uplink.get(), room.capture.data() + o, out->data() + o, kFrame, 0),
              AEC_OK);
    const double t = static_cast<double>(f + 1) / 100.0;
    while (next < at.size() && t >= at[next]) {
      Snapshot s{at[next], {}};
      EXPECT_EQ(aec_uplink_get_echo_stats(uplink.get(), &s.stats), AEC_OK);
      snapshots.push_back(s);
      ++next;
    }
  }
  return snapshots;
}

TEST(PeakTapDelay, FoundOnARoomAndFollowedWhenItsDelayChanges) {
  constexpr double kChangeAtS = 10;
  constexpr double kEndS = 30;
  const EchoScenario room = Room(60, 140, kChangeAtS, kEndS, false);
  std::vector<int16_t> out;
  const auto snaps = RunRoom(PeakTapConfig(1, 256), room, {kChangeAtS - 0.1, kEndS - 0.1}, &out);
  ASSERT_EQ(snaps.size(), 2u);
  for (const Snapshot& s : snaps) {
    std::printf("at %.1f s: delay %d ms (found %d), ERLE %.1f dB\n", s.at_s, s.stats.delay_ms, s.stats.delay_found,
                s.stats.erle_db);
  }
  // The filter's taps are 4 ms apart and its peak sits at the direct path
  // or within the first reflections behind it.
  EXPECT_EQ(snaps[0].stats.delay_found, 1);
  EXPECT_GE(snaps[0].stats.delay_ms, 56);
  EXPECT_LE(snaps[0].stats.delay_ms, 76);
  EXPECT_GE(snaps[1].stats.delay_ms, 136);
  EXPECT_LE(snaps[1].stats.delay_ms, 156);
  // The unaligned filter removes less than an aligned one, but the echo
  // stays removed across the change (the suppressor follows the delay).
  const double before = ErleDb(room.capture, out, kRate, kChangeAtS - 4, kChangeAtS);
  const double after = ErleDb(room.capture, out, kRate, kEndS - 4, kEndS);
  std::printf("ERLE before the change %.1f dB, after %.1f dB\n", before, after);
  for (int s = 0; s < kEndS; s += 2) std::printf("  %2d-%2d s: %.1f dB\n", s, s + 2, ErleDb(room.capture, out, kRate, s, s + 2));
  EXPECT_GT(before, 6);
  EXPECT_GT(after, 15);
}

TEST(PeakTapDelay, NoDelayWhereTheFilterCannotShowOne) {
  struct Case {
    const char* name;
    int filter_mode;
    int filter_length;
    double delay_ms;
    bool far_silent;
  };
  const Case cases[] = {
      // The block filter has no taps to read.
      {"block filter", 0, 128, 60, false},
      // 256 taps: more than the controller follows.
      {"filter of 1024 ms", 1, 1024, 60, false},
      // A silent far end leaves an idle filter: no votes.
      {"silent far end", 1, 256, 60, true},
      // An echo beyond the filter is not cancelled: no votes either.
      {"echo beyond the filter", 1, 96, 200, false},
  };
  for (const Case& c : cases) {
    const EchoScenario room = Room(c.delay_ms, 0, -1, 8, c.far_silent);
    std::vector<int16_t> out;
    const auto snaps = RunRoom(PeakTapConfig(c.filter_mode, c.filter_length), room, {7.9}, &out);
    ASSERT_EQ(snaps.size(), 1u) << c.name;
    EXPECT_EQ(snaps[0].stats.delay_found, 0) << c.name << " reported " << snaps[0].stats.delay_ms << " ms";
  }
}

}  // namespace
}  // namespace orvan::test
