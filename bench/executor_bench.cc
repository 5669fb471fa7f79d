// Executor: post-to-run latency and posting throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "bench_percentile.h"
#include "internal/executor.h"

namespace {

using orvan::bench::Percentile;
using orvan::internal::Executor;
using Clock = std::chrono::steady_clock;

constexpr int kTasksPerBatch = 10000;

// Time from post() on this thread to the task starting on the queue, with the
// queue idle before each post. Reported time is that latency; p50/p99 in
// microseconds are counters.
void BM_ExecutorPostToRunLatency(benchmark::State& state) {
  auto executor = Executor::Create("bench_latency", static_cast<int>(state.range(0)));
  std::vector<double> latenciesUs;
  latenciesUs.reserve(1 << 16);
  std::atomic<bool> started{false};
  Clock::time_point startedAt;
  for (auto _ : state) {
    started.store(false);
    const Clock::time_point postedAt = Clock::now();
    executor->post([&] {
      startedAt = Clock::now();
      started.store(true, std::memory_order_release);
      started.notify_one();
    });
    started.wait(false, std::memory_order_acquire);
    const double seconds = std::chrono::duration<double>(startedAt - postedAt).count();
    state.SetIterationTime(seconds);
    latenciesUs.push_back(seconds * 1e6);
  }
  executor->drain();
  if (latenciesUs.empty()) return;
  state.counters["p50_us"] = Percentile(latenciesUs, 0.50);
  state.counters["p99_us"] = Percentile(latenciesUs, 0.99);
  state.counters["max_us"] = *std::max_element(latenciesUs.begin(), latenciesUs.end());
}
BENCHMARK(BM_ExecutorPostToRunLatency)
    ->ArgName("priority")
    ->Arg(Executor::kNormal)
    ->Arg(Executor::kHigh)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Tasks posted from one thread and run, per second: a batch is posted back to
// back, then drained.
void BM_ExecutorPostThroughput(benchmark::State& state) {
  auto executor = Executor::Create("bench_throughput");
  int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasksPerBatch; ++i) {
      executor->post([&ran] { ++ran; });
    }
    executor->drain();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}
BENCHMARK(BM_ExecutorPostThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
