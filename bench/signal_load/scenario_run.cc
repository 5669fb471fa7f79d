#include "scenario_run.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "process_stats.h"

namespace orvan::bench {
namespace {

constexpr int kMaxConnectsInFlight = 64;  // per worker: stays far below the listen backlog
constexpr double kSetupSecondsBase = 30;
constexpr double kSetupSecondsPerClient = 0.01;
// After the joins, the server may still be writing announcements: the run
// waits until nothing arrives for a while.
constexpr auto kSettleQuiet = std::chrono::milliseconds(300);
constexpr auto kSettleMax = std::chrono::seconds(30);
constexpr auto kPhaseLead = std::chrono::milliseconds(50);
constexpr auto kPhaseDrain = std::chrono::seconds(1);
constexpr double kBusyThreadShare = 0.9;  // a generator thread this busy may be the limit
constexpr char kPath[] = "/ws/signaling";

double SecondsSince(LoadClock::time_point start) {
  return std::chrono::duration<double>(LoadClock::now() - start).count();
}

// 127.1.x.y for the n-th slot: every 127/8 address is this machine's loopback.
uint32_t SourceAddress(size_t slot) {
  return htonl((127u << 24) | (1u << 16) | static_cast<uint32_t>((slot + 1) & 0xffff));
}

}  // namespace

ScenarioRun::ScenarioRun(std::string name, const LoadEnvironment& environment, LoadReport* report)
    : name_(std::move(name)), environment_(environment), report_(report), pool_(environment.threads) {}

ScenarioRun::~ScenarioRun() {
  pool_.closeAll();  // the clients go first, so the server's stop is not a mass close of live members
  server_.reset();
}

std::string ScenarioRun::figureName(const std::string& phase, const std::string& figure) const {
  return name_ + "." + (phase.empty() ? "" : phase + ".") + figure;
}

bool ScenarioRun::startServer(const test::SignalServerOptions& options) {
  const CpuPlacement& placement = environment_.placement;
  if (placement.pinned && !PinCurrentThread(placement.server, &error_)) return false;
  server_ = std::make_unique<test::SignalServerProcess>(environment_.settings.server, options);
  if (placement.pinned && !PinCurrentThread(placement.load, &error_)) return false;
  if (!server_->started()) {
    error_ = server_->startError();
    return false;
  }
  report_->note(figureName("", "server"), "pid " + std::to_string(server_->pid()) + ", CPUs " +
                                              AllowedCpuList(server_->pid()));
  return true;
}

LoadClient& ScenarioRun::addClient(size_t worker, const std::string& room, const std::string& user, int callType) {
  auto client = std::make_unique<LoadClient>();
  client->user = user;
  client->callType = callType;
  client->token = server_->mintToken(kVhost, room, user);
  int perAddress = environment_.settings.clientsPerAddress;
  client->sourceAddress = perAddress > 0 ? SourceAddress(clients_ / static_cast<size_t>(perAddress)) : 0;
  ++clients_;
  LoadClient& added = *client;
  pool_.worker(worker % pool_.size()).add(std::move(client));
  return added;
}

bool ScenarioRun::setUp(bool waitReady, int peers) {
  long long rssIdle = ResidentKiB(server_->pid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LoadClock::time_point start = LoadClock::now();
  auto deadline = start + std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(
                              kSetupSecondsBase + kSetupSecondsPerClient * static_cast<double>(clients_)));
  bool ok = pool_.runAll([&](LoadWorker& worker, size_t) {
    return worker.connectAll(address, kPath, deadline, kMaxConnectsInFlight) &&
           worker.joinAll(kVhost, waitReady, peers, deadline) &&
           worker.drainUntilQuiet(kSettleQuiet, LoadClock::now() + kSettleMax);
  });
  if (!ok) {
    error_ = "setup failed: " + pool_.error();
    return false;
  }
  long long rssJoined = ResidentKiB(server_->pid());
  report_->figure(figureName("", "clients"), static_cast<double>(clients_), "");
  report_->figure(figureName("", "setup_time"), SecondsSince(start), "s", 1);
  report_->figure(figureName("", "server_rss_idle"), static_cast<double>(rssIdle), "KiB");
  report_->figure(figureName("", "server_rss_joined"), static_cast<double>(rssJoined), "KiB");
  report_->figure(figureName("", "rss_per_connection"),
                  static_cast<double>(rssJoined - rssIdle) / static_cast<double>(clients_), "KiB", 1);
  return true;
}

void ScenarioRun::reportFinalMemory() {
  report_->figure(figureName("", "server_rss_end"), static_cast<double>(ResidentKiB(server_->pid())), "KiB");
}

bool ScenarioRun::runPhase(const std::string& phase, PhasePlan::Kind kind, double rate, int window, double seconds,
                           int fanOut) {
  // Each worker offers its share of the rate: the share of the senders it drives.
  std::vector<size_t> senders(pool_.size(), 0);
  size_t totalSenders = 0;
  std::vector<PhaseResult> results(pool_.size());
  for (size_t i = 0; i < pool_.size(); ++i) totalSenders += senders[i] = pool_.worker(i).senderCount(kind);
  if (totalSenders == 0) {
    error_ = phase + ": no client sends";
    return false;
  }
  PhasePlan plan;
  plan.kind = kind;
  plan.window = window;
  plan.start = LoadClock::now() + kPhaseLead;
  plan.end = plan.start + std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(seconds));
  plan.drainEnd = plan.end + std::min<LoadClock::duration>(kPhaseDrain, plan.end - plan.start);
  double serverCpu = 0;
  double serverWait = 0;     // seconds per second that server threads waited for a CPU
  double generatorWait = 0;  // the same for the generator's threads, all summed
  LoadClock::time_point stepStart = LoadClock::now();
  bool ok = pool_.runAll(
      [&](LoadWorker& worker, size_t i) {
        PhasePlan mine = plan;
        mine.rate = rate * static_cast<double>(senders[i]) / static_cast<double>(totalSenders);
        return worker.runPhase(mine, &results[i]);
      },
      [&] {
        std::this_thread::sleep_until(plan.start);
        double before = ProcessCpuSeconds(server_->pid());
        double serverWaitBefore = ProcessRunQueueWaitSeconds(server_->pid());
        double generatorWaitBefore = ProcessRunQueueWaitSeconds(getpid());
        LoadClock::time_point measured = LoadClock::now();
        std::this_thread::sleep_until(plan.end);
        double measuredSeconds = SecondsSince(measured);
        serverCpu = (ProcessCpuSeconds(server_->pid()) - before) / measuredSeconds;
        serverWait = (ProcessRunQueueWaitSeconds(server_->pid()) - serverWaitBefore) / measuredSeconds;
        generatorWait = (ProcessRunQueueWaitSeconds(getpid()) - generatorWaitBefore) / measuredSeconds;
      });
  double stepSeconds = SecondsSince(stepStart);
  if (!ok) {
    std::string closed = pool_.closedSummary();
    error_ = phase + " failed: " + pool_.error() + (closed.empty() ? "" : " (" + closed + ")");
    return false;
  }
  PhaseTotals totals = WorkerPool::Merge(results);
  auto figure = [&](const std::string& what, double value, const std::string& unit, int decimals = 0) {
    report_->figure(figureName(phase, what), value, unit, decimals);
  };
  bool saturated = kind == PhasePlan::Kind::kSaturated;
  if (!saturated) figure("offered", rate, "msg/s", rate < 100 ? 1 : 0);
  if (!saturated && fanOut > 1) figure("offered_deliveries", rate * fanOut, "msg/s");
  figure(saturated ? "rate" : "delivered", static_cast<double>(totals.received) / seconds, "msg/s");
  figure("latency_p50", PhaseTotals::QuantileMs(totals.latenciesNs, 0.50), "ms", 2);
  figure("latency_p99", PhaseTotals::QuantileMs(totals.latenciesNs, 0.99), "ms", 2);
  figure("latency_max", PhaseTotals::QuantileMs(totals.latenciesNs, 1.0), "ms", 2);
  if (!saturated) {
    long long expected = totals.sent * fanOut;
    figure("undelivered", static_cast<double>(std::max(0LL, expected - totals.received - totals.late)), "msg");
  }
  if (totals.errors > 0) {
    figure("errors", static_cast<double>(totals.errors), "");
    report_->note(figureName(phase, "first_error"), totals.firstError);
  }
  figure("server_cpu", 100 * serverCpu, "% of a core");
  figure("server_cpu_wait", 100 * serverWait, "% of the time runnable but waiting for a CPU");
  figure("generator_cpu", 100 * totals.cpuSeconds / stepSeconds, "% of a core");
  double busiest = totals.busiestCpuSeconds / stepSeconds;
  figure("generator_busiest_thread", 100 * busiest, "% of a core");
  figure("generator_cpu_wait", 100 * generatorWait, "% of a thread's time runnable but waiting for a CPU, all threads");
  if (!saturated) figure("generator_send_lag_p99", PhaseTotals::QuantileMs(totals.sendLagNs, 0.99), "ms", 2);
  if (busiest > kBusyThreadShare) {
    report_->note(figureName(phase, "warning"),
                  "a generator thread was busy " + std::to_string(static_cast<int>(100 * busiest)) +
                      "% of the time: the figures may be the generator's limit (more --threads)");
  }
  return true;
}

}  // namespace orvan::bench
