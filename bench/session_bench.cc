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
// The clicks through the call are split into stages by the stamps both
// applications log per press (KESTOVVEXI_INPUT_STAMPS): the controller's X
// server and Qt up to its view's handler, the handler up to the SDK's send,
// the way through libwebrtc on both ends and the SDK's input thread to the
// host's input handler, the host's play (XTest written) and the host's X
// server up to the client.
// Goals printed beside: click -> host event p99 < 2 ms on loopback; host RSS
// < 120 MB; idle host < 1 % of a core.
// With --clicks only the start-up and the click latency are measured
// (one session with a still screen), with --rounds N rounds of clicks.
// With --delivery the clicks are measured with the host playing its input on
// its main thread (as it did before) and on the SDK's input thread, a
// session of each per round, in turns.
// With --reference-controller PATH the clicks are measured with another
// build's controller (PATH, the reference) and this build's, a session of
// each per round, in turns; with --reference-app PATH another build plays
// both ends (host and controller) of the reference's sessions, which weighs
// a change of the SDK on either side.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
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

constexpr char kControllerStamp[] = "[输入计时] 控制端按下 ";
constexpr char kHostStamp[] = "[输入计时] 被控端按下 ";
constexpr int kStampWaitMs = 2000;

bool LogHas(SessionHarness& session, const std::string& text) {
  return session.controllerLog().find(text) != std::string::npos;
}

// One stamp line: its times by name, in ms ("qt_us=123 sent_us=456").
using Stamps = std::map<std::string, double>;

// The stamp lines of `log` that start with `tag`, in order.
std::vector<Stamps> StampLines(const std::string& log, const std::string& tag) {
  std::vector<Stamps> lines;
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const size_t end = log.find('\n', at);
    std::istringstream fields(log.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size()));
    Stamps stamps;
    std::string field;
    while (fields >> field) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos) stamps[field.substr(0, equals)] = std::atof(field.c_str() + equals + 1) / 1e3;
    }
    lines.push_back(std::move(stamps));
  }
  return lines;
}

// A click's press: when the bench sent it and when the host's client saw it
// (MonotonicMs).
struct Press {
  double sentMs = 0;
  double eventMs = 0;
  double latency() const { return eventMs - sentMs; }
};

// The stages of the clicks through the call, in ms, per stage.
struct Stages {
  static constexpr int kCount = 5;
  static constexpr const char* kNames[kCount] = {
      "controller X server + Qt to the view's handler", "view's handler to the SDK's send returning",
      "libwebrtc both ends and the SDK to the host's play", "host's play (XTest written)",
      "host X server to the client"};
  std::vector<double> ms[kCount];
  int unmatchedRounds = 0;
};

// Press latencies of `count` clicks made on `display` at host point (x, y),
// read from the pattern window's event times.
std::vector<Press> ClickPresses(SessionHarness& session, Display* display, int count,
                                const std::function<std::pair<int, int>(int)>& pointOf) {
  std::vector<Press> presses;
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
    presses.push_back({sent, static_cast<double>(press->value("t_us", int64_t{0})) / 1e3});
  }
  return presses;
}

std::vector<double> Latencies(const std::vector<Press>& presses) {
  std::vector<double> ms;
  for (const Press& press : presses) ms.push_back(press.latency());
  return ms;
}

// Adds the stages of a round's clicks through the call, whose stamp lines
// follow the first `controllerBefore` and `hostBefore` of each log. A round
// where a press lacks its stamps on either side is left out (counted).
void AddStages(SessionHarness& session, const std::vector<Press>& presses, size_t controllerBefore,
               size_t hostBefore, int clicks, Stages* stages) {
  std::vector<Stamps> controller, host;
  orvan::test::WaitUntil(
      [&] {
        controller = StampLines(session.controllerLog(), kControllerStamp);
        host = StampLines(session.hostLog(), kHostStamp);
        return controller.size() >= controllerBefore + clicks && host.size() >= hostBefore + clicks;
      },
      std::chrono::milliseconds(kStampWaitMs));
  if (presses.size() != static_cast<size_t>(clicks) || controller.size() != controllerBefore + clicks ||
      host.size() != hostBefore + clicks) {
    ++stages->unmatchedRounds;
    return;
  }
  for (int i = 0; i < clicks; ++i) {
    Stamps& c = controller[controllerBefore + i];
    Stamps& h = host[hostBefore + i];
    const double points[] = {presses[i].sentMs, c["qt_us"], c["sent_us"], h["in_us"], h["played_us"],
                             presses[i].eventMs};
    for (int stage = 0; stage < Stages::kCount; ++stage) stages->ms[stage].push_back(points[stage + 1] - points[stage]);
  }
}

// The clicks of one or more rounds: bare XTest and through the call, per
// round, and the stages of those through the call.
struct ClickFigures {
  std::vector<std::vector<double>> bareRounds, callRounds;
  Stages stages;

  void add(const ClickFigures& other) {
    bareRounds.insert(bareRounds.end(), other.bareRounds.begin(), other.bareRounds.end());
    callRounds.insert(callRounds.end(), other.callRounds.begin(), other.callRounds.end());
    for (int stage = 0; stage < Stages::kCount; ++stage) {
      stages.ms[stage].insert(stages.ms[stage].end(), other.stages.ms[stage].begin(), other.stages.ms[stage].end());
    }
    stages.unmatchedRounds += other.stages.unmatchedRounds;
  }
};

// `rounds` rounds of clicks on the host's screen and in the controller's
// picture of it, in turns (both see the same machine, round by round).
bool MeasureClicks(SessionHarness& session, int rounds, ClickFigures* figures) {
  const std::optional<PictureRect> shown = session.findPicture();
  if (!shown) return false;
  const PictureRect picture = *shown;
  Display* controller = session.controllerDisplay().display();
  Display* host = session.hostDisplay().display();
  // Host points away from its status window (top left).
  auto hostPoint = [](int i) { return std::pair<int, int>{400 + (i % 20) * 30, 300 + (i % 7) * 40}; };
  auto controllerPoint = [&](int i) {
    const auto [x, y] = hostPoint(i);
    return std::pair<int, int>{static_cast<int>(picture.screenX + picture.x + (x + 0.5) * picture.width / 1280.0),
                               static_cast<int>(picture.screenY + picture.y + (y + 0.5) * picture.height / 720.0)};
  };
  figures->bareRounds.assign(rounds, {});
  figures->callRounds.assign(rounds, {});
  return orvan::bench::RunInTurns(
      rounds, {[&](int round) {
                 figures->bareRounds[round] = Latencies(ClickPresses(session, host, kClicksPerRound, hostPoint));
                 return !figures->bareRounds[round].empty();
               },
               [&](int round) {
                 const size_t controllerBefore = StampLines(session.controllerLog(), kControllerStamp).size();
                 const size_t hostBefore = StampLines(session.hostLog(), kHostStamp).size();
                 const std::vector<Press> presses = ClickPresses(session, controller, kClicksPerRound, controllerPoint);
                 AddStages(session, presses, controllerBefore, hostBefore, kClicksPerRound, &figures->stages);
                 figures->callRounds[round] = Latencies(presses);
                 return !figures->callRounds[round].empty();
               }});
}

// The percentiles of every click of a side, the per-round p50 ratio and the
// stages.
void PrintClicks(const char* label, const ClickFigures& figures) {
  std::vector<double> bare, call, roundRatios50;
  for (size_t round = 0; round < figures.callRounds.size(); ++round) {
    bare.insert(bare.end(), figures.bareRounds[round].begin(), figures.bareRounds[round].end());
    call.insert(call.end(), figures.callRounds[round].begin(), figures.callRounds[round].end());
    const double b = orvan::bench::Percentile(figures.bareRounds[round], 0.5);
    if (b > 0 && !figures.callRounds[round].empty()) {
      roundRatios50.push_back(orvan::bench::Percentile(figures.callRounds[round], 0.5) / b);
    }
  }
  if (bare.empty() || call.empty()) return;
  const double p50 = orvan::bench::Percentile(call, 0.5), p99 = orvan::bench::Percentile(call, 0.99);
  const double b50 = orvan::bench::Percentile(bare, 0.5), b99 = orvan::bench::Percentile(bare, 0.99);
  std::printf("%s (%zu clicks, %zu interleaved rounds):"
              " p50 %.2f ms  p90 %.2f ms  p99 %.2f ms | bare XTest on the host p50 %.3f ms  p99 %.3f ms"
              " | ratio p50 %.0f p99 %.0f (goal p99 < 2 ms)\n",
              label, call.size(), figures.callRounds.size(), p50, orvan::bench::Percentile(call, 0.9), p99, b50, b99,
              p50 / b50, p99 / b99);
  std::printf("  per-round p50 ratio to bare XTest: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(roundRatios50), 1).c_str());
  const Stages& stages = figures.stages;
  std::printf("  stages of the clicks through the call (%zu clicks, %d rounds without every stamp left out):\n",
              stages.ms[0].size(), stages.unmatchedRounds);
  for (int stage = 0; stage < Stages::kCount; ++stage) {
    if (stages.ms[stage].empty()) continue;
    std::printf("    %-50s p50 %6.3f ms  p90 %6.3f ms  p99 %6.3f ms\n", Stages::kNames[stage],
                orvan::bench::Percentile(stages.ms[stage], 0.5), orvan::bench::Percentile(stages.ms[stage], 0.9),
                orvan::bench::Percentile(stages.ms[stage], 0.99));
  }
}

// One session with a still or moving host screen: host load while idle and
// while a controller watches; with `measureClicks`, the start-up stages and
// the click latency too.
bool RunSession(bool still, bool measureClicks, int clickRounds) {
  SessionHarnessOptions options;
  options.stillPattern = still;
  if (measureClicks) {
    options.hostEnv.push_back("KESTOVVEXI_INPUT_STAMPS=1");
    options.controllerEnv.push_back("KESTOVVEXI_INPUT_STAMPS=1");
  }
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

  ClickFigures figures;
  if (!MeasureClicks(session, clickRounds, &figures)) return false;
  PrintClicks("Click in the controller's window -> X event on the host", figures);
  return true;
}

// Two variants of the session (`configure` sets variant 0's or 1's
// options), each in a session of its own, the two in turns round by round
// (which goes first turns too): their clicks, and the per-round ratio of
// variant 1's to variant 0's.
bool RunVariantsInTurns(int rounds, const char* const labels[2], const char* ratioLabel,
                        const std::function<void(int variant, SessionHarnessOptions*)>& configure) {
  ClickFigures figures[2];
  // Each variant's p50 and p90 of a round's clicks, by round.
  std::vector<double> p50[2] = {std::vector<double>(rounds), std::vector<double>(rounds)};
  std::vector<double> p90[2] = {std::vector<double>(rounds), std::vector<double>(rounds)};
  auto variantRound = [&](int variant) {
    return [&, variant](int round) {
      SessionHarnessOptions options;
      options.hostEnv = {"KESTOVVEXI_INPUT_STAMPS=1"};
      options.controllerEnv = {"KESTOVVEXI_INPUT_STAMPS=1"};
      configure(variant, &options);
      SessionHarness session(options);
      std::string error;
      if (!session.startHost(&error) || !session.startController(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      if (!session.waitForPairOk(kStartMs) ||
          !orvan::test::WaitUntil([&] { return LogHas(session, "[会话] 画面尺寸"); },
                                  std::chrono::milliseconds(kStartMs)) ||
          !orvan::test::WaitUntil([&] { return session.findPicture().has_value(); },
                                  std::chrono::milliseconds(kStartMs))) {
        std::fprintf(stderr, "the controller shows no picture\n");
        return false;
      }
      ClickFigures one;
      if (!MeasureClicks(session, 1, &one)) return false;
      p50[variant][round] = orvan::bench::Percentile(one.callRounds[0], 0.5);
      p90[variant][round] = orvan::bench::Percentile(one.callRounds[0], 0.9);
      figures[variant].add(one);
      return true;
    };
  };
  if (!orvan::bench::RunInTurns(rounds, {variantRound(0), variantRound(1)})) return false;
  for (int variant = 0; variant < 2; ++variant) PrintClicks(labels[variant], figures[variant]);
  std::printf("%s, per-round ratio of the clicks' p50: %s, of their p90: %s\n", ratioLabel,
              orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(p50[1], p50[0])), 2).c_str(),
              orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(p90[1], p90[0])), 2).c_str());
  return true;
}

// Host input played on its main thread (as before) and on the SDK's input
// thread.
bool RunDeliveryComparison(int rounds) {
  const char* const labels[2] = {"host plays on its main thread (before)", "host plays on the SDK's input thread"};
  return RunVariantsInTurns(rounds, labels, "Input thread against main thread",
                            [](int variant, SessionHarnessOptions* options) {
                              if (variant == 0) options->hostEnv.push_back("KESTOVVEXI_INPUT_ON_MAIN_THREAD=1");
                            });
}

// Another build's controller (the reference) and this build's, with this
// build's host; with `bothEnds` the reference's sessions run its host too.
bool RunControllerComparison(int rounds, const std::string& reference, bool bothEnds) {
  const char* const labels[2] = {bothEnds ? "reference host and controller" : "reference controller",
                                 bothEnds ? "this build's host and controller" : "this build's controller"};
  return RunVariantsInTurns(rounds, labels,
                            bothEnds ? "This build against the reference" : "This build's controller against the reference",
                            [&](int variant, SessionHarnessOptions* options) {
                              if (variant != 0) return;
                              options->controllerBinary = reference;
                              if (bothEnds) options->hostBinary = reference;
                            });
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
  bool delivery = false;
  std::string referenceController;
  bool referenceBothEnds = false;
  int clickRounds = orvan::bench::kDefaultRounds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clicks") {
      clicksOnly = true;
    } else if (arg == "--delivery") {
      delivery = true;
    } else if (arg == "--reference-controller" && i + 1 < argc) {
      referenceController = argv[++i];
    } else if (arg == "--reference-app" && i + 1 < argc) {
      referenceController = argv[++i];
      referenceBothEnds = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      clickRounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: kestov-session-bench [--clicks | --delivery | --reference-controller PATH | --reference-app PATH]"
                   " [--rounds N]\n");
      return 2;
    }
  }
  if (delivery) {
    std::printf("Clicks with the host's input played on its main thread and on the SDK's input thread,"
                " a session each per round (host 1280x720 Xvfb, controller on a second Xvfb, orvan-signal):\n");
    return RunDeliveryComparison(clickRounds) ? 0 : 1;
  }
  if (!referenceController.empty()) {
    std::printf("Clicks with another build's %s (%s) and this build's, a session each per round"
                " (host 1280x720 Xvfb, controller on a second Xvfb, orvan-signal):\n",
                referenceBothEnds ? "host and controller" : "controller", referenceController.c_str());
    return RunControllerComparison(clickRounds, referenceController, referenceBothEnds) ? 0 : 1;
  }
  std::printf("Remote session on loopback (host 1280x720 Xvfb, controller on a second Xvfb, orvan-signal):\n");
  const bool still = RunSession(true, true, clickRounds);
  if (clicksOnly) return still ? 0 : 1;
  const bool moving = RunSession(false, false, clickRounds);
  const bool renderers = RunControllerRenderers();
  return still && moving && renderers ? 0 : 1;
}
