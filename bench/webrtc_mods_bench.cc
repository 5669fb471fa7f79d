// Our libwebrtc changes under impairment: one call between two engine
// processes over a shaped link (2 Mbit/s, 40 ms RTT, then 2 % random and 2 %
// burst loss, then half the capacity and back), with our field trials off
// (the reference) and on, same build, same run, in turns. Prints per figure
// the medians of both and the median of the per-round ratios with its spread:
// video freezes per minute, received frame rate, the time to get the video
// rate back after the capacity returns, and the 95th percentile of the
// capture-to-render delay. Needs root (a network namespace
// of its own and tc). Run by hand:
//   build/bench/orvan-webrtc-mods-bench [--rounds N] [--phase-seconds S]
//                                       [--shape standard|step|both]  (default
//                                       both)
//                                       [--on-config JSON]  (the trials-on
//                                       side's
//                                                            internal
//                                                            configuration)
//                                       [--camera WxH@FPS]  (default
//                                       1280x720@30)
//                                       [--watch TEXT]...  (print both engines'
//                                       log
//                                                           lines holding TEXT)
//                                       [--diagnostics]  (our estimate lines
//                                       on, in
//                                                         the reference too)
//                                       [--timeline]  (per second: frames bob
//                                       decoded,
//                                                      alice's sends; watched
//                                                      lines carry their time)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interleaved_runs.h"
#include "internal/webrtc_mods.h"
#include "support/impaired_call.h"
#include "support/network_namespace.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace {

using orvan::test::CallFigures;
using orvan::test::ImpairedCallOptions;
using orvan::test::ImpairedCallResult;

struct Shape {
  const char* name;
  const char* description;
  std::vector<orvan::test::CallPhase> phases;
  size_t dropPhase;      // the capacity drop
  size_t restoredPhase;  // the one after it
};

// The standard profile, and a step: 40 ms RTT and 1 % random loss, 4 Mbit/s,
// then 1, then 4 again. Delay and loss are the engines' sockets', the rate a
// tbf queue, as in the standard profile.
std::vector<Shape> ShapesOf(const std::string& which, std::chrono::seconds phase) {
  std::vector<Shape> shapes;
  if (which == "standard" || which == "both") {
    shapes.push_back({"standard", "clean, 2 % random loss, 2 % burst loss, half capacity, restored",
                      orvan::test::StandardProfile(phase), 3, 4});
  }
  if (which == "step" || which == "both") {
    orvan::test::ImpairmentSettings lossy;
    lossy.delayMs = 20;
    lossy.randomLossPercent = 1;
    shapes.push_back(
        {"step",
         "40 ms RTT, 1 % loss: 4 Mbit/s, 1 Mbit/s, 4 Mbit/s",
         {{"4mbit", 4000, lossy, phase}, {"1mbit", 1000, lossy, phase}, {"4mbit-again", 4000, lossy, phase}},
         1,
         2});
  }
  return shapes;
}

struct Series {
  std::vector<double> freezes, frozen, fps, recovery, glassToGlass;
};

void Report(const char* figure, const std::vector<double>& off, const std::vector<double>& on, const char* better) {
  const orvan::bench::Spread a = orvan::bench::SpreadOf(off);
  const orvan::bench::Spread b = orvan::bench::SpreadOf(on);
  std::printf("%-22s trials off %8.2f  on %8.2f  (median; %s is better)\n", figure, a.median, b.median, better);
  const std::vector<double> ratios = orvan::bench::Ratios(on, off);
  if (ratios.empty()) {
    std::printf("%-22s on/off ratio: no round with both figures above 0\n", "");
  } else {
    std::printf("%-22s on/off ratio %s\n", "", orvan::bench::Describe(orvan::bench::SpreadOf(ratios)).c_str());
  }
}

// One row per read of alice's statistics (about a second): frames bob
// decoded, and what alice sent over it (kbit, see CallSample::Sent); her
// frames encoded and sent.
void PrintTimeline(int round, bool orvanMods, const ImpairedCallResult& r) {
  std::fprintf(stderr,
               "timeline round %d trials %s: t_s decoded "
               "kbit_all/video/rtx/header encoded sent\n",
               round, orvanMods ? "on" : "off");
  auto diff = [](uint64_t later, uint64_t earlier) {
    return static_cast<unsigned long long>(later >= earlier ? later - earlier : 0);
  };
  constexpr size_t kEvery = orvan::test::kSenderStatsEvery;
  for (size_t i = kEvery; i < r.samples.size(); i += kEvery) {
    const orvan::test::CallSample& a = r.samples[i - kEvery];
    const orvan::test::CallSample& b = r.samples[i];
    std::fprintf(stderr, "timeline %d %s %.1f %llu %llu/%llu/%llu/%llu %llu %llu\n", round, orvanMods ? "on" : "off",
                 b.ms / 1000.0, diff(b.framesDecoded, a.framesDecoded), diff(b.alice.bytes, a.alice.bytes) * 8 / 1000,
                 diff(b.alice.videoBytes, a.alice.videoBytes) * 8 / 1000,
                 diff(b.alice.retransmittedBytes, a.alice.retransmittedBytes) * 8 / 1000,
                 diff(b.alice.videoHeaderBytes, a.alice.videoHeaderBytes) * 8 / 1000,
                 diff(b.alice.framesEncoded, a.alice.framesEncoded), diff(b.alice.framesSent, a.alice.framesSent));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = orvan::bench::kDefaultRounds;
  int phaseSeconds = 10;
  orvan::test::CallCamera camera;
  std::vector<std::string> watch;
  bool diagnostics = false;
  bool timeline = false;
  std::string shapeName = "both";
  std::string onConfig;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--phase-seconds") == 0 && i + 1 < argc) {
      phaseSeconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--noise") == 0 && i + 1 < argc) {
      camera.noiseAmplitude = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
      shapeName = argv[++i];
    } else if (std::strcmp(argv[i], "--on-config") == 0 && i + 1 < argc) {
      onConfig = argv[++i];
    } else if (std::strcmp(argv[i], "--diagnostics") == 0) {
      diagnostics = true;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      timeline = true;
    } else if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
      watch.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--camera") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d@%d", &camera.width, &camera.height, &camera.fps) != 3 || camera.width < 16 ||
          camera.height < 16 || camera.fps < 1 || camera.fps > 120) {
        std::fprintf(stderr, "webrtc-mods-bench: --camera wants WxH@FPS, e.g. 1280x720@30\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--phase-seconds S] [--camera "
                   "WxH@FPS] [--shape standard|step|both] [--on-config JSON] "
                   "[--watch TEXT]... [--diagnostics] [--timeline]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::vector<Shape> shapes = ShapesOf(shapeName, std::chrono::seconds(phaseSeconds));
  if (rounds < 1 || phaseSeconds < 2 || shapes.empty()) {
    std::fprintf(stderr,
                 "webrtc-mods-bench: --rounds must be 1 or more, "
                 "--phase-seconds 2 or more, "
                 "--shape standard, step or both\n");
    return 2;
  }
  std::string why;
  if (!orvan::test::EnterOwnNetworkNamespace(&why)) {
    std::fprintf(stderr, "webrtc-mods-bench: no network namespace of its own: %s\n", why.c_str());
    return 1;
  }
  const std::vector<std::string> absent = orvan::internal::AbsentWebRtcMods();
  std::string present;
  for (const std::string& name : orvan::internal::PresentWebRtcMods()) present += " " + name;
  std::string missing;
  for (const std::string& name : absent) missing += " " + name;
  std::printf("libwebrtc changes present:%s; absent:%s\n", present.empty() ? " none" : present.c_str(),
              missing.empty() ? " none" : missing.c_str());

  orvan::test::SignalServerProcess server(ORVAN_SIGNAL_SERVER);
  if (!server.started()) {
    std::fprintf(stderr, "webrtc-mods-bench: signaling server: %s\n", server.startError().c_str());
    return 1;
  }
  orvan::test::TempDir dir;
  const std::string base = diagnostics ? R"({"bwe": {"diagnostics": "on"}})" : "{}";
  const std::string config = dir.write("orvan_sdk_internal.json", base);
  const std::string configOn = onConfig.empty() ? config : dir.write("orvan_sdk_internal_on.json", onConfig);
  std::printf("trials on: the SDK's text for %s\n", onConfig.empty() ? base.c_str() : onConfig.c_str());
  int calls = 0;
  for (const Shape& shape : shapes) {
    Series off, on;
    auto measure = [&](bool orvanMods, Series& into) {
      return [&, orvanMods](int round) {
        ImpairedCallOptions options;
        options.orvanMods = orvanMods;
        options.internalConfigPath = orvanMods ? configOn : config;
        options.phases = shape.phases;
        options.channel = "bench-" + std::to_string(++calls);
        options.camera = camera;
        options.glassToGlass = true;
        options.engineHostPath = ORVAN_ENGINE_HOST;
        options.watch = watch;
        options.senderStats = timeline;
        options.referenceDiagnostics = diagnostics;
        const ImpairedCallResult result = orvan::test::RunImpairedCall(server, options);
        if (!result.error.empty()) {
          std::fprintf(stderr, "webrtc-mods-bench: round %d: %s\n%s", round, result.error.c_str(), result.logs.c_str());
          return false;
        }
        // Watched lines carry their time since the first phase began, seconds.
        for (const bool ofAlice : {true, false}) {
          const std::vector<std::string>& log = ofAlice ? result.aliceLog : result.bobLog;
          const std::vector<int64_t>& ms = ofAlice ? result.aliceLogMs : result.bobLogMs;
          for (size_t i = 0; i < log.size(); ++i) {
            std::fprintf(stderr, "%s %.3f %s\n", ofAlice ? "alice" : "bob", (ms[i] - result.startMs) / 1000.0,
                         log[i].c_str());
          }
        }
        if (timeline) PrintTimeline(round, orvanMods, result);
        const CallFigures f = orvan::test::FiguresOf(result, shape.dropPhase, shape.restoredPhase);
        std::printf(
            "%s round %d, trials %-3s: freezes/min %.2f (frozen %.1f "
            "%%), fps %.2f, recovery %.1f s, "
            "glass-to-glass p95 %.0f ms, lost %llu\n",
            shape.name, round, orvanMods ? "on" : "off", f.freezesPerMinute, f.frozenPercent, f.receivedFps,
            f.recoverySeconds, f.glassToGlassP95Ms, static_cast<unsigned long long>(result.datagramsLost));
        std::printf("  video kbps by phase:");
        for (double kbps : f.phaseKbps) std::printf(" %.0f", kbps);
        std::printf("\n");
        std::fflush(stdout);
        into.freezes.push_back(f.freezesPerMinute);
        into.frozen.push_back(f.frozenPercent);
        into.fps.push_back(f.receivedFps);
        into.recovery.push_back(f.recoverySeconds);
        if (f.glassToGlassP95Ms >= 0) into.glassToGlass.push_back(f.glassToGlassP95Ms);
        return true;
      };
    };
    if (!orvan::bench::RunInTurns(rounds, {measure(false, off), measure(true, on)})) return 1;
    std::printf(
        "\nshape %s: %d rounds, %d s per phase, camera %dx%d@%d "
        "(noisy), profile: %s\n",
        shape.name, rounds, phaseSeconds, camera.width, camera.height, camera.fps, shape.description);
    Report("freezes per minute", off.freezes, on.freezes, "lower");
    Report("frozen time (%)", off.frozen, on.frozen, "lower");
    Report("received fps", off.fps, on.fps, "higher");
    Report("rate recovery (s)", off.recovery, on.recovery, "lower");
    Report("glass-to-glass p95 ms", off.glassToGlass, on.glassToGlass, "lower");
    std::fflush(stdout);
  }
  std::printf(
      "(glass-to-glass: from the camera frame's capture to bob's "
      "engine handing it to\n"
      " rendering, read from time codes drawn in the frames; the "
      "display itself adds\n"
      " its own refresh on top)\n");
  return 0;
}
