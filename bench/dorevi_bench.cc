// The uplink library ("dorevi", as the SDK configures it) per 10 ms frame at
// 48 kHz mono against AEC3 alone and SpeexDSP (and libzembra when built) in
// the same run: each round processes the same single-talk room with fresh
// instances, the cancellers taking turns. Prints the median real-time factor
// per canceller, the median per-round ratios of the uplink against each
// reference with their spread, then the quality table of every room
// (ERLE, settling time, near-end level in double talk, noise reduction),
// and a stereo far end whose channels reach the microphone by different
// paths, with the channels kept apart (stereo_render) and reduced to their
// mean.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "echo_comparison.h"
#include "interleaved_runs.h"

namespace {

struct Timed {
  orvan::test::EchoCanceller canceller;
  std::vector<double> rtf;
};

void PrintQualityTable() {
  bool spoken = false;
  std::vector<orvan::test::EchoScenario> rooms;
  for (const auto& room : orvan::test::Rooms()) rooms.push_back(orvan::test::MakeRoom(room.room, &spoken));
  std::vector<std::string> names;
  std::vector<std::vector<orvan::test::RoomResult>> rows;
  for (const auto& canceller : orvan::test::ComparedCancellers(true)) {
    std::vector<orvan::test::RoomResult> row;
    for (size_t i = 0; i < rooms.size(); ++i) {
      auto step = canceller.make();
      const std::vector<int16_t> out = step ? orvan::test::ProcessScenario(rooms[i], *step) : std::vector<int16_t>{};
      row.push_back(out.empty() ? orvan::test::RoomResult{}
                                : orvan::test::Measure(orvan::test::Rooms()[i].room, rooms[i], out));
    }
    names.push_back(canceller.name);
    rows.push_back(row);
  }
  std::printf("\nrooms of %s (near dB: output minus near-end level in double talk; noise -dB: noise removed "
              "in pauses; speech dB: speech level change)\n%s",
              spoken ? "espeak-ng speech" : "speech stand-ins", orvan::test::FormatTable(names, orvan::test::Rooms(), rows).c_str());
}

// Two independent speech stand-ins played left and right, each through its
// own echo path; the uplink as the SDK configures it but with two render
// channels.
void PrintStereoRoom() {
  orvan::test::EchoScenarioSettings left, right;
  left.seed = 1;
  right.seed = 2;
  left.path.tail_ms = 30;
  right.far_level_dbfs = -22;
  right.path.delay_ms = 70;
  right.path.gain_db = -8;
  right.path.tail_ms = 30;
  const orvan::test::EchoScenario a = orvan::test::MakeEchoScenario(left), b = orvan::test::MakeEchoScenario(right);
  const int rate = a.sample_rate_hz;
  std::vector<int16_t> render(2 * a.render.size()), capture(a.capture.size());
  for (size_t i = 0; i < capture.size(); ++i) {
    render[2 * i] = a.render[i];
    render[2 * i + 1] = b.render[i];
    capture[i] = static_cast<int16_t>(std::clamp(a.capture[i] + b.capture[i], -32768, 32767));
  }
  const double seconds = static_cast<double>(capture.size()) / rate;
  std::printf("\nstereo far end, 48 kHz, %.0f s (two speech stand-ins, paths 60 ms/-6 dB and 70 ms/-8 dB, 30 ms tails); ERLE over "
              "the second half\n", seconds);
  std::printf("%-34s %12s %12s\n", "uplink", "ERLE dB", "linear dB");
  // channels 2: the stereo room; 1: the left channel's room alone, the
  // ceiling of what the preset's filter reaches on one path.
  struct Row {
    const char* name;
    int channels, stereo;
  };
  const Row rows[] = {{"two references (stereo_render 1)", 2, 1},
                      {"channels' mean (stereo_render 0)", 2, 0},
                      {"left channel alone, mono uplink", 1, 0}};
  for (const Row& row : rows) {
    const std::vector<int16_t>& in = row.channels == 2 ? capture : a.capture;
    const std::vector<int16_t>& far = row.channels == 2 ? render : a.render;
    double erle[2] = {};
    for (int linear : {0, 1}) {
      aec_uplink_config c = orvan::test::SdkUplinkConfig(2);
      c.render_channels = row.channels;
      c.stereo_render = row.stereo;
      c.linear_output_only = linear;
      aec_uplink* raw = nullptr;
      const int created = aec_uplink_create(&c, &raw);
      std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)> uplink(raw, aec_uplink_destroy);
      if (!raw || (created != AEC_OK && created != AEC_WARN_AI_NLP_UNAVAILABLE)) {
        std::fprintf(stderr, "%s: could not be created: %d\n", row.name, created);
        return;
      }
      const size_t frame = static_cast<size_t>(rate / 100);
      std::vector<int16_t> out(in.size());
      for (size_t at = 0; at + frame <= in.size(); at += frame) {
        if (aec_uplink_process_render_audio(raw, 0, &far[static_cast<size_t>(row.channels) * at], frame) != AEC_OK ||
            aec_uplink_process_capture_audio(raw, &in[at], &out[at], frame, 0) != AEC_OK) {
          std::fprintf(stderr, "%s: processing failed\n", row.name);
          return;
        }
      }
      erle[linear] = orvan::test::ErleDb(in, out, rate, seconds / 2, seconds);
    }
    std::printf("%-34s %12.1f %12.1f\n", row.name, erle[0], erle[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvan::bench::RoundsFromCommandLine(argc, argv);
  if (rounds == 0) return 2;
  const orvan::test::EchoScenario scenario = orvan::test::MakeRoom(orvan::test::Room::kSingleTalk, nullptr);
  const double audio_seconds = static_cast<double>(scenario.FrameCount()) / 100.0;

  std::vector<Timed> timed;
  for (auto& c : orvan::test::ComparedCancellers(true)) timed.push_back({c, {}});
  // The gain control's cost (virtual microphone mode, the costliest): the
  // uplink with it on, and an uplink that only splits, runs the gain
  // control and merges against one that only splits and merges.
  const size_t with_agc = timed.size();
  const auto uplink_with = [](int aec, int agc) {
    aec_uplink_config c = orvan::test::SdkUplinkConfig(2);
    c.aec_enabled = aec;
    c.ans_enabled = aec;
    c.agc_enabled = agc;
    return orvan::test::UplinkStep(c, agc ? 2 : 0);
  };
  timed.push_back({{"uplink + AGC", [uplink_with] { return uplink_with(1, 1); }}, {}});
  timed.push_back({{"AGC alone", [uplink_with] { return uplink_with(0, 1); }}, {}});
  timed.push_back({{"split+merge alone", [uplink_with] { return uplink_with(0, 0); }}, {}});
  std::vector<std::function<bool(int)>> measurements;
  for (Timed& t : timed) {
    measurements.push_back([&t, &scenario, audio_seconds](int) {
      auto step = t.canceller.make();
      if (!step) {
        std::fprintf(stderr, "%s: could not be created\n", t.canceller.name.c_str());
        return false;
      }
      const auto start = std::chrono::steady_clock::now();
      const std::vector<int16_t> out = orvan::test::ProcessScenario(scenario, *step);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (out.empty()) {
        std::fprintf(stderr, "%s: processing failed\n", t.canceller.name.c_str());
        return false;
      }
      t.rtf.push_back(seconds / audio_seconds);
      return true;
    });
  }
  if (!orvan::bench::RunInTurns(rounds, measurements)) return 1;

  std::printf("48 kHz mono, %.0f s of single talk per round, %d rounds in turns\n", audio_seconds, rounds);
  std::printf("%-18s %s\n", "", "real-time factor (time per 10 ms frame / 10 ms)");
  for (const Timed& t : timed) {
    std::printf("%-18s %s\n", t.canceller.name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(t.rtf), 5).c_str());
  }
  for (size_t ref = 1; ref < with_agc; ++ref) {
    std::printf("%s / %s: %s\n", timed[0].canceller.name.c_str(), timed[ref].canceller.name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(timed[0].rtf, timed[ref].rtf))).c_str());
  }
  const auto ratio = [&timed](size_t a, size_t b) {
    std::printf("%s / %s: %s\n", timed[a].canceller.name.c_str(), timed[b].canceller.name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(timed[a].rtf, timed[b].rtf))).c_str());
  };
  ratio(with_agc, 0);
  ratio(with_agc + 1, with_agc + 2);
  std::vector<double> agc_share;
  for (size_t r = 0; r < timed[with_agc + 1].rtf.size(); ++r) {
    agc_share.push_back(timed[with_agc + 1].rtf[r] - timed[with_agc + 2].rtf[r]);
  }
  std::printf("the gain control's own real-time factor (AGC alone minus split+merge): %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(agc_share), 5).c_str());
  PrintQualityTable();
  PrintStereoRoom();
  return 0;
}
