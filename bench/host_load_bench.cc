// kestov-host-load-bench: what the host (`kestovvexi --host`) costs while it
// shares its screen, session after session, in separate processes on two
// Xvfb servers with a real orvan-signal (the session tests' harness). One
// host stays online for the whole run; each session a new GUI controller
// connects, watches the host's 1280x720 screen for a while and quits. Per
// session it prints the host's share of a core while it shares (a still
// screen, then in a second run moving content), its RSS while sharing and
// after the controller left, and beside them, in turns with every session,
// the same host online with no controller (the reference: what sharing adds
// is the difference). Ends with the medians over the sessions with their
// spread and the RSS growth per session over the second half of the run.
// With --reference-host, a second host (another build of kestovvexi) runs
// beside it on its own servers and the sessions go to the two in turns.
// Goals printed beside: still screen < 5 % of a core, RSS < 80 MiB and flat.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "process_load.h"
#include "session/wire/session_harness.h"
#include "support/process_stats.h"
#include "support/wait_until.h"

namespace {

using kestov::test::SessionHarness;
using kestov::test::SessionHarnessOptions;
using orvan::bench::MeasureProcessLoad;
using orvan::bench::ProcessLoad;
using namespace std::chrono_literals;

constexpr auto kStepWait = 90s;
// After the first frame: the encoder's ramp and the controller's first
// statistics are past.
constexpr auto kWarmUp = 3s;
// After the controller quit: the host has ended the session's threads and
// given back the pages they touched (3 s after).
constexpr auto kSettle = 5s;
constexpr double kStillGoalPercent = 5;
constexpr double kRssGoalMiB = 80;

const char kUsage[] =
    "usage: kestov-host-load-bench [--sessions N] [--moving-sessions M] [--seconds S] [--idle-seconds I]\n"
    "                              [--reference-host PATH]\n"
    "\n"
    "Runs N controller sessions (default 8) against one host showing a still screen,\n"
    "then M (default 3) against one showing moving content, and measures the host's\n"
    "CPU over S seconds (default 10) of each session and over I seconds (default S/2)\n"
    "of the idle host before it. With --reference-host, the kestovvexi at PATH hosts\n"
    "every other session beside this build's host (each on servers of its own).\n"
    "DISPLAY is not used: the host and controller get Xvfb servers of their own.\n";

struct Settings {
  int sessions = 8;
  int movingSessions = 3;
  int seconds = 10;
  int idleSeconds = -1;  // half of `seconds` unless given
  std::string referenceHost;
};

struct Session {
  ProcessLoad idle;     // the host before this session, no controller
  ProcessLoad sharing;  // while the controller watches
  double anonMiB = 0;   // of the RSS while sharing: the process's own pages
  double fileMiB = 0;   // and those of files (code, libraries) or shared with X
  double afterMiB = 0;  // once the controller quit and the host settled
};

// The resident pages of `pid` that are its own and those mapped from files.
void ResidentSplit(pid_t pid, double* anonMiB, double* fileMiB) {
  double rss = 0, anon = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r")) {
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Rss: %lf", &kib) == 1) rss = kib;
      if (std::sscanf(line, "Anonymous: %lf", &kib) == 1) anon = kib;
    }
    std::fclose(f);
  }
  *anonMiB = anon / 1024;
  *fileMiB = (rss - anon) / 1024;
}

bool Controlled(SessionHarness& harness) {
  const auto state = harness.hostState();
  return state && state->value("controlled", false);
}

// One controller session against the running host.
bool RunSession(SessionHarness& harness, double seconds, double idleSeconds, Session* out) {
  out->idle = MeasureProcessLoad(harness.hostPid(), idleSeconds);
  std::string error;
  if (!harness.startController(&error)) {
    std::fprintf(stderr, "controller: %s\n", error.c_str());
    return false;
  }
  if (!harness.waitForPairOk(static_cast<int>(std::chrono::milliseconds(kStepWait).count())) ||
      !orvan::test::WaitUntil(
          [&] { return harness.controllerLog().find("[会话] 首帧画面") != std::string::npos; }, kStepWait)) {
    std::fprintf(stderr, "no remote frame at the controller\n%s\n", harness.controllerLog().c_str());
    return false;
  }
  std::this_thread::sleep_for(kWarmUp);
  out->sharing = MeasureProcessLoad(harness.hostPid(), seconds);
  ResidentSplit(harness.hostPid(), &out->anonMiB, &out->fileMiB);
  harness.stopController();
  if (!orvan::test::WaitUntil([&] { return !Controlled(harness); }, kStepWait)) {
    std::fprintf(stderr, "the host still counts itself controlled\n%s\n", harness.hostLog().c_str());
    return false;
  }
  std::this_thread::sleep_for(kSettle);
  out->afterMiB = static_cast<double>(orvan::test::ResidentKiB(harness.hostPid())) / 1024.0;
  return true;
}

std::vector<double> Pick(const std::vector<Session>& sessions, double (*field)(const Session&)) {
  std::vector<double> values;
  for (const Session& s : sessions) values.push_back(field(s));
  return values;
}

// Least-squares slope of `values` over their index, from `first` on.
double SlopeFrom(const std::vector<double>& values, size_t first) {
  const size_t n = values.size() - first;
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = first; i < values.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += values[i];
    sxx += x * x;
    sxy += x * values[i];
  }
  const double count = static_cast<double>(n);
  return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

struct Host {
  const char* label;
  std::unique_ptr<SessionHarness> harness;
  std::vector<Session> sessions;
};

void Summarize(const Host& host, bool still) {
  const std::vector<Session>& sessions = host.sessions;
  const std::vector<double> idle = Pick(sessions, [](const Session& s) { return s.idle.cpuShare * 100; });
  const std::vector<double> sharing = Pick(sessions, [](const Session& s) { return s.sharing.cpuShare * 100; });
  std::vector<double> added;
  for (size_t i = 0; i < sessions.size(); ++i) added.push_back(sharing[i] - idle[i]);
  const std::vector<double> rss = Pick(sessions, [](const Session& s) { return s.sharing.rssMiB; });
  const std::vector<double> anon = Pick(sessions, [](const Session& s) { return s.anonMiB; });
  const std::vector<double> file = Pick(sessions, [](const Session& s) { return s.fileMiB; });
  const std::vector<double> after = Pick(sessions, [](const Session& s) { return s.afterMiB; });
  using orvan::bench::Describe;
  using orvan::bench::SpreadOf;
  char goal[48] = "";
  if (still) std::snprintf(goal, sizeof goal, " (goal < %.0f %%)", kStillGoalPercent);
  std::printf(" %s host:\n", host.label);
  std::printf("  host CPU sharing: %s %% of a core%s\n", Describe(SpreadOf(sharing)).c_str(), goal);
  std::printf("  idle host (reference, in turns): %s %%; sharing adds %s %%\n", Describe(SpreadOf(idle)).c_str(),
              Describe(SpreadOf(added)).c_str());
  std::printf("  RSS while sharing: first session %.1f MiB, last %.1f MiB, median %s (goal < %.0f MiB);"
              " its own pages %.1f MiB, mapped files and X's shared memory %.1f MiB (medians)\n",
              rss.front(), rss.back(), Describe(SpreadOf(rss), 1).c_str(), kRssGoalMiB, SpreadOf(anon).median,
              SpreadOf(file).median);
  std::printf("  RSS after each session: first %.1f MiB, last %.1f MiB; growth per session over the second half:"
              " sharing %+.2f MiB, after %+.2f MiB (goal flat)\n",
              after.front(), after.back(), SlopeFrom(rss, rss.size() / 2), SlopeFrom(after, after.size() / 2));
}

// Ours over the reference, session by session (they ran in turns).
void CompareHosts(const Host& ours, const Host& reference) {
  std::vector<double> cpu, rss;
  for (size_t i = 0; i < ours.sessions.size() && i < reference.sessions.size(); ++i) {
    const Session& a = ours.sessions[i];
    const Session& b = reference.sessions[i];
    if (b.sharing.cpuShare > 0) cpu.push_back(a.sharing.cpuShare / b.sharing.cpuShare);
    if (b.sharing.rssMiB > 0) rss.push_back(a.sharing.rssMiB / b.sharing.rssMiB);
  }
  if (cpu.empty() || rss.empty()) return;
  using orvan::bench::Describe;
  using orvan::bench::SpreadOf;
  std::printf(" this build / reference, per pair of sessions: CPU sharing %s, RSS sharing %s\n",
              Describe(SpreadOf(cpu)).c_str(), Describe(SpreadOf(rss)).c_str());
}

bool RunHosts(bool still, int count, double seconds, double idleSeconds, const std::string& referenceHost) {
  std::vector<Host> hosts;
  hosts.push_back(Host{"this build's", nullptr, {}});
  if (!referenceHost.empty()) hosts.push_back(Host{"reference", nullptr, {}});
  const char* screen = still ? "a still screen" : "moving content";
  for (Host& host : hosts) {
    SessionHarnessOptions options;
    options.stillPattern = still;
    if (&host != &hosts.front()) options.hostBinary = referenceHost;
    host.harness = std::make_unique<SessionHarness>(options);
    std::string error;
    if (!host.harness->startHost(&error)) {
      std::fprintf(stderr, "%s host: %s\n", host.label, error.c_str());
      return false;
    }
    std::printf("Host %d (%s), sharing %s, %d sessions:\n", static_cast<int>(host.harness->hostPid()),
                &host == &hosts.front() ? KESTOVVEXI_BINARY : referenceHost.c_str(), screen, count);
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < count; ++i) {
    for (Host& host : hosts) {
      Session session;
      if (!RunSession(*host.harness, seconds, idleSeconds, &session)) return false;
      std::printf("  session %d%s%s: idle before %.2f %% RSS %.1f MiB | sharing %.2f %% of a core, RSS %.1f MiB"
                  " (own %.1f, files %.1f) | after it %.1f MiB\n",
                  i + 1, hosts.size() > 1 ? ", " : "", hosts.size() > 1 ? host.label : "", session.idle.cpuShare * 100,
                  session.idle.rssMiB, session.sharing.cpuShare * 100, session.sharing.rssMiB, session.anonMiB,
                  session.fileMiB, session.afterMiB);
      std::fflush(stdout);
      host.sessions.push_back(session);
    }
  }
  std::printf(" sharing %s:\n", screen);
  for (const Host& host : hosts) Summarize(host, still);
  if (hosts.size() > 1) CompareHosts(hosts[0], hosts[1]);
  return true;
}

bool ParseInt(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--reference-host" && i + 1 < argc) {
      s.referenceHost = argv[++i];
      if (::access(s.referenceHost.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "kestov-host-load-bench: cannot run %s\n", s.referenceHost.c_str());
        return 2;
      }
      continue;
    }
    int* target = arg == "--sessions"          ? &s.sessions
                  : arg == "--moving-sessions" ? &s.movingSessions
                  : arg == "--seconds"         ? &s.seconds
                  : arg == "--idle-seconds"    ? &s.idleSeconds
                                               : nullptr;
    const int low = arg == "--moving-sessions" ? 0 : 1;
    if (target == nullptr || i + 1 >= argc || !ParseInt(argv[i + 1], low, 1000, target)) {
      std::fprintf(stderr, "kestov-host-load-bench: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  std::printf("The host on loopback (1280x720 Xvfb), its CPU and RSS per controller session (load %s)\n",
              [] {
                static char text[64] = "?";
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (std::fgets(text, sizeof text, f)) text[std::strcspn(text, " ")] = '\0';
                  std::fclose(f);
                }
                return text;
              }());
  const double idleSeconds = s.idleSeconds >= 1 ? s.idleSeconds : s.seconds / 2.0;
  if (!RunHosts(true, s.sessions, s.seconds, idleSeconds, s.referenceHost)) return 1;
  if (s.movingSessions > 0 && !RunHosts(false, s.movingSessions, s.seconds, idleSeconds, s.referenceHost)) return 1;
  return 0;
}
