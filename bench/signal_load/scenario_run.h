// One scenario against a fresh orvan-signal: the server started on its CPUs,
// the clients made, connected and joined across the generator's threads, and
// phases run and reported under the scenario's name.
// Threads: used from the orchestrating thread only.
#pragma once

#include <memory>
#include <string>

#include "cpu_placement.h"
#include "load_report.h"
#include "load_settings.h"
#include "load_worker.h"
#include "support/signal_server_process.h"
#include "worker_pool.h"

namespace orvan::bench {

struct LoadEnvironment {
  LoadSettings settings;
  CpuPlacement placement;
  size_t threads = 1;
};

class ScenarioRun {
 public:
  ScenarioRun(std::string name, const LoadEnvironment& environment, LoadReport* report);
  ~ScenarioRun();

  // Starts the server on the server CPUs; this thread and the workers it
  // starts run on the load CPUs afterwards.
  bool startServer(const test::SignalServerOptions& options);
  // A client of `room` in worker `worker`, with a token of this server; the
  // n-th client made gets the n-th source address slot.
  LoadClient& addClient(size_t worker, const std::string& room, const std::string& user, int callType);
  // Connects and joins every client (see LoadWorker::joinAll), then reports
  // the clients, the setup time and the server's memory per connection.
  bool setUp(bool waitReady, int peers);
  // A phase of `seconds` plus a drain; reports its figures under
  // "<name>.<phase>.". `fanOut`: receivers per message sent.
  bool runPhase(const std::string& phase, PhasePlan::Kind kind, double rate, int window, double seconds,
                int fanOut);

  // The server's VmRSS now, after the phases.
  void reportFinalMemory();

  const std::string& error() const { return error_; }
  static constexpr char kVhost[] = "load";

 private:
  std::string figureName(const std::string& phase, const std::string& figure) const;

  std::string name_;
  const LoadEnvironment& environment_;
  LoadReport* report_;
  std::unique_ptr<test::SignalServerProcess> server_;
  WorkerPool pool_;
  size_t clients_ = 0;
  std::string error_;
};

}  // namespace orvan::bench
