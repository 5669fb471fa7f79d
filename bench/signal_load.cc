// orvan-signal-load: load on the signaling server. Starts orvan-signal on
// 127.0.0.1, opens one connection per user in ONE_TO_ONE rooms of two, relays
// MESSAGEs between the two members of each room for a bounded time and prints
// the relay rate, the relay latency and the server's memory per connection.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/signal_server_process.h"
#include "support/ws_test_client.h"
#include "wire/envelope.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvan::test::SignalServerOptions;
using orvan::test::SignalServerProcess;
using orvan::test::WsTestClient;

constexpr int kDefaultPairs = 500;
constexpr int kMaxPairs = 5000;
constexpr double kDefaultSeconds = 10;
constexpr double kMaxSeconds = 60;
constexpr int kDefaultWindow = 4;
constexpr int kMaxWindow = 64;
constexpr int kDefaultRate = 10000;
constexpr int kMaxRate = 1000000;
constexpr int kSetupTimeoutMs = 10000;
constexpr char kVhost[] = "load";

struct Settings {
  std::string server;
  int pairs = kDefaultPairs;
  double seconds = kDefaultSeconds;
  int window = kDefaultWindow;
  int rate = kDefaultRate;
};

const char kUsage[] =
    "usage: orvan-signal-load [--server PATH] [--pairs N] [--seconds S] [--window W] [--rate R]\n"
    "\n"
    "Starts orvan-signal (default: ../tools/orvan-signal/orvan-signal next to this\n"
    "program) on 127.0.0.1 and joins 2*N users (default N=500) into N ONE_TO_ONE rooms.\n"
    "For the first half of S seconds (default 10, at most 60) every user keeps W\n"
    "messages (default 4) in flight to its peer, which answers each: the saturated\n"
    "relay rate. For the second half the users send R messages per second in all\n"
    "(default 10000): the relay latency at a steady load. Prints messages per second,\n"
    "latency p50/p99 and the server's resident memory per connection.\n";

// utime + stime of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime + stime;
}

long long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string DefaultServerPath() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "orvan-signal";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/orvan-signal/orvan-signal";
}

bool ParseSettings(int argc, char** argv, Settings* out) {
  out->server = DefaultServerPath();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--server") {
      out->server = value;
    } else if (arg == "--pairs") {
      out->pairs = std::atoi(value.c_str());
    } else if (arg == "--seconds") {
      out->seconds = std::atof(value.c_str());
    } else if (arg == "--window") {
      out->window = std::atoi(value.c_str());
    } else if (arg == "--rate") {
      out->rate = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return out->pairs >= 1 && out->pairs <= kMaxPairs && out->seconds > 0 && out->seconds <= kMaxSeconds &&
         out->window >= 1 && out->window <= kMaxWindow && out->rate >= 1 && out->rate <= kMaxRate;
}

struct User {
  std::string name;
  std::string peer;
  int peerIndex = 0;
  std::unique_ptr<WsTestClient> ws;
  int64_t seq = 0;
};

std::string Envelope(User& user, const std::string& type, const nlohmann::json& payload, const std::string& to) {
  orvan::wire::Envelope envelope;
  envelope.type = type;
  envelope.seq = ++user.seq;
  envelope.vhost = kVhost;
  envelope.from = user.name;
  envelope.to = to;
  envelope.payload = payload;
  return orvan::wire::EncodeEnvelope(envelope, orvan::wire::InvalidUtf8::kThrow);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SendStamped(User& user) {
  user.ws->sendText(Envelope(user, "MESSAGE", {{"message", std::to_string(NowNs())}}, user.peer));
}

struct Phase {
  bool ok = true;
  double seconds = 0;
  long long relayed = 0;
  std::vector<int64_t> latencies;
};

// Closed loop (`window` > 0): every user keeps `window` messages in flight
// towards its peer and answers each one it receives. Paced (`rate` > 0): the
// users send `rate` messages per second in turn and answer nothing.
Phase RunPhase(std::vector<User>& all, int epoll, double seconds, int window, int rate) {
  Phase phase;
  phase.latencies.reserve(1 << 20);
  for (User& u : all) {
    for (int w = 0; w < window; ++w) SendStamped(u);
  }
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long long sent = 0;
  size_t nextSender = 0;
  std::vector<epoll_event> events(256);
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    if (rate > 0) {
      long long due = static_cast<long long>(rate * std::chrono::duration<double>(now - start).count());
      for (; sent < due; ++sent, nextSender = (nextSender + 1) % all.size()) SendStamped(all[nextSender]);
    }
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1);
    for (int e = 0; e < n; ++e) {
      User& u = all[events[static_cast<size_t>(e)].data.u32];
      while (std::optional<orvan::test::WsFrame> frame = u.ws->receive(0)) {
        const std::string& text = frame->payload;
        if (text.find("\"type\":\"MESSAGE\"") == std::string::npos) continue;  // MESSAGE_ACK
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object()) continue;
        phase.latencies.push_back(NowNs() - std::stoll(message["payload"]["message"].get<std::string>()));
        ++phase.relayed;
        if (window > 0) SendStamped(u);
      }
      if (u.ws->closeInfo().closed) {
        std::cerr << "orvan-signal-load: " << u.name << " was closed with " << u.ws->closeInfo().code << '\n';
        phase.ok = false;
        return phase;
      }
    }
  }
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the messages still in flight arrive before the next phase.
  for (Clock::time_point drainEnd = Clock::now() + std::chrono::milliseconds(500); Clock::now() < drainEnd;) {
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < n; ++e) {
      while (all[events[static_cast<size_t>(e)].data.u32].ws->receive(0)) {
      }
    }
  }
  return phase;
}

double Percentile(std::vector<int64_t>& samples, double p) {
  if (samples.empty()) return 0;
  size_t index = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return static_cast<double>(samples[index]) / 1e6;
}

int Run(const Settings& settings) {
  SignalServerOptions options;
  options.verbose = false;
  options.idleTimeoutSeconds = 0;
  SignalServerProcess server(settings.server, options);
  if (!server.started()) {
    std::cerr << "orvan-signal-load: " << server.startError() << '\n';
    return 1;
  }
  long long rssStart = RssKiB(server.pid());

  int users = settings.pairs * 2;
  std::vector<User> all(static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) {
    User& u = all[static_cast<size_t>(i)];
    std::string room = "room-" + std::to_string(i / 2);
    u.name = "user-" + std::to_string(i);
    u.peerIndex = i ^ 1;
    u.peer = "user-" + std::to_string(u.peerIndex);
    u.ws = std::make_unique<WsTestClient>();
    if (!u.ws->connect(server.url(), server.mintToken(kVhost, room, u.name))) {
      std::cerr << "orvan-signal-load: connection " << i << " failed: " << u.ws->error() << '\n';
      return 1;
    }
    u.ws->sendText(Envelope(u, "JOIN", {{"reconnect", false}}, ""));
  }
  // Every user gets JOIN_OK and, once its peer is in, READY.
  for (User& u : all) {
    bool ready = false;
    while (!ready) {
      std::optional<std::string> text = u.ws->receiveText(kSetupTimeoutMs);
      if (!text) {
        std::cerr << "orvan-signal-load: " << u.name << " got no READY\n";
        return 1;
      }
      ready = text->find("\"type\":\"READY\"") != std::string::npos;
    }
  }
  long long rssJoined = RssKiB(server.pid());

  long long cpuStart = CpuTicks(server.pid());
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < users; ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, all[static_cast<size_t>(i)].ws->fd(), &event);
  }

  Phase saturated = RunPhase(all, epoll, settings.seconds / 2, settings.window, 0);
  long long cpuAfterSaturated = CpuTicks(server.pid());
  Phase paced = RunPhase(all, epoll, settings.seconds / 2, 0, settings.rate);
  long long rssLoaded = RssKiB(server.pid());
  close(epoll);
  if (!saturated.ok || !paced.ok) return 1;

  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("orvan-signal-load: %d connections in %d ONE_TO_ONE rooms\n", users, settings.pairs);
  std::printf("saturated (%d in flight per user, %.1f s): %.0f relayed msg/s (+ as many MESSAGE_ACKs), "
              "server CPU %.0f%%, latency p50 %.2f ms, p99 %.2f ms\n",
              settings.window, saturated.seconds, static_cast<double>(saturated.relayed) / saturated.seconds,
              100.0 * static_cast<double>(cpuAfterSaturated - cpuStart) / ticks / saturated.seconds,
              Percentile(saturated.latencies, 0.50), Percentile(saturated.latencies, 0.99));
  std::printf("paced (%d msg/s offered, %.1f s): %.0f relayed msg/s, latency p50 %.2f ms, p99 %.2f ms\n",
              settings.rate, paced.seconds, static_cast<double>(paced.relayed) / paced.seconds,
              Percentile(paced.latencies, 0.50), Percentile(paced.latencies, 0.99));
  std::printf("server VmRSS: %lld KiB idle, %lld KiB joined, %lld KiB under load; %.1f KiB per connection\n",
              rssStart, rssJoined, rssLoaded, static_cast<double>(rssJoined - rssStart) / users);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseSettings(argc, argv, &settings)) {
    std::cerr << kUsage;
    return argc > 1 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  RaiseDescriptorLimit();
  try {
    return Run(settings);
  } catch (const std::exception& e) {
    std::cerr << "orvan-signal-load: " << e.what() << '\n';
    return 1;
  }
}
