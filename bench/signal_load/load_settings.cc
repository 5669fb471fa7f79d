#include "load_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace orvan::bench {

const char kLoadUsage[] =
    "usage: orvan-signal-load [options]\n"
    "\n"
    "Starts orvan-signal on 127.0.0.1 (pinned to --server-cpus) for each scenario and\n"
    "loads it from this process (pinned to the other CPUs, epoll, several threads):\n"
    "  baseline  --baseline-pairs ONE_TO_ONE rooms at --baseline-rate msg/s: the setting of\n"
    "            the earlier figures, run again so that the comparison is same-run\n"
    "  rooms     --pairs ONE_TO_ONE rooms (2 clients each) relaying MESSAGEs paced at --rate\n"
    "            msg/s in all (open loop: latency counted from the time a message was due),\n"
    "            then saturated (closed loop, --window messages in flight per client)\n"
    "  big-room  one GROUP room of --group-members: --group-senders members send MESSAGEs\n"
    "            to every other member (chat, reactions) at --group-broadcast-rate in all,\n"
    "            then every member sends MESSAGEs to one other at --group-direct-rate\n"
    "Prints one line per figure (latency p50/p99/max, delivered and saturated rates, server\n"
    "RSS per connection, server and generator CPU) and a line comparing with the figures of\n"
    "the one-I/O-thread server (54,500 msg/s saturated with 1,000 clients, p99 1.1 ms at\n"
    "10,000 msg/s, ~15 KiB per connection).\n"
    "\n"
    "  --server PATH                orvan-signal (default: ../tools/orvan-signal/orvan-signal\n"
    "                               beside this program)\n"
    "  --scenario NAME              all (default), baseline, rooms or big-room\n"
    "  --pairs N                    rooms: ONE_TO_ONE rooms (default 5000, at most 20000)\n"
    "  --rate R                     rooms: paced msg/s in all (default 20000)\n"
    "  --window W                   rooms and baseline: saturated in-flight per client (default 4)\n"
    "  --seconds S                  per scenario, half paced and half saturated (default 10, at most 120)\n"
    "  --baseline-pairs N           baseline rooms (default 500)\n"
    "  --baseline-rate R            baseline paced msg/s (default 10000)\n"
    "  --group-members N            big-room members (default 1000)\n"
    "  --group-senders N            big-room members sending to all (default 10)\n"
    "  --group-broadcast-rate R     big-room MESSAGEs to all per second (default 20)\n"
    "  --group-direct-rate R        big-room MESSAGEs to one per second (default 2000)\n"
    "  --server-cpus LIST           CPUs of the server, e.g. 0,1 or 0-1 (default 0,1); none: unpinned\n"
    "  --load-cpus LIST             CPUs of the generator (default: the other allowed CPUs)\n"
    "  --threads N                  generator threads (default: one per load CPU, at most 4)\n"
    "  --clients-per-address N      connections per 127.x source address (default 200; 0: all\n"
    "                               from 127.0.0.1), to stay under per-address limits\n"
    "  --help                       this text\n"
    "\n"
    "Exit codes: 0 done, 1 the run failed (server, connections, descriptors), 2 usage error.\n";

namespace {

bool ParseInt(const std::string& text, long long min, long long max, int* out) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseDouble(const std::string& text, double min, double max, double* out) {
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseLoadSettings(int argc, char** argv, LoadSettings* out, std::string* error) {
  using Setter = std::function<bool(const std::string&)>;
  auto integer = [](int* field, long long min, long long max) {
    return Setter([=](const std::string& v) { return ParseInt(v, min, max, field); });
  };
  auto real = [](double* field, double min, double max) {
    return Setter([=](const std::string& v) { return ParseDouble(v, min, max, field); });
  };
  auto text = [](std::string* field) {
    return Setter([=](const std::string& v) { *field = v; return !v.empty(); });
  };
  const std::map<std::string, std::pair<Setter, const char*>> options = {
      {"--server", {text(&out->server), "a path"}},
      {"--scenario", {[out](const std::string& v) {
                        out->scenario = v;
                        return v == "all" || v == "baseline" || v == "rooms" || v == "big-room";
                      }, "all, baseline, rooms or big-room"}},
      {"--pairs", {integer(&out->pairs, 1, 20000), "a number from 1 to 20000"}},
      {"--rate", {integer(&out->rate, 1, 1000000), "a number from 1 to 1000000"}},
      {"--window", {integer(&out->window, 1, 64), "a number from 1 to 64"}},
      {"--seconds", {real(&out->seconds, 0.2, 120), "a number of seconds from 0.2 to 120"}},
      {"--baseline-pairs", {integer(&out->baselinePairs, 1, 20000), "a number from 1 to 20000"}},
      {"--baseline-rate", {integer(&out->baselineRate, 1, 1000000), "a number from 1 to 1000000"}},
      {"--group-members", {integer(&out->groupMembers, 3, 10000), "a number from 3 to 10000"}},
      {"--group-senders", {integer(&out->groupSenders, 1, 10000), "a number from 1 to 10000"}},
      {"--group-broadcast-rate", {real(&out->groupBroadcastRate, 0.1, 100000), "a number from 0.1 to 100000"}},
      {"--group-direct-rate", {integer(&out->groupDirectRate, 1, 1000000), "a number from 1 to 1000000"}},
      {"--server-cpus", {text(&out->serverCpus), "a CPU list such as 0,1 or 0-1, or none"}},
      {"--load-cpus", {text(&out->loadCpus), "a CPU list such as 2-7"}},
      {"--threads", {integer(&out->threads, 1, 64), "a number from 1 to 64"}},
      {"--clients-per-address", {integer(&out->clientsPerAddress, 0, 65535), "a number from 0 to 65535"}},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return true;
    }
    std::string value;
    bool inlineValue = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto option = options.find(arg);
    if (option == options.end()) {
      *error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "missing value for " + arg;
        return false;
      }
      value = argv[++i];
    }
    if (!option->second.first(value)) {
      *error = arg + " must be " + option->second.second + " (got \"" + value + "\")";
      return false;
    }
  }
  if (out->server.empty()) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    out->server = dir.substr(0, dir.rfind('/')) + "/../tools/orvan-signal/orvan-signal";
  }
  return true;
}

}  // namespace orvan::bench
