// The remote session as a person meets it, in separate processes on two
// Xvfb servers with a real orvan-signal (the session tests' harness):
// - time from the start (signaling, displays, host, controller) to the first
//   remote frame on the controller, with its stages;
// - a click in the controller's window -> the X event at a client on the
//   host's display, through the real call (p50/p99), beside a bare XTest
//   click on the host's display (the reference);
// - the host's CPU (share of one core) and resident memory while idle (no
//   controller), with a still screen and with moving content, beside the
//   pattern client's own CPU;
// - the controller's CPU while it shows the host's moving content
//   (1280x720), with the renderer the application chooses, beside the same
//   controller with the software renderer (the reference) and with OpenGL
//   on whatever rasterises it (the application's choice before it passed
//   over CPU rasterisers), interleaved over several rounds: the median of
//   the per-round ratios to the reference, with their spread.
// Goals printed beside: click -> host event p99 < 2 ms on loopback; host RSS
// < 120 MB; idle host < 1 % of a core.
// With --clicks only the start-up and the click latency are measured
// (one session with a still screen), with --rounds N rounds of clicks.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_percentile.h"
#include "interleaved_runs.h"
#include "process_load.h"
#include "session/wire/session_harness.h"
#include "support/wait_until.h"

namespace {

using kestov::test::MonotonicMs;
using kestov::test::PictureRect;
using kestov::test::SessionHarness;
using kestov::test::SessionHarnessOptions;
using orvan::bench::MeasureProcessLoad;
using orvan::bench::ProcessLoad;

// Clicks per round and side: 5 rounds give 200 clicks a side.
constexpr int kClicksPerRound = 40;
constexpr int kStartMs = 90000;
constexpr int kEventMs = 5000;
constexpr double kLoadSeconds = 10;
constexpr int kRendererRounds = 5;
constexpr double kWarmUpSeconds = 2;
// The host logs what it sent every 15 s.
constexpr int kHostStatisticsMs = 20000;

bool LogHas(SessionHarness& session, const std::string& text) {
  return session.controllerLog().find(text) != std::string::npos;
}

// Press latencies (ms) of `count` clicks made by `click` at host point (x, y),
// read from the pattern window's event times.
std::vector<double> ClickLatencies(SessionHarness& session, Display* display, int count,
                                   const std::function<std::pair<int, int>(int)>& pointOf) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto [x, y] = pointOf(i);
    XTestFakeMotionEvent(display, 0, x, y, 0);
    XSync(display, False);
    const double sent = MonotonicMs();
    XTestFakeButtonEvent(display, 1, True, 0);
    XSync(display, False);
    auto press = session.nextHostEvent(
        [](const nlohmann::json& e) { return e.value("event", "") == "press" && e.value("button", 0) == 1; }, kEventMs);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
    session.nextHostEvent(
        [](const nlohmann::json& e) { return e.value("event", "") == "release" && e.value("button", 0) == 1; },
        kEventMs);
    if (!press) {
      std::fprintf(stderr, "click %d did not reach the host\n", i);
      continue;
    }
    ms.push_back(static_cast<double>(press->value("t_us", int64_t{0})) / 1e3 - sent);
  }
  return ms;
}

// One session with a still or moving host screen: host load while idle and
// while a controller watches; with `measureClicks`, the start-up stages and
// the click latency too.
bool RunSession(bool still, bool measureClicks, int clickRounds) {
  SessionHarnessOptions options;
  options.stillPattern = still;
  SessionHarness session(options);
  std::string error;
  const double start = MonotonicMs();
  if (!session.startHost(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  const double hostOnline = MonotonicMs();
  // Past its start-up work, with nobody connected.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const ProcessLoad idle = MeasureProcessLoad(session.hostPid(), kLoadSeconds / 2);
  const double controllerStart = MonotonicMs();
  if (!session.startController(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  double paired = 0;
  if (!session.waitForPairOk(kStartMs, &paired)) {
    std::fprintf(stderr, "no pair:ok\n%s\n", session.controllerLog().c_str());
    return false;
  }
  if (!orvan::test::WaitUntil([&] { return LogHas(session, "[会话] 首帧画面"); }, std::chrono::milliseconds(kStartMs))) {
    std::fprintf(stderr, "no first frame\n");
    return false;
  }
  const double firstFrame = MonotonicMs();
  const char* screen = still ? "still screen" : "moving content";
  if (measureClicks) {
    // Polled at 2 ms: the stage times carry up to that much.
    std::printf("Start to first remote frame (without the idle-load pause): %.0f ms\n",
                firstFrame - start - (controllerStart - hostOnline));
    std::printf("  start -> host online %.0f ms | controller start -> pair:ok %.0f ms | pair:ok -> first frame %.0f ms"
                " (test deadline 5000 ms, ratio %.2f)\n",
                hostOnline - start, paired - controllerStart, firstFrame - paired, (firstFrame - paired) / 5000.0);
  }
  std::printf("Host idle (online, no controller): CPU %.2f %% of a core, RSS %.1f MiB (goal < 1 %%, < 120 MiB)\n",
              idle.cpuShare * 100, idle.rssMiB);

  if (!orvan::test::WaitUntil([&] { return LogHas(session, "[会话] 画面尺寸"); }, std::chrono::milliseconds(kStartMs)) ||
      !session.findPicture()) {
    std::fprintf(stderr, "the controller shows no picture\n");
    return false;
  }
  const ProcessLoad streaming = MeasureProcessLoad(session.hostPid(), kLoadSeconds);
  std::printf("Host sharing a %s: CPU %.1f %% of a core, RSS %.1f MiB (goal RSS < 120 MiB)\n", screen,
              streaming.cpuShare * 100, streaming.rssMiB);
  if (!measureClicks) return true;

  const PictureRect picture = *session.findPicture();
  Display* controller = session.controllerDisplay().display();
  Display* host = session.hostDisplay().display();
  // Host points away from its status window (top left).
  auto hostPoint = [](int i) { return std::pair<int, int>{400 + (i % 20) * 30, 300 + (i % 7) * 40}; };
  auto controllerPoint = [&](int i) {
    const auto [x, y] = hostPoint(i);
    return std::pair<int, int>{static_cast<int>(picture.screenX + picture.x + (x + 0.5) * picture.width / 1280.0),
                               static_cast<int>(picture.screenY + picture.y + (y + 0.5) * picture.height / 720.0)};
  };
  // Bare and through the call in turns: both see the same machine, round by
  // round; the percentiles are of every click of a side.
  std::vector<std::vector<double>> bareRounds(clickRounds), callRounds(clickRounds);
  const bool measured = orvan::bench::RunInTurns(
      clickRounds, {[&](int round) {
                      bareRounds[round] = ClickLatencies(session, host, kClicksPerRound, hostPoint);
                      return !bareRounds[round].empty();
                    },
                    [&](int round) {
                      callRounds[round] = ClickLatencies(session, controller, kClicksPerRound, controllerPoint);
                      return !callRounds[round].empty();
                    }});
  std::vector<double> bare, call, roundRatios50;
  for (int round = 0; round < clickRounds; ++round) {
    bare.insert(bare.end(), bareRounds[round].begin(), bareRounds[round].end());
    call.insert(call.end(), callRounds[round].begin(), callRounds[round].end());
    const double b = orvan::bench::Percentile(bareRounds[round], 0.5);
    if (b > 0 && !callRounds[round].empty()) {
      roundRatios50.push_back(orvan::bench::Percentile(callRounds[round], 0.5) / b);
    }
  }
  if (!measured || bare.empty() || call.empty()) return false;
  const double p50 = orvan::bench::Percentile(call, 0.5), p99 = orvan::bench::Percentile(call, 0.99);
  const double b50 = orvan::bench::Percentile(bare, 0.5), b99 = orvan::bench::Percentile(bare, 0.99);
  std::printf("Click in the controller's window -> X event on the host (%zu clicks, %d interleaved rounds):"
              " p50 %.2f ms  p90 %.2f ms  p99 %.2f ms | bare XTest on the host p50 %.3f ms  p99 %.3f ms"
              " | ratio p50 %.0f p99 %.0f (goal p99 < 2 ms)\n",
              call.size(), clickRounds, p50, orvan::bench::Percentile(call, 0.9), p99, b50, b99, p50 / b50,
              p99 / b99);
  std::printf("  per-round p50 ratio to bare XTest: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(roundRatios50), 1).c_str());
  return true;
}

// The frame rate the host sent, from its newest statistics line
// ("[host][上行] 视频 ...kbps 1280x720@28fps ..."); negative without one.
double HostSentFps(const std::string& log) {
  const size_t line = log.rfind("[host][上行] 视频 ");
  const size_t at = line == std::string::npos ? line : log.find('@', line);
  if (at == std::string::npos) return -1;
  return std::atof(log.c_str() + at + 1);
}

// The controller's load while it shows the host's moving content, drawn by
// the renderer `renderer` names (ORVAN_RENDERER; null: the application's
// own setting); the host's sent frame rate in `hostFps`.
std::optional<ProcessLoad> ControllerShowingMovingContent(const char* renderer, double* hostFps) {
  SessionHarnessOptions options;
  options.stillPattern = false;
  if (renderer != nullptr) options.controllerEnv.push_back(std::string("ORVAN_RENDERER=") + renderer);
  SessionHarness session(options);
  std::string error;
  if (!session.startHost(&error) || !session.startController(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  if (!session.waitForPairOk(kStartMs) ||
      !orvan::test::WaitUntil([&] { return LogHas(session, "[会话] 画面尺寸"); }, std::chrono::milliseconds(kStartMs)) ||
      !session.findPicture()) {
    std::fprintf(stderr, "the controller shows no picture\n%s\n", session.controllerLog().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  const ProcessLoad load = MeasureProcessLoad(session.controllerPid(), kLoadSeconds);
  orvan::test::WaitUntil([&] { return HostSentFps(session.hostLog()) >= 0; },
                         std::chrono::milliseconds(kHostStatisticsMs));
  *hostFps = HostSentFps(session.hostLog());
  return load;
}

// The median and the spread (lowest, highest) of `values`, printed.
std::string MedianAndSpread(const std::vector<double>& values, const char* format) {
  char text[160];
  const double median = orvan::bench::Percentile(values, 0.5);
  const double low = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  const double high = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  const std::string pattern = std::string(format) + " (" + format + " .. " + format + ")";
  std::snprintf(text, sizeof text, pattern.c_str(), median, low, high);
  return text;
}

bool RunControllerRenderers() {
  struct Setting {
    const char* label;
    const char* renderer;
  };
  const Setting settings[] = {
      {"the application's choice", nullptr},
      {"software renderer (reference)", "avsamplelayer"},
      {"OpenGL on any rasteriser", "opengl"},
  };
  constexpr size_t kSettings = sizeof settings / sizeof settings[0];
  std::vector<double> cpu[kSettings];
  std::vector<double> ratio[kSettings];
  std::vector<double> fps;
  for (int round = 0; round < kRendererRounds; ++round) {
    double shares[kSettings] = {};
    for (size_t i = 0; i < kSettings; ++i) {
      double hostFps = -1;
      const std::optional<ProcessLoad> load = ControllerShowingMovingContent(settings[i].renderer, &hostFps);
      if (!load) return false;
      shares[i] = load->cpuShare;
      cpu[i].push_back(load->cpuShare * 100);
      if (hostFps >= 0) fps.push_back(hostFps);
    }
    for (size_t i = 0; i < kSettings; ++i) ratio[i].push_back(shares[i] / shares[1]);
  }
  std::printf("Controller showing the host's moving content (1280x720, host sent %s fps), %d interleaved rounds,\n"
              "median (lowest .. highest):\n",
              MedianAndSpread(fps, "%.0f").c_str(), kRendererRounds);
  for (size_t i = 0; i < kSettings; ++i) {
    std::printf("  %-32s CPU %s %% of a core, ratio to the reference %s\n", settings[i].label,
                MedianAndSpread(cpu[i], "%.1f").c_str(), MedianAndSpread(ratio[i], "%.2f").c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool clicksOnly = false;
  int clickRounds = orvan::bench::kDefaultRounds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clicks") {
      clicksOnly = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      clickRounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: kestov-session-bench [--clicks] [--rounds N]\n");
      return 2;
    }
  }
  std::printf("Remote session on loopback (host 1280x720 Xvfb, controller on a second Xvfb, orvan-signal):\n");
  const bool still = RunSession(true, true, clickRounds);
  if (clicksOnly) return still ? 0 : 1;
  const bool moving = RunSession(false, false, clickRounds);
  const bool renderers = RunControllerRenderers();
  return still && moving && renderers ? 0 : 1;
}
