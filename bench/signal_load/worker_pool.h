// The generator's threads: one LoadWorker each, a step run on all of them at
// once, and the phase results merged.
// Threads: the methods are called from the orchestrating thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "load_worker.h"

namespace orvan::bench {

struct PhaseTotals {
  long long sent = 0;
  long long received = 0;
  long long late = 0;
  long long errors = 0;
  std::string firstError;
  std::vector<int64_t> latenciesNs;
  std::vector<int64_t> sendLagNs;
  double cpuSeconds = 0;         // all generator threads
  double busiestCpuSeconds = 0;  // the busiest one

  // Milliseconds at quantile `q` (0..1) of the samples; 0 without samples.
  static double QuantileMs(std::vector<int64_t>& samplesNs, double q);
};

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);

  size_t size() const { return workers_.size(); }
  LoadWorker& worker(size_t index) { return *workers_[index]; }

  // Runs `step` on every worker, each on a thread of its own, and `meanwhile`
  // on this thread; false with error() set when a step failed.
  bool runAll(const std::function<bool(LoadWorker&, size_t)>& step,
              const std::function<void()>& meanwhile = {});
  const std::string& error() const { return error_; }
  std::string closedSummary() const;
  void closeAll();

  static PhaseTotals Merge(std::vector<PhaseResult>& results);

 private:
  std::vector<std::unique_ptr<LoadWorker>> workers_;
  std::string error_;
};

}  // namespace orvan::bench
