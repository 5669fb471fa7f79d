#include "worker_pool.h"

#include <algorithm>
#include <thread>

namespace orvan::bench {

double PhaseTotals::QuantileMs(std::vector<int64_t>& samplesNs, double q) {
  if (samplesNs.empty()) return 0;
  size_t index = std::min(samplesNs.size() - 1, static_cast<size_t>(q * static_cast<double>(samplesNs.size())));
  std::nth_element(samplesNs.begin(), samplesNs.begin() + static_cast<std::ptrdiff_t>(index), samplesNs.end());
  return static_cast<double>(samplesNs[index]) / 1e6;
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) workers_.push_back(std::make_unique<LoadWorker>());
}

bool WorkerPool::runAll(const std::function<bool(LoadWorker&, size_t)>& step,
                        const std::function<void()>& meanwhile) {
  std::vector<char> ok(workers_.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers_.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = step(*workers_[i], i) ? 1 : 0; });
  }
  if (meanwhile) meanwhile();
  for (std::thread& thread : threads) thread.join();
  error_.clear();
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (!ok[i] && error_.empty()) error_ = workers_[i]->error();
  }
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

std::string WorkerPool::closedSummary() const {
  std::string text;
  for (const auto& worker : workers_) {
    std::string part = worker->closedSummary();
    if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

void WorkerPool::closeAll() {
  for (auto& worker : workers_) worker->closeAll();
}

PhaseTotals WorkerPool::Merge(std::vector<PhaseResult>& results) {
  PhaseTotals totals;
  size_t samples = 0;
  for (const PhaseResult& r : results) samples += r.latenciesNs.size();
  totals.latenciesNs.reserve(samples);
  for (PhaseResult& r : results) {
    totals.sent += r.sent;
    totals.received += r.received;
    totals.late += r.late;
    totals.errors += r.errors;
    if (totals.firstError.empty()) totals.firstError = r.firstError;
    totals.latenciesNs.insert(totals.latenciesNs.end(), r.latenciesNs.begin(), r.latenciesNs.end());
    std::vector<int64_t>().swap(r.latenciesNs);
    totals.sendLagNs.insert(totals.sendLagNs.end(), r.sendLagNs.begin(), r.sendLagNs.end());
    totals.cpuSeconds += r.cpuSeconds;
    totals.busiestCpuSeconds = std::max(totals.busiestCpuSeconds, r.cpuSeconds);
  }
  return totals;
}

}  // namespace orvan::bench
