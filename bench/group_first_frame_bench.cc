// orvan-group-first-frame-bench: time from joinChannel to the first remote
// video frame, in a GROUP call of four (or up to sixteen) through
// orvan-media against a ONE_TO_ONE call of two (the reference), in turns
// over the same engine processes. Each round every member of a fresh channel joins at the same
// moment; a member's figures last from its join to its engine's first
// "first remote video" event (the call monitor's, the same for both call
// types, which a GROUP member sends only once two statistics reports 2 s
// apart show frames) and to the first decoded frame one of its views drew;
// all then leave, which releases the engines' WebRTC stacks. Prints p50 and
// p99 of both and the median ratio of the per-round medians.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_percentile.h"
#include "interleaved_runs.h"
#include "support/engine_host_process.h"
#include "support/raw_http.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "tools/media_server_process.h"

namespace {

using Json = nlohmann::json;
using orvan::test::EngineHostProcess;
using orvan::test::MediaServer;
using orvan::test::SignalServerOptions;
using orvan::test::SignalServerProcess;
using orvan::test::TempDir;
using namespace std::chrono_literals;

constexpr int kMaxRounds = 100;
constexpr int kDefaultGroupSize = 4;
// orvan-signal's GROUP room limit.
constexpr int kMaxGroupSize = 16;
// Beyond four members every camera is smaller, so that sixteen engines, each
// decoding fifteen pictures, fit on one machine.
constexpr int kLargeGroup = 4;
constexpr int kOneToOne = 0;
constexpr int kGroup = 1;
constexpr auto kRunWait = 60s;
// How long the server may take to end a call's connections after its leaves.
constexpr auto kQuietWait = 15s;
constexpr char kVhost[] = "bench";

const char kUsage[] =
    "usage: orvan-group-first-frame-bench [--rounds N] [--members M] [--failure-logs DIR]\n"
    "                                     [--logs DIR] [--steps] [--server-webrtc-log]\n"
    "                                     [--server-stacks N] [--borrowed-edge]\n"
    "\n"
    "Join to first remote video frame: a GROUP call of M members (2 to 16,\n"
    "default 4) over orvan-media against a ONE_TO_ONE call of two, in turns for N\n"
    "rounds (default 5), engines in separate processes on 127.0.0.1. Cameras are\n"
    "320x180 at 15 fps, 160x96 at 10 fps beyond four members. Two figures for\n"
    "each: the call monitor's first-remote-video event (it needs two statistics\n"
    "reports that show frames) and the first decoded frame a view drew. Prints\n"
    "p50/p99 in milliseconds of each and the median ratio (GROUP / ONE_TO_ONE) of\n"
    "the per-round medians; members that saw no frame within 60 s are counted\n"
    "apart (the run then ends with status 1). With --steps, the median time from join to each\n"
    "step of the negotiation (from the engines' log lines). With --failure-logs,\n"
    "a round in which a member saw no remote frame leaves that member's engine\n"
    "log and the media server's log in DIR. With --logs DIR, every round leaves\n"
    "every member's engine log and its events, each with its time after the\n"
    "join, in DIR, and the run the media server's. With --server-webrtc-log the\n"
    "media server's log holds libwebrtc's own lines ([SetupTiming] steps too).\n"
    "--server-stacks N runs the media server with N libwebrtc stacks (its --stacks).\n"
    "The engines know the media server as their pull edge from the start, as a\n"
    "deployment's node-ip lookup gives it at initialize (here the internal\n"
    "configuration's pull.host); with --borrowed-edge they know none and a\n"
    "member's subscription waits for another member's play URL, the fallback.\n";

// Where the logs of a failed round go (empty: nowhere).
std::string gFailureLogs;
// Where every round's logs go (empty: nowhere): where a join's time went.
std::string gAllLogs;
// Whether the steps of each join are timed (from the engines' log lines).
bool gSteps = false;
// Whether the media server logs libwebrtc's lines.
bool gServerWebrtcLog = false;
// The media server's --stacks; empty: its default.
std::string gServerStacks;
// Whether the engines go without a pull edge (they borrow a member's play URL).
bool gBorrowedEdge = false;

// The steps of a join, each the first log line containing its text; GROUP
// steps are the publisher's (WHIP) and the subscription's (WHEP session).
struct Step {
  const char* name;
  const char* text;
};
constexpr Step kSteps[] = {
    {"JOIN_OK", "Join OK:"},
    {"WHIP answer", "WhipPusher: Received SDP answer"},
    {"WHEP answer", "WhepPuller: Received SDP answer"},
    {"WHEP connected", "[PULLER] state=PLAYING"},
    {"first slot bound", "bound to slot"},
    {"WHIP connected", "WhipPusher: Connection state: connected"},
    {"first RTP sent", "Sent first RTP packet of the first video frame"},
    {"peer connected", "Changing IceConnectionState 1 => 2"},
};

// One call type's figures, milliseconds from each member's join.
struct Figures {
  std::vector<double> monitor;  // the call monitor's first remote video
  std::vector<double> decoded;  // the first decoded frame a view drew
  std::vector<double> monitorMedians;
  std::vector<double> decodedMedians;
  std::map<std::string, std::vector<double>> steps;
  int missed = 0;  // members that saw no remote frame within the wait
  std::vector<int> missedPerRound;
};

void WriteLog(const std::string& folder, const std::string& name, const std::string& text) {
  if (folder.empty()) return;
  // A folder named on the command line that is not there yet is made: a
  // failed round's logs are what the run is for.
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  const std::string path = folder + "/" + name + ".log";
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::fprintf(stderr, "  log kept in %s\n", path.c_str());
  } else {
    std::fprintf(stderr, "  cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
}

void KeepFailureLog(const std::string& name, const std::string& text) { WriteLog(gFailureLogs, name, text); }

double Median(std::vector<double> values) { return orvan::bench::Percentile(values, 0.5); }

std::vector<std::string> OthersOf(const std::vector<EngineHostProcess*>& hosts, const EngineHostProcess* self) {
  std::vector<std::string> others;
  for (const EngineHostProcess* host : hosts) {
    if (host != self) others.push_back(host->name());
  }
  return others;
}

// What is left of the time until `deadline`, never negative.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// How many resources (publishes, sessions) the server holds; -1 unknown.
int ServerResources(const MediaServer& media) {
  const orvan::test::RawAnswer answer =
      orvan::test::RawExchange(media.port(), "GET /streams HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (answer.status != 200) return -1;
  return Json::parse(answer.body, nullptr, false).value("resources", -1);
}

// Joins every host to `channel` at once; each host's join to its first remote
// frame (the monitor's event and the first frame a view drew) goes into
// `figures`. False when a member saw no frame in time.
bool RunCall(SignalServerProcess& server, MediaServer& media, const std::vector<EngineHostProcess*>& hosts,
             const std::string& channel, int callType, Figures& figures) {
  std::vector<size_t> marks;
  for (EngineHostProcess* host : hosts) {
    host->request({{"cmd", "firstFrames"}, {"users", OthersOf(hosts, host)}});
    marks.push_back(host->eventCount());
  }
  for (EngineHostProcess* host : hosts) {
    host->send({{"cmd", "join"},
                {"id", "join-" + channel},
                {"channel", channel},
                {"user", host->name()},
                {"token", server.mintToken(kVhost, channel, host->name())},
                {"callType", callType}});
  }
  bool ok = true;
  int missed = 0;
  std::vector<double> monitor, decoded;
  // One deadline for the whole round: a member that sees nothing must not
  // give each member after it a wait of its own.
  const auto deadline = std::chrono::steady_clock::now() + kRunWait;
  const auto left = [&] { return Until(deadline); };
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Json joined =
        hosts[i]->waitFor(EngineHostProcess::is("reply", {{"id", "join-" + channel}}), left(), marks[i]);
    const Json frame = hosts[i]->waitFor(EngineHostProcess::is("firstRemoteVideo"), left(), marks[i]);
    const Json drawn = hosts[i]->waitFor(EngineHostProcess::is("firstRemoteVideoFrame"), left(), marks[i]);
    if (joined.is_null() || frame.is_null() || drawn.is_null()) {
      std::fprintf(stderr, "%s: no first remote frame in %s\n", hosts[i]->name().c_str(), channel.c_str());
      KeepFailureLog(hosts[i]->name() + "-" + channel, hosts[i]->logText());
      ++figures.missed;
      ++missed;
      ok = false;
      continue;
    }
    const int64_t joinMs = joined.value("ms", int64_t{0});
    monitor.push_back(static_cast<double>(frame.value("ms", int64_t{0}) - joinMs));
    decoded.push_back(static_cast<double>(drawn.value("ms", int64_t{0}) - joinMs));
    if (gSteps) {
      const std::vector<Json> events = hosts[i]->events();
      for (const Step& step : kSteps) {
        for (size_t e = marks[i]; e < events.size(); ++e) {
          if (events[e].value("event", "") != "log" ||
              events[e].value("text", "").find(step.text) == std::string::npos) {
            continue;
          }
          figures.steps[step.name].push_back(static_cast<double>(events[e].value("ms", int64_t{0}) - joinMs));
          break;
        }
      }
    }
  }
  // The server's log as it stood when the round failed: where the missing
  // member's negotiation waited.
  if (!ok) KeepFailureLog("orvan-media-" + channel, media.log());
  figures.missedPerRound.push_back(missed);
  figures.monitor.insert(figures.monitor.end(), monitor.begin(), monitor.end());
  figures.decoded.insert(figures.decoded.end(), decoded.begin(), decoded.end());
  if (!monitor.empty()) figures.monitorMedians.push_back(Median(monitor));
  if (!decoded.empty()) figures.decodedMedians.push_back(Median(decoded));
  if (!gAllLogs.empty()) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      const std::vector<Json> events = hosts[i]->events();
      const int64_t start = events.size() > marks[i] ? events[marks[i]].value("ms", int64_t{0}) : 0;
      std::string text = hosts[i]->logText() + "---- " + hosts[i]->name() + " events (ms after join) ----\n";
      for (size_t e = marks[i]; e < events.size(); ++e) {
        text += std::to_string(events[e].value("ms", int64_t{0}) - start) + " " + events[e].dump() + "\n";
      }
      WriteLog(gAllLogs, hosts[i]->name() + "-" + channel, text);
    }
  }
  std::vector<size_t> leaveMarks;
  for (EngineHostProcess* host : hosts) {
    leaveMarks.push_back(host->eventCount());
    host->request({{"cmd", "leave"}});
  }
  // The next call starts on engines and a server that have ended this one:
  // a leave runs on after its command's reply, and a join queued behind it
  // (or a call measured while sixteen others are torn down) measures the
  // teardown.
  const auto until = std::chrono::steady_clock::now() + kQuietWait;
  for (size_t i = 0; i < hosts.size(); ++i) {
    hosts[i]->waitFor(EngineHostProcess::is("leave"), Until(until), leaveMarks[i]);
  }
  while (ServerResources(media) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  return ok;
}

void PrintFigures(const char* label, const std::vector<double>& values) {
  std::printf("    %-12s p50 %5.0f  p99 %5.0f  (%zu members x rounds)\n", label,
              orvan::bench::Percentile(values, 0.5), orvan::bench::Percentile(values, 0.99), values.size());
}

std::string PerRound(const std::vector<int>& counts) {
  std::string text;
  for (const int count : counts) text += (text.empty() ? "" : " ") + std::to_string(count);
  return text.empty() ? "-" : text;
}

void PrintSteps(const char* label, const Figures& figures) {
  if (figures.steps.empty()) return;
  std::printf("  %s steps, p50 ms after join:", label);
  for (const Step& step : kSteps) {
    const auto it = figures.steps.find(step.name);
    if (it != figures.steps.end()) std::printf("  %s %.0f", step.name, Median(it->second));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = orvan::bench::kDefaultRounds;
  int members = kDefaultGroupSize;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--members") == 0 && i + 1 < argc) {
      members = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--failure-logs") == 0 && i + 1 < argc) {
      gFailureLogs = argv[++i];
    } else if (std::strcmp(argv[i], "--logs") == 0 && i + 1 < argc) {
      gAllLogs = argv[++i];
    } else if (std::strcmp(argv[i], "--steps") == 0) {
      gSteps = true;
    } else if (std::strcmp(argv[i], "--server-webrtc-log") == 0) {
      gServerWebrtcLog = true;
    } else if (std::strcmp(argv[i], "--server-stacks") == 0 && i + 1 < argc) {
      gServerStacks = argv[++i];
    } else if (std::strcmp(argv[i], "--borrowed-edge") == 0) {
      gBorrowedEdge = true;
    } else {
      std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (rounds < 1 || rounds > kMaxRounds || members < 2 || members > kMaxGroupSize) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Every member comes from 127.0.0.1: a join of 16 alone makes 32 resources
  // not yet connected from that one address, the server's default bound per
  // address, and retries and the last round's closes went beyond it (503s).
  std::vector<std::string> serverArgs{"--max-unconnected-per-address", "100"};
  if (gServerWebrtcLog) serverArgs.insert(serverArgs.end(), {"--webrtc-log", "info"});
  if (!gServerStacks.empty()) serverArgs.insert(serverArgs.end(), {"--stacks", gServerStacks});
  MediaServer media(0, serverArgs);
  if (media.port() == 0) {
    std::fprintf(stderr, "orvan-media did not start\n");
    return 1;
  }
  SignalServerOptions options;
  options.verbose = false;
  options.mediaUrl = "http://127.0.0.1:" + std::to_string(media.port());
  // Each member's publish URL carries a token of the media server's key.
  options.mediaTokenKey = MediaServer::kTokenKey;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-signal did not start: %s\n", server.startError().c_str());
    return 1;
  }
  // The pull edge, as node-ip would answer it, in the engines' internal
  // configuration.
  const TempDir configs;
  const std::string edgeConfig =
      gBorrowedEdge ? std::string()
                    : configs.write("orvan_sdk_internal.json",
                                    R"({"pull": {"host": "127.0.0.1:)" + std::to_string(media.port()) + R"("}})");
  std::vector<std::unique_ptr<EngineHostProcess>> hosts;
  const bool large = members > kLargeGroup;
  const Json camera = large ? Json{{"width", 160}, {"height", 96}, {"fps", 10}}
                            : Json{{"width", 320}, {"height", 180}, {"fps", 15}};
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i + 1);
    hosts.push_back(std::make_unique<EngineHostProcess>(ORVAN_ENGINE_HOST, name));
    Json settings{{"signalUrl", server.url()}, {"camera", camera}};
    if (!edgeConfig.empty()) settings["internalConfig"] = edgeConfig;
    const Json reply = hosts.back()->init(settings);
    // Every line with --logs; the steps' lines with --steps.
    if (!gAllLogs.empty()) hosts.back()->request({{"cmd", "watchLog"}, {"text", ""}});
    if (gSteps) {
      for (const Step& step : kSteps) hosts.back()->request({{"cmd", "watchLog"}, {"text", step.text}});
    }
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "host %s: %s\n", name.c_str(), reply.dump().c_str());
      return 1;
    }
  }
  std::vector<EngineHostProcess*> group;
  for (const auto& host : hosts) group.push_back(host.get());
  const std::vector<EngineHostProcess*> pair = {group[0], group[1]};

  Figures groupFigures, pairFigures;
  // A round in which a member saw nothing goes on to the next: the figures
  // of the others are printed with the count of members that missed.
  orvan::bench::RunInTurns(
      rounds, {[&](int round) {
                 RunCall(server, media, group, "group-" + std::to_string(round), kGroup, groupFigures);
                 return true;
               },
               [&](int round) {
                 RunCall(server, media, pair, "pair-" + std::to_string(round), kOneToOne, pairFigures);
                 return true;
               }});
  const bool ok = groupFigures.missed == 0 && pairFigures.missed == 0;
  if (!ok) KeepFailureLog("orvan-media", media.log());
  if (!gAllLogs.empty()) WriteLog(gAllLogs, "orvan-media", media.log());
  std::printf("join to first remote frame, ms (engines in processes, 127.0.0.1; cameras %dx%d)\n",
              camera.value("width", 0), camera.value("height", 0));
  std::printf("  first remote video (the call monitor's event: two statistics reports show frames)\n");
  std::printf("  GROUP of %d:\n", members);
  PrintFigures("event", groupFigures.monitor);
  PrintFigures("frame drawn", groupFigures.decoded);
  std::printf("  ONE_TO_ONE:\n");
  PrintFigures("event", pairFigures.monitor);
  PrintFigures("frame drawn", pairFigures.decoded);
  std::printf("  GROUP / ONE_TO_ONE per round, event: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(
                                         orvan::bench::Ratios(groupFigures.monitorMedians, pairFigures.monitorMedians)))
                  .c_str());
  std::printf("  GROUP / ONE_TO_ONE per round, frame drawn: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(
                                         orvan::bench::Ratios(groupFigures.decodedMedians, pairFigures.decodedMedians)))
                  .c_str());
  PrintSteps("GROUP", groupFigures);
  PrintSteps("ONE_TO_ONE", pairFigures);
  std::printf("  members without a remote frame within %lld s, per round: GROUP %s, ONE_TO_ONE %s%s\n",
              static_cast<long long>(kRunWait.count()), PerRound(groupFigures.missedPerRound).c_str(),
              PerRound(pairFigures.missedPerRound).c_str(), ok ? "" : " (not in the figures)");
  return ok ? 0 : 1;
}
