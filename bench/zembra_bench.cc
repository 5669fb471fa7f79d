// Real-time factor of echo cancellation per 10 ms frame at 48 kHz mono:
// libzembra (both variants, each also with a neural residual echo estimator
// of the shape its model files have, where libwebrtc carries the hook) against
// its references in the same run, AEC3
// through libwebrtc's audio processing directly and SpeexDSP's echo
// canceller with its residual-echo suppressor. Each round processes the same
// synthetic echo with fresh instances; the implementations take turns.
// Prints per implementation the median real-time factor and ERLE, and the
// median per-round ratios against each reference with their spread.
//
// Then the rooms of dorevi-bench (espeak-ng speech where it is installed):
// every libzembra variant beside AEC3 alone, room by room, in turns over the
// same rounds; medians of the measures of echo_comparison.h, the ERLE and
// near-end differences to AEC3 alone, and the real-time factor ratios.
//
// Two estimator models: the hand-set one, one dense layer (every weight is
// multiplied, zero or not) and a logistic, set by hand so that a bin's share
// of echo grows with how far the linear echo estimate stands above the
// filter's output; and the trained one shipped beside libzembra
// (zembra/models, made by zembra-model-trainer on rooms other than these).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interleaved_runs.h"
#include "echo_comparison.h"
#include "support/echo/echo_scenario.h"
#include "synthetic_model.h"
#include "zembra/zembra.h"

namespace {

constexpr int kRateHz = 48000;
constexpr double kConvergedFromS = 4.0;
// The hand-set model: logistic(3 * (log linear echo - log filter output) + 1).
constexpr float kModelEchoAgainstOutput = 3.f;
constexpr float kModelBias = 1.f;
// The trained model, beside the library in the build tree.
constexpr char kTrainedModel[] = ZEMBRA_TRAINED_MODEL;

// One implementation under test: makes a fresh step (and owns what it needs).
struct Candidate {
  std::string name;
  std::function<std::shared_ptr<orvan::test::EchoFrameStep>()> make;
  std::vector<double> rtf;
  double erle = 0;
  // With a model: the position of the same variant without one.
  std::optional<size_t> without_model;
};

std::shared_ptr<orvan::test::EchoFrameStep> ZembraStep(bool full, const char* model = nullptr,
                                                       int tuned = 1) {
  std::shared_ptr<zembra> z(full ? zembra_create_full(kRateHz, 1, 1, model, tuned)
                                 : zembra_create(kRateHz, 1, model, tuned),
                            zembra_destroy);
  if (!z) return nullptr;
  return std::make_shared<orvan::test::EchoFrameStep>(
      [z](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
        return zembra_feed_render(z.get(), render, n) == 0 &&
               zembra_process_capture(z.get(), capture, out, n) == 0;
      });
}

// One canceller on every room, per round: the measures and the time taken.
struct RoomRuns {
  std::string name;
  std::function<std::shared_ptr<orvan::test::EchoFrameStep>()> make;
  std::vector<std::vector<orvan::test::RoomResult>> results;  // [room][round]
  std::vector<double> rtf;                                   // per round, all rooms
};

double MedianOf(const std::vector<orvan::test::RoomResult>& runs,
                double orvan::test::RoomResult::*field) {
  std::vector<double> values;
  for (const auto& r : runs) values.push_back(r.*field);
  return orvan::bench::SpreadOf(values).median;
}

void PrintRooms(const std::vector<RoomRuns>& runs, bool spoken, int rounds) {
  using orvan::test::RoomResult;
  std::printf("\nrooms of %s, %d rounds in turns (medians; ERLE and near dB also as the "
              "difference to %s)\n",
              spoken ? "espeak-ng speech" : "speech stand-ins (espeak-ng missing)", rounds,
              runs[0].name.c_str());
  std::printf("%-17s %-20s %8s %8s %9s %9s %9s %9s %9s\n", "room", "canceller", "ERLE dB",
              "vs ref", "settle s", "near dB", "vs ref", "noise -dB", "speech dB");
  const auto& rooms = orvan::test::Rooms();
  for (size_t room = 0; room < rooms.size(); ++room) {
    const bool noisy = orvan::test::IsNoiseRoom(rooms[room].room);
    const bool double_talk = rooms[room].room == orvan::test::Room::kDoubleTalk;
    const double ref_erle = MedianOf(runs[0].results[room], &RoomResult::erle_db);
    const double ref_near = MedianOf(runs[0].results[room], &RoomResult::near_change_db);
    for (const RoomRuns& c : runs) {
      const auto& r = c.results[room];
      const double erle = MedianOf(r, &RoomResult::erle_db);
      const double settle = MedianOf(r, &RoomResult::converged_s);
      const double near = MedianOf(r, &RoomResult::near_change_db);
      char e[16] = "-", de[16] = "-", st[16] = "-", n[16] = "-", dn[16] = "-", nd[16] = "-",
           sp[16] = "-";
      if (!noisy) {
        std::snprintf(e, sizeof e, "%.1f", erle);
        std::snprintf(de, sizeof de, "%+.1f", erle - ref_erle);
        if (settle < 0) std::snprintf(st, sizeof st, "never");
        else std::snprintf(st, sizeof st, "%.1f", settle);
      } else {
        std::snprintf(nd, sizeof nd, "%.1f", MedianOf(r, &RoomResult::noise_drop_db));
        std::snprintf(sp, sizeof sp, "%+.1f", MedianOf(r, &RoomResult::speech_change_db));
      }
      if (double_talk) {
        std::snprintf(n, sizeof n, "%+.1f", near);
        std::snprintf(dn, sizeof dn, "%+.1f", near - ref_near);
      }
      std::printf("%-17s %-20s %8s %8s %9s %9s %9s %9s %9s\n", rooms[room].name, c.name.c_str(),
                  e, de, st, n, dn, nd, sp);
    }
  }
  // The near column above is the whole stretch, where echo left in the talker's
  // pauses counts as talker; here the talker while speaking and the pauses apart.
  for (size_t room = 0; room < rooms.size(); ++room) {
    if (rooms[room].room != orvan::test::Room::kDoubleTalk) continue;
    std::printf("\n%s, near talker (dB against the near-end track; medians, IQR of rounds):\n"
                "%-20s %9s %9s %9s %15s %9s\n",
                rooms[room].name, "canceller", "whole", "speaking", "vs ref", "speaking IQR",
                "pauses");
    const auto& ref = runs[0].results[room];
    const double ref_talking = MedianOf(ref, &RoomResult::near_talking_db);
    for (const RoomRuns& c : runs) {
      const auto& r = c.results[room];
      std::vector<double> talking;
      for (const auto& one : r) talking.push_back(one.near_talking_db);
      const orvan::bench::Spread spread = orvan::bench::SpreadOf(talking);
      std::printf("%-20s %+9.2f %+9.3f %+9.3f %7.3f..%-7.3f %+9.2f\n", c.name.c_str(),
                  MedianOf(r, &RoomResult::near_change_db), spread.median,
                  spread.median - ref_talking, spread.q1, spread.q3,
                  MedianOf(r, &RoomResult::pause_echo_db));
    }
  }
  for (size_t c = 1; c < runs.size(); ++c) {
    std::printf("%s / %s (real-time factor, all rooms): %s\n", runs[c].name.c_str(),
                runs[0].name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(
                                           orvan::bench::Ratios(runs[c].rtf, runs[0].rtf)))
                    .c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvan::bench::RoundsFromCommandLine(argc, argv);
  if (rounds == 0) return 2;
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario({});
  char model_path[] = "/tmp/zembra-bench-XXXXXX.tflite";
  const int model_fd = mkstemps(model_path, 7);
  synthetic_estimator estimator;
  synthetic_estimator_defaults(&estimator, kModelBias);
  estimator.echo_against_output = kModelEchoAgainstOutput;
  if (model_fd < 0 || synthetic_estimator_write(&estimator, model_path) != 0) {
    std::fprintf(stderr, "cannot write the estimator's model\n");
    return 1;
  }
  close(model_fd);
  const double audio_seconds = static_cast<double>(scenario.FrameCount()) / 100.0;

  std::vector<Candidate> candidates = {
      {"libzembra", [] { return ZembraStep(false); }, {}, 0, {}},
      {"libzembra full", [] { return ZembraStep(true); }, {}, 0, {}},
      {"libzembra+model", [&model_path] { return ZembraStep(false, model_path); }, {}, 0, 0},
      {"libzembra+trained", [] { return ZembraStep(false, kTrainedModel); }, {}, 0, 0},
      {"libzembra full+model", [&model_path] { return ZembraStep(true, model_path); }, {}, 0, 1},
      {"libzembra full+trained", [] { return ZembraStep(true, kTrainedModel); }, {}, 0, 1},
      {"AEC3 direct", [] { return orvan::test::Aec3Step(); }, {}, 0, {}},
      {"SpeexDSP", orvan::test::SpeexStep, {}, 0, {}},
  };
  std::vector<std::function<bool(int)>> measurements;
  for (Candidate& c : candidates) {
    measurements.push_back([&c, &scenario, audio_seconds](int round) {
      auto step = c.make();
      if (!step) {
        std::fprintf(stderr, "%s: could not be created\n", c.name.c_str());
        return false;
      }
      const auto start = std::chrono::steady_clock::now();
      const std::vector<int16_t> out = orvan::test::ProcessScenario(scenario, *step);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (out.empty()) {
        std::fprintf(stderr, "%s: processing failed\n", c.name.c_str());
        return false;
      }
      c.rtf.push_back(seconds / audio_seconds);
      if (round == 0) {
        c.erle = orvan::test::ErleDb(scenario.capture, out, kRateHz, kConvergedFromS,
                                     audio_seconds);
      }
      return true;
    });
  }
  // The rooms, each canceller's turn running all of them.
  bool spoken = false;
  std::vector<orvan::test::EchoScenario> rooms;
  for (const auto& room : orvan::test::Rooms()) {
    rooms.push_back(orvan::test::MakeRoom(room.room, &spoken));
  }
  const std::string model = model_path;
  std::vector<RoomRuns> room_runs = {
      {"AEC3 alone", [] { return orvan::test::Aec3Step(); }, {}, {}},
      {"libzembra", [] { return ZembraStep(false); }, {}, {}},
      {"libzembra untuned", [] { return ZembraStep(false, nullptr, 0); }, {}, {}},
      {"libzembra full", [] { return ZembraStep(true); }, {}, {}},
      {"libzembra+model", [model] { return ZembraStep(false, model.c_str()); }, {}, {}},
      {"libzembra full+model", [model] { return ZembraStep(true, model.c_str()); }, {}, {}},
      {"libzembra+trained", [] { return ZembraStep(false, kTrainedModel); }, {}, {}},
      {"libzembra full+trained", [] { return ZembraStep(true, kTrainedModel); }, {}, {}},
  };
  for (RoomRuns& c : room_runs) {
    c.results.resize(rooms.size());
    measurements.push_back([&c, &rooms](int) {
      double seconds = 0, audio = 0;
      for (size_t i = 0; i < rooms.size(); ++i) {
        auto step = c.make();
        if (!step) {
          std::fprintf(stderr, "%s: could not be created\n", c.name.c_str());
          return false;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::vector<int16_t> out = orvan::test::ProcessScenario(rooms[i], *step);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (out.empty()) {
          std::fprintf(stderr, "%s: processing failed\n", c.name.c_str());
          return false;
        }
        audio += static_cast<double>(rooms[i].FrameCount()) / 100.0;
        c.results[i].push_back(orvan::test::Measure(orvan::test::Rooms()[i].room, rooms[i], out));
      }
      c.rtf.push_back(seconds / audio);
      return true;
    });
  }

  zembra* probe = zembra_create(kRateHz, 1, model_path, 1);
  const bool estimator_runs = zembra_has_model(probe) == 1;
  zembra_destroy(probe);
  const bool ran = orvan::bench::RunInTurns(rounds, measurements);
  unlink(model_path);
  if (!ran) return 1;

  std::printf("48 kHz mono, %.0f s of synthetic echo per round, %d rounds in turns\n",
              audio_seconds, rounds);
  std::printf("neural residual echo estimator: %s\n",
              estimator_runs ? "runs (the hand-set model, and the trained one)"
                             : "not in this libwebrtc (the model is only checked)");
  std::printf("%-22s %-60s %s\n", "", "real-time factor (time per 10 ms frame / 10 ms)",
              "ERLE after 4 s");
  for (const Candidate& c : candidates) {
    std::printf("%-22s %-60s %.1f dB\n", c.name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(c.rtf), 5).c_str(), c.erle);
  }
  // The list ends with the references (AEC3 direct, SpeexDSP).
  const size_t firstReference = candidates.size() - 2;
  for (size_t ours = 0; ours < firstReference; ++ours) {
    for (size_t ref = firstReference; ref < candidates.size(); ++ref) {
      std::printf("%s / %s: %s\n", candidates[ours].name.c_str(), candidates[ref].name.c_str(),
                  orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(
                                             candidates[ours].rtf, candidates[ref].rtf)))
                      .c_str());
    }
  }
  for (const Candidate& c : candidates) {
    if (!c.without_model) continue;
    const Candidate& without = candidates[*c.without_model];
    std::printf("%s / %s: %s\n", c.name.c_str(), without.name.c_str(),
                orvan::bench::Describe(
                    orvan::bench::SpreadOf(orvan::bench::Ratios(c.rtf, without.rtf)))
                    .c_str());
  }
  PrintRooms(room_runs, spoken, rounds);
  return 0;
}
