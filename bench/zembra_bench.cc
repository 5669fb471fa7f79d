// Real-time factor of echo cancellation per 10 ms frame at 48 kHz mono:
// libzembra (both variants, and with a neural residual echo estimator of
// the shape its model files have, where libwebrtc carries the hook) against
// its references in the same run, AEC3
// through libwebrtc's audio processing directly and SpeexDSP's echo
// canceller with its residual-echo suppressor. Each round processes the same
// synthetic echo with fresh instances; the implementations take turns.
// Prints per implementation the median real-time factor and ERLE, and the
// median per-round ratios against each reference with their spread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// One implementation under test: makes a fresh step (and owns what it needs).
struct Candidate {
  std::string name;
  std::function<std::shared_ptr<orvan::test::EchoFrameStep>()> make;
  std::vector<double> rtf;
  double erle = 0;
};

std::shared_ptr<orvan::test::EchoFrameStep> ZembraStep(bool full, const char* model = nullptr) {
  std::shared_ptr<zembra> z(full ? zembra_create_full(kRateHz, 1, 1, model, 1)
                                 : zembra_create(kRateHz, 1, model, 1),
                            zembra_destroy);
  if (!z) return nullptr;
  return std::make_shared<orvan::test::EchoFrameStep>(
      [z](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
        return zembra_feed_render(z.get(), render, n) == 0 &&
               zembra_process_capture(z.get(), capture, out, n) == 0;
      });
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = orvan::bench::kDefaultRounds;
  if (argc > 1) rounds = std::atoi(argv[1]);
  if (rounds < 1 || argc > 2) {
    std::fprintf(stderr, "usage: %s [ROUNDS]  (default %d)\n", argv[0],
                 orvan::bench::kDefaultRounds);
    return 2;
  }
  const orvan::test::EchoScenario scenario = orvan::test::MakeEchoScenario({});
  // The estimator's model: one dense layer from the features to the bins
  // (every weight is multiplied, zero or not) and a logistic.
  char model_path[] = "/tmp/zembra-bench-XXXXXX.tflite";
  const int model_fd = mkstemps(model_path, 7);
  synthetic_estimator estimator;
  synthetic_estimator_defaults(&estimator, 0.f);
  estimator.diagonal = 0.1f;
  if (model_fd < 0 || synthetic_estimator_write(&estimator, model_path) != 0) {
    std::fprintf(stderr, "cannot write the estimator's model\n");
    return 1;
  }
  close(model_fd);
  const double audio_seconds = static_cast<double>(scenario.FrameCount()) / 100.0;

  std::vector<Candidate> candidates = {
      {"libzembra", [] { return ZembraStep(false); }, {}, 0},
      {"libzembra full", [] { return ZembraStep(true); }, {}, 0},
      {"libzembra+model", [&model_path] { return ZembraStep(false, model_path); }, {}, 0},
      {"AEC3 direct", [] { return orvan::test::Aec3Step(); }, {}, 0},
      {"SpeexDSP", orvan::test::SpeexStep, {}, 0},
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
  zembra* probe = zembra_create(kRateHz, 1, model_path, 1);
  const bool estimator_runs = zembra_has_model(probe) == 1;
  zembra_destroy(probe);
  const bool ran = orvan::bench::RunInTurns(rounds, measurements);
  unlink(model_path);
  if (!ran) return 1;

  std::printf("48 kHz mono, %.0f s of synthetic echo per round, %d rounds in turns\n",
              audio_seconds, rounds);
  std::printf("neural residual echo estimator: %s\n",
              estimator_runs ? "runs" : "not in this libwebrtc (the model is only checked)");
  std::printf("%-16s %-60s %s\n", "", "real-time factor (time per 10 ms frame / 10 ms)",
              "ERLE after 4 s");
  for (const Candidate& c : candidates) {
    std::printf("%-16s %-60s %.1f dB\n", c.name.c_str(),
                orvan::bench::Describe(orvan::bench::SpreadOf(c.rtf), 5).c_str(), c.erle);
  }
  for (size_t ours = 0; ours < 3; ++ours) {
    for (size_t ref = 3; ref < candidates.size(); ++ref) {
      std::printf("%s / %s: %s\n", candidates[ours].name.c_str(), candidates[ref].name.c_str(),
                  orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(
                                             candidates[ours].rtf, candidates[ref].rtf)))
                      .c_str());
    }
  }
  std::printf("libzembra+model / libzembra: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(
                                         candidates[2].rtf, candidates[0].rtf)))
                  .c_str());
  return 0;
}
