// orvan-account-bench: the account server holding 10,000 idle live channels,
// against orvan-signal holding as many idle WebSocket connections, measured
// in turns over several rounds (interleaved_runs.h). Per round and server:
// - opens/s: authenticated WebSocket connections set up, one after the other
//   (account: upgrade with an access token and the app hello; signal: upgrade
//   with a join token);
// - RSS once all are open and idle;
// - requests/s of an authenticated HTTP request answered while they are held
//   (account: GET /vexi/v1/devices, token checked in SQLite and the device
//   list built; signal: its admin GET /rooms with the admin key), from a few
//   client threads, one connection per request as both servers answer.
// Prints each round and the median ratios (account / signal) with spread.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "support/account_server_process.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/signal_server_process.h"
#include "support/ws_test_client.h"

namespace {

using orvan::test::AccountServerProcess;
using orvan::test::SignalServerProcess;
using orvan::test::WsTestClient;
using Clock = std::chrono::steady_clock;

constexpr char kVhost[] = "bench";
constexpr char kPassword[] = "bench password 1";

const char kUsage[] =
    "usage: orvan-account-bench [--rounds N] [--connections N] [--request-seconds S] [--threads N]\n"
    "\n"
    "Opens N idle live channels on orvan-account (default 10000) and as many idle\n"
    "WebSocket connections on orvan-signal, in turns for N rounds (default 5); reports\n"
    "open rates, RSS with them held and authenticated HTTP requests/s during S seconds\n"
    "(default 3) from N client threads (default 4), and the median ratios.\n";

struct Settings {
  int rounds = orvan::bench::kDefaultRounds;
  int connections = 10000;
  double requestSeconds = 3;
  int threads = 4;
};

struct Figures {
  double opensPerSecond = 0;
  double rssMiB = 0;
  double requestsPerSecond = 0;
};

// One request on a new connection, read until the server closes it, as the
// admin client of SignalServerProcess reads: the closing side keeps the
// TIME_WAIT, so neither run uses up the client's ephemeral ports. The status, or 0.
int ExchangeUntilClose(int port, const std::string& request) {
  const int fd = orvan::test::ConnectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  std::string answer;
  if (orvan::test::SendAll(fd, request)) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Requests/s of `exchange` (true when answered 200) from `threads` threads for `seconds`.
double RequestRate(int threads, double seconds, const std::function<bool()>& exchange) {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (Clock::now() < end) (exchange() ? answered : failed)++;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed > 0) std::fprintf(stderr, "  %ld requests failed\n", failed.load());
  return answered / Seconds(Clock::now() - start);
}

bool MeasureAccount(const Settings& settings, Figures* out) {
  orvan::test::AccountServerOptions options;
  options.vhost = kVhost;
  options.extraArgs = {"--quiet", "--max-live-per-account", std::to_string(settings.connections + 10),
                       "--max-connections", std::to_string(settings.connections + 1000)};
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-account: %s\n", server.startError().c_str());
    return false;
  }
  orvan::test::AccountAnswer account = server.registerAccount("bench@example.org", kPassword);
  if (account.status != 200) {
    std::fprintf(stderr, "orvan-account: registration answered %d\n", account.status);
    return false;
  }
  const std::string token = account.body["accessToken"];
  std::vector<std::unique_ptr<WsTestClient>> channels;
  channels.reserve(settings.connections);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < settings.connections; ++i) {
    auto ws = std::make_unique<WsTestClient>();
    if (!ws->connect(server.liveUrl(), token) || !ws->sendText(R"({"type":"hello","role":"app"})")) {
      std::fprintf(stderr, "orvan-account: channel %d: %s\n", i, ws->error().c_str());
      return false;
    }
    channels.push_back(std::move(ws));
  }
  out->opensPerSecond = settings.connections / Seconds(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  out->rssMiB = orvan::test::ResidentKiB(server.pid()) / 1024.0;
  const std::string request = "GET /vexi/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\n\r\n";
  const int port = server.port();
  out->requestsPerSecond = RequestRate(settings.threads, settings.requestSeconds, [&] {
    return ExchangeUntilClose(port, request) == 200;
  });
  return true;
}

bool MeasureSignal(const Settings& settings, Figures* out) {
  orvan::test::SignalServerOptions options;
  options.verbose = false;
  options.joinTimeoutSeconds = 0;
  options.maxConnectionsPerToken = 0;
  SignalServerProcess server(ORVAN_SIGNAL_SERVER, options);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-signal: %s\n", server.startError().c_str());
    return false;
  }
  std::vector<std::string> tokens;
  tokens.reserve(settings.connections);
  for (int i = 0; i < settings.connections; ++i) {
    tokens.push_back(server.mintToken(kVhost, "room" + std::to_string(i), "user" + std::to_string(i)));
  }
  std::vector<std::unique_ptr<WsTestClient>> connections;
  connections.reserve(settings.connections);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < settings.connections; ++i) {
    auto ws = std::make_unique<WsTestClient>();
    if (!ws->connect(server.url(), tokens[i])) {
      std::fprintf(stderr, "orvan-signal: connection %d: %s\n", i, ws->error().c_str());
      return false;
    }
    connections.push_back(std::move(ws));
  }
  out->opensPerSecond = settings.connections / Seconds(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  out->rssMiB = orvan::test::ResidentKiB(server.pid()) / 1024.0;
  out->requestsPerSecond = RequestRate(settings.threads, settings.requestSeconds,
                                       [&] { return server.adminRequest("GET", "/rooms").ok(); });
  return true;
}

bool ParseArgs(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") return false;
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--rounds") settings->rounds = std::atoi(value);
    else if (flag == "--connections") settings->connections = std::atoi(value);
    else if (flag == "--request-seconds") settings->requestSeconds = std::atof(value);
    else if (flag == "--threads") settings->threads = std::atoi(value);
    else return false;
  }
  return settings->rounds > 0 && settings->connections > 0 && settings->requestSeconds > 0 && settings->threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArgs(argc, argv, &settings)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The client's sockets and, inherited, each server's.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(settings.connections) + 1000) {
    std::fprintf(stderr, "descriptor limit %llu is below %d connections\n",
                 static_cast<unsigned long long>(limit.rlim_cur), settings.connections);
    return 1;
  }

  std::vector<Figures> account(settings.rounds);
  std::vector<Figures> signal(settings.rounds);
  const bool ok = orvan::bench::RunInTurns(
      settings.rounds,
      {[&](int round) {
         if (!MeasureAccount(settings, &account[round])) return false;
         std::printf("round %d orvan-account: %.0f opens/s, RSS %.1f MiB, %.0f requests/s\n", round + 1,
                     account[round].opensPerSecond, account[round].rssMiB, account[round].requestsPerSecond);
         std::fflush(stdout);
         return true;
       },
       [&](int round) {
         if (!MeasureSignal(settings, &signal[round])) return false;
         std::printf("round %d orvan-signal:  %.0f opens/s, RSS %.1f MiB, %.0f requests/s\n", round + 1,
                     signal[round].opensPerSecond, signal[round].rssMiB, signal[round].requestsPerSecond);
         std::fflush(stdout);
         return true;
       }});
  if (!ok) return 1;

  auto column = [](const std::vector<Figures>& figures, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : figures) values.push_back(f.*field);
    return values;
  };
  using orvan::bench::Describe;
  using orvan::bench::Ratios;
  using orvan::bench::SpreadOf;
  std::printf("\n%d idle connections each, account / signal, median of %d rounds:\n", settings.connections,
              settings.rounds);
  std::printf("  RSS:        %s\n", Describe(SpreadOf(Ratios(column(account, &Figures::rssMiB),
                                                                 column(signal, &Figures::rssMiB)))).c_str());
  std::printf("  opens/s:    %s\n", Describe(SpreadOf(Ratios(column(account, &Figures::opensPerSecond),
                                                                 column(signal, &Figures::opensPerSecond)))).c_str());
  std::printf("  requests/s: %s\n", Describe(SpreadOf(Ratios(column(account, &Figures::requestsPerSecond),
                                                                 column(signal, &Figures::requestsPerSecond)))).c_str());
  std::printf("  account RSS %s MiB, requests/s %s\n", Describe(SpreadOf(column(account, &Figures::rssMiB)), 1).c_str(),
              Describe(SpreadOf(column(account, &Figures::requestsPerSecond)), 0).c_str());
  return 0;
}
