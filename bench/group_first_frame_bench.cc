// orvan-group-first-frame-bench: time from joinChannel to the first remote
// video frame, in a GROUP call of four (or up to sixteen) through
// orvan-media against a ONE_TO_ONE call of two (the reference), in turns
// over the same engine processes. Each round every member of a fresh channel joins at the same
// moment; a member's figure lasts from its join to its engine's first
// "first remote video" event (the call monitor's, the same for both call
// types); all then leave, which releases the engines' WebRTC stacks.
// Prints p50 and p99 of both and the median ratio of the per-round medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_percentile.h"
#include "interleaved_runs.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"
#include "tools/media_server_process.h"

namespace {

using Json = nlohmann::json;
using orvan::test::EngineHostProcess;
using orvan::test::MediaServer;
using orvan::test::SignalServerOptions;
using orvan::test::SignalServerProcess;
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
constexpr char kVhost[] = "bench";

const char kUsage[] =
    "usage: orvan-group-first-frame-bench [--rounds N] [--members M] [--failure-logs DIR]\n"
    "                                     [--logs DIR]\n"
    "\n"
    "Join to first remote video frame: a GROUP call of M members (2 to 16,\n"
    "default 4) over orvan-media against a ONE_TO_ONE call of two, in turns for N\n"
    "rounds (default 5), engines in separate processes on 127.0.0.1. Cameras are\n"
    "320x180 at 15 fps, 160x96 at 10 fps beyond four members. Prints p50/p99 in\n"
    "milliseconds of each and the median ratio (GROUP / ONE_TO_ONE) of the\n"
    "per-round medians. With --failure-logs, a round in which a member saw no\n"
    "remote frame leaves that member's engine log and the media server's log in DIR.\n"
    "With --logs DIR, every round leaves every member's engine log in DIR, and the\n"
    "run the media server's (engines write logs when [log] of orvan_sdk_internal.json\n"
    "enables them, readable as they are when its encrypt is false).\n";

// Joins every host to `channel` at once; each host's join-to-first-frame in
// milliseconds, appended to `out`. False when a member saw no frame in time.
// Where the logs of a failed round go (empty: nowhere).
std::string gFailureLogs;
// Where every round's logs go (empty: nowhere): where a join's time went.
std::string gAllLogs;

void WriteLog(const std::string& folder, const std::string& name, const std::string& text) {
  if (folder.empty()) return;
  const std::string path = folder + "/" + name + ".log";
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::fprintf(stderr, "  log kept in %s\n", path.c_str());
  }
}

void KeepFailureLog(const std::string& name, const std::string& text) { WriteLog(gFailureLogs, name, text); }

bool RunCall(SignalServerProcess& server, const std::vector<EngineHostProcess*>& hosts,
             const std::string& channel, int callType, std::vector<double>& out) {
  std::vector<size_t> marks;
  for (EngineHostProcess* host : hosts) marks.push_back(host->eventCount());
  for (EngineHostProcess* host : hosts) {
    host->send({{"cmd", "join"},
                {"id", "join-" + channel},
                {"channel", channel},
                {"user", host->name()},
                {"token", server.mintToken(kVhost, channel, host->name())},
                {"callType", callType}});
  }
  bool ok = true;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Json joined =
        hosts[i]->waitFor(EngineHostProcess::is("reply", {{"id", "join-" + channel}}), kRunWait, marks[i]);
    const Json frame = hosts[i]->waitFor(EngineHostProcess::is("firstRemoteVideo"), kRunWait, marks[i]);
    if (joined.is_null() || frame.is_null()) {
      std::fprintf(stderr, "%s: no first remote frame in %s\n", hosts[i]->name().c_str(), channel.c_str());
      KeepFailureLog(hosts[i]->name() + "-" + channel, hosts[i]->logText());
      ok = false;
      continue;
    }
    out.push_back(static_cast<double>(frame.value("ms", int64_t{0}) - joined.value("ms", int64_t{0})));
  }
  if (!gAllLogs.empty()) {
    for (EngineHostProcess* host : hosts) WriteLog(gAllLogs, host->name() + "-" + channel, host->logText());
  }
  for (EngineHostProcess* host : hosts) host->request({{"cmd", "leave"}});
  return ok;
}

double Median(std::vector<double> values) { return orvan::bench::Percentile(values, 0.5); }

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
    } else {
      std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (rounds < 1 || rounds > kMaxRounds || members < 2 || members > kMaxGroupSize) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  MediaServer media;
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
  std::vector<std::unique_ptr<EngineHostProcess>> hosts;
  const bool large = members > kLargeGroup;
  const Json camera = large ? Json{{"width", 160}, {"height", 96}, {"fps", 10}}
                            : Json{{"width", 320}, {"height", 180}, {"fps", 15}};
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i + 1);
    hosts.push_back(std::make_unique<EngineHostProcess>(ORVAN_ENGINE_HOST, name));
    const Json reply = hosts.back()->init({{"signalUrl", server.url()}, {"camera", camera}});
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "host %s: %s\n", name.c_str(), reply.dump().c_str());
      return 1;
    }
  }
  std::vector<EngineHostProcess*> group;
  for (const auto& host : hosts) group.push_back(host.get());
  const std::vector<EngineHostProcess*> pair = {group[0], group[1]};

  std::vector<double> groupAll, pairAll, groupMedians, pairMedians;
  const bool ok = orvan::bench::RunInTurns(
      rounds,
      {[&](int round) {
         std::vector<double> figures;
         const bool done = RunCall(server, group, "group-" + std::to_string(round), kGroup, figures);
         groupAll.insert(groupAll.end(), figures.begin(), figures.end());
         if (!figures.empty()) groupMedians.push_back(Median(figures));
         return done;
       },
       [&](int round) {
         std::vector<double> figures;
         const bool done = RunCall(server, pair, "pair-" + std::to_string(round), kOneToOne, figures);
         pairAll.insert(pairAll.end(), figures.begin(), figures.end());
         if (!figures.empty()) pairMedians.push_back(Median(figures));
         return done;
       }});
  if (!ok) {
    KeepFailureLog("orvan-media", media.log());
    return 1;
  }
  if (!gAllLogs.empty()) WriteLog(gAllLogs, "orvan-media", media.log());
  std::printf("join to first remote frame, ms (engines in processes, 127.0.0.1; cameras %dx%d)\n",
              camera.value("width", 0), camera.value("height", 0));
  std::printf("  GROUP of %d:   p50 %.0f  p99 %.0f  (%zu members x rounds)\n", members,
              orvan::bench::Percentile(groupAll, 0.5), orvan::bench::Percentile(groupAll, 0.99),
              groupAll.size());
  std::printf("  ONE_TO_ONE:   p50 %.0f  p99 %.0f  (%zu members x rounds)\n",
              orvan::bench::Percentile(pairAll, 0.5), orvan::bench::Percentile(pairAll, 0.99),
              pairAll.size());
  std::printf("  GROUP / ONE_TO_ONE per round: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(groupMedians, pairMedians)))
                  .c_str());
  return 0;
}
