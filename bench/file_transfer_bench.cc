// kestov-file-transfer-bench: the session's file transfer in MiB/s beside the
// bare data channel and beside `cp`. Starts orvan-signal on 127.0.0.1, a
// session host (kestov-test-session-peer) that receives into a folder, and two
// engine host processes in a ONE_TO_ONE call. One round measures:
//  1. file: a controller session pairs with the host (PIN) and sends an M MiB
//     file (default 1024); the host's "recv DONE ... time=" (from the accepted
//     offer to the file moved into place) gives the rate; the file is checked
//     against the source;
//  2. bare: M MiB in 64 KiB sendData calls between the engine processes, from
//     the first call to the last byte's data callback;
//  3. cp: `cp` of the same file into the same folder.
// The three run in turns for R rounds (default 5, interleaved_runs.h);
// printed are each round's figures, the medians with their spread, and the
// per-round ratios file / bare and file / cp.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_pair.h"
#include "interleaved_runs.h"
#include "support/child_process.h"
#include "support/engine_host_process.h"
#include "support/run_command.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using orvan::test::ChildProcess;
using orvan::test::EngineHostProcess;
using orvan::test::SignalServerOptions;
using orvan::test::SignalServerProcess;
using orvan::test::TempDir;
using namespace std::chrono_literals;

constexpr int kDefaultMegabytes = 1024;
constexpr int kMaxMegabytes = 8192;
constexpr int kOneToOne = 0;
constexpr uint64_t kChunkBytes = 65536;
constexpr int kSetupWaitMs = 60000;
constexpr auto kRunWait = 600s;
constexpr char kVhost[] = "bench";
constexpr char kChannel[] = "987654321";

const char kUsage[] =
    "usage: kestov-file-transfer-bench [--megabytes M] [--rounds R] [--server PATH] [--host PATH]\n"
    "\n"
    "A session host and a controller (kestov-test-session-peer) on 127.0.0.1 through a real\n"
    "signaling server: the controller sends an M MiB file (default 1024) to the host. Beside\n"
    "it, M MiB in 64 KiB sendData calls between two bare engine processes, and `cp` of the\n"
    "same file; all in turns for R rounds (default 5). Prints the medians over the rounds.\n";

struct Settings {
  int megabytes = kDefaultMegabytes;
  int rounds = orvan::bench::kDefaultRounds;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One kestov-test-session-peer, its JSON event lines as they come.
class SessionPeer {
 public:
  SessionPeer(const std::vector<std::string>& args, const std::string& stderrPath) {
    std::string error;
    if (!process_.spawn(args, stderrPath, &error)) std::fprintf(stderr, "session peer: %s\n", error.c_str());
  }
  bool waitEvent(const std::string& kind, int timeoutMs) {
    return process_.readLinesUntil(
        [&](const std::string& line) {
          const Json event = Json::parse(line, nullptr, false);
          return !event.is_discarded() && event.value("event", "") == kind;
        },
        timeoutMs);
  }

 private:
  ChildProcess process_;
};

// The seconds of the last "[filexfer] recv DONE ... time=<s>s ... OK" line of a session log.
double LastReceiveSeconds(const std::string& log) {
  const size_t done = log.rfind("[filexfer] recv DONE");
  if (done == std::string::npos) return -1;
  const size_t end = log.find('\n', done);
  const std::string line = log.substr(done, end == std::string::npos ? std::string::npos : end - done);
  const size_t time = line.find(" time=");
  if (time == std::string::npos || line.find(" OK") == std::string::npos) return -1;
  return std::strtod(line.c_str() + time + 6, nullptr);
}

double MiBPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage,
                                        {{"--megabytes", &settings.megabytes, 1, kMaxMegabytes},
                                         {"--rounds", &settings.rounds, 1, 100}},
                                        &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const uint64_t bytes = static_cast<uint64_t>(settings.megabytes) << 20;
  TempDir dir;
  const std::string received = dir.file("received");
  const std::string copies = dir.file("copies");
  ::mkdir(received.c_str(), 0700);
  ::mkdir(copies.c_str(), 0700);
  ::mkdir(dir.file("OrvanetSDK").c_str(), 0700);
  dir.write("OrvanetSDK/orvan_sdk_internal.json", R"({"ice":{"loopback_only":true}})");
  const std::string source = dir.file("source.bin");
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 2463534242u;
    for (uint64_t written = 0; written < bytes; written += block.size()) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  SignalServerOptions options;
  options.verbose = false;
  options.roomOwnerUser = "controlled";
  SignalServerProcess server(settings.server, options);
  if (!server.started()) {
    std::fprintf(stderr, "kestov-file-transfer-bench: signaling server: %s\n", server.startError().c_str());
    return 1;
  }
  const auto sessionArgs = [&](const std::string& role) {
    return std::vector<std::string>{KESTOV_SESSION_PEER, "--role", role, "--config-home", dir.path(), "--signal",
                                    server.url(), "--vhost", kVhost, "--key", server.tokenKey(), "--channel",
                                    kChannel, "--device-file", dir.file("shared/device_id")};
  };
  std::vector<std::string> hostArgs = sessionArgs("host");
  hostArgs.insert(hostArgs.end(), {"--receive-dir", received, "--log", dir.file("host.log")});
  SessionPeer host(hostArgs, dir.file("host.stderr"));
  if (!host.waitEvent("ready", kSetupWaitMs)) {
    std::fprintf(stderr, "kestov-file-transfer-bench: the session host did not join\n%s",
                 ReadAll(dir.file("host.log")).c_str());
    return 1;
  }

  // The bare channel: two engine processes of their own call.
  EngineHostProcess alice(settings.host, "alice");
  EngineHostProcess bob(settings.host, "bob");
  const std::string bareChannel = "file-bench-" + std::to_string(::getpid());
  for (EngineHostProcess* engine : {&alice, &bob}) {
    const Json init = engine->init({{"signalUrl", server.url()}, {"camera", {{"width", 160}, {"height", 96}, {"fps", 5}}}});
    const Json join = engine->request({{"cmd", "join"},
                                       {"channel", bareChannel},
                                       {"user", engine->name()},
                                       {"token", server.mintToken(kVhost, bareChannel, engine->name())},
                                       {"callType", kOneToOne}});
    if (!init.value("ok", false) || !join.value("ok", false)) {
      std::fprintf(stderr, "kestov-file-transfer-bench: engine %s did not start\n", engine->name().c_str());
      return 1;
    }
  }
  const auto dataChannelOpen = [](EngineHostProcess& engine, const std::string& peer) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Json& p : engine.request({{"cmd", "peers"}}).value("peers", Json::array())) {
        if (p.value("peer", "") == peer && p.value("dataChannel", false)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  if (!dataChannelOpen(alice, "bob") || !dataChannelOpen(bob, "alice")) {
    std::fprintf(stderr, "kestov-file-transfer-bench: the bare data channels did not open\n");
    return 1;
  }

  std::printf("%d rounds of: a %d MiB file, the same bytes on the bare channel in 64 KiB calls (the file's chunk), and cp\n",
              settings.rounds, settings.megabytes);
  std::vector<double> file, bare, cp;
  std::string failure;
  const auto measureFile = [&](int round) {
    std::vector<std::string> args = sessionArgs("controller");
    args.insert(args.end(), {"--pins", "@host", "--send-file", source, "--log", dir.file("controller.log")});
    {
      SessionPeer controller(args, dir.file("controller.stderr"));
      if (!host.waitEvent("file-received", static_cast<int>(std::chrono::milliseconds(kRunWait).count()))) {
        failure = "the file did not arrive";
        return false;
      }
    }
    const std::string target = received + "/source.bin";
    const double seconds = LastReceiveSeconds(ReadAll(dir.file("host.log")));
    // Whole-file comparison: cmp exits 0 only for identical files.
    std::string out;
    const bool same = orvan::test::RunCommand("cmp -s " + orvan::test::ShellQuote(source) + " " +
                                                  orvan::test::ShellQuote(target), out) == 0;
    ::unlink(target.c_str());
    if (seconds <= 0 || !same) {
      failure = same ? "no receive time in the host's log" : "the received file differs";
      return false;
    }
    file.push_back(MiBPerSecond(bytes, seconds));
    std::printf("  round %d  file  %.1f MiB/s\n", round + 1, file.back());
    std::fflush(stdout);
    return true;
  };
  const auto measureBare = [&](int round) {
    bob.request({{"cmd", "dataCallback"}, {"enabled", true}});
    const size_t mark = bob.eventCount();
    const Json reply = alice.request(
        {{"cmd", "sendData"}, {"to", "bob"}, {"size", bytes}, {"chunk", kChunkBytes}, {"seed", 5}}, kRunWait);
    if (reply.value("result", -1) != 0 || reply.value("sent", uint64_t{0}) != bytes) {
      failure = "the bare transfer failed";
      return false;
    }
    const Json last = bob.waitFor(
        [&](const Json& e) { return e.value("event", "") == "data" && e.value("total", uint64_t{0}) >= bytes; },
        kRunWait, mark);
    if (last.is_null() || last.value("totalHash", "") != reply.value("hash", "x")) {
      failure = "the bare transfer did not arrive intact";
      return false;
    }
    bare.push_back(MiBPerSecond(bytes, static_cast<double>(last.value("us", int64_t{0}) -
                                                           reply.value("startUs", int64_t{0})) / 1e6));
    std::printf("  round %d  bare  %.1f MiB/s\n", round + 1, bare.back());
    std::fflush(stdout);
    return true;
  };
  const auto measureCp = [&](int round) {
    const std::string target = copies + "/source.bin";
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const int rc = orvan::test::RunCommand("cp " + orvan::test::ShellQuote(source) + " " +
                                               orvan::test::ShellQuote(target), out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(target.c_str());
    if (rc != 0) {
      failure = "cp failed";
      return false;
    }
    cp.push_back(MiBPerSecond(bytes, seconds));
    std::printf("  round %d  cp    %.1f MiB/s\n", round + 1, cp.back());
    std::fflush(stdout);
    return true;
  };
  if (!orvan::bench::RunInTurns(settings.rounds, {measureFile, measureBare, measureCp})) {
    std::fprintf(stderr, "kestov-file-transfer-bench: %s\n%s", failure.c_str(), ReadAll(dir.file("host.log")).c_str());
    return 1;
  }

  using orvan::bench::Describe;
  using orvan::bench::Ratios;
  using orvan::bench::SpreadOf;
  const auto line = [](const char* label, const std::vector<double>& values, int decimals) {
    std::printf("  %-40s %s\n", label, Describe(SpreadOf(values), decimals).c_str());
  };
  std::printf("throughput (MiB/s), median over the rounds:\n");
  line("file     offer accepted -> file in place", file, 1);
  line("bare     sendData -> data callback", bare, 1);
  line("cp       same file, same file system", cp, 1);
  line("ratio    file / bare, per round", Ratios(file, bare), 2);
  line("ratio    file / cp, per round", Ratios(file, cp), 2);
  return 0;
}
