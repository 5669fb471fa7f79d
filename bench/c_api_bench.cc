// The C interface's own cost: one export through the handle guard (pin,
// call, unpin) against the same engine call made directly, and one event
// through the event bridge (pin, record copy, C call) against calling the C
// function directly. Each prints ns per call, the reference's and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "c_api/engine_call.h"
#include "c_api/engine_event_bridge.h"
#include "orvan/orvan_c.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;

// Runs `measured` and `reference` kBatch times each per iteration; the
// reported time is the measured one.
template <typename Measured, typename Reference>
void Compare(benchmark::State& state, Measured&& measured, Reference&& reference) {
  double measuredNs = 0;
  double referenceNs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) measured();
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) reference();
    auto end = Clock::now();
    const double m = std::chrono::duration<double, std::nano>(middle - start).count();
    measuredNs += m;
    referenceNs += std::chrono::duration<double, std::nano>(end - middle).count();
    state.SetIterationTime(m * 1e-9);
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_call"] = measuredNs / calls;
  state.counters["reference_ns"] = referenceNs / calls;
  state.counters["ratio"] = referenceNs > 0 ? measuredNs / referenceNs : 0;
}

void BM_CApiCallThroughHandleGuard(benchmark::State& state) {
  OrvanEngineHandle engine = orvan_engine_create();
  orvan::IInteractiveEngine& direct =
      orvan::capi::EngineHandleTable::instance().pin(orvan::capi::ToHandle(engine), nullptr)->engine();
  Compare(
      state, [&] { benchmark::DoNotOptimize(orvan_engine_is_screen_capturing(engine)); },
      [&] { benchmark::DoNotOptimize(direct.isScreenSharing()); });
  orvan_engine_destroy(engine);
}
BENCHMARK(BM_CApiCallThroughHandleGuard)->UseManualTime()->Unit(benchmark::kMicrosecond);

int64_t g_messages = 0;
void OnMessage(void* userData, const char* from, const char* text) {
  ++*static_cast<int64_t*>(userData);
  benchmark::DoNotOptimize(from);
  benchmark::DoNotOptimize(text);
}

void BM_EventThroughBridge(benchmark::State& state) {
  OrvanEngineHandle engine = orvan_engine_create();
  OrvanEngineEventCallbacks record{};
  record.user_data = &g_messages;
  record.on_message_received = OnMessage;
  orvan_engine_set_callbacks(engine, &record);
  orvan::capi::EngineEventBridge* bridge =
      orvan::capi::EngineHandleTable::instance().pin(orvan::capi::ToHandle(engine), nullptr)->engineHandler();
  const std::string from = "peer-user";
  const std::string text = "a short application message";
  Compare(
      state, [&] { bridge->onMessageReceived(from, text); },
      [&] { record.on_message_received(record.user_data, from.c_str(), text.c_str()); });
  orvan_engine_set_callbacks(engine, nullptr);
  orvan_engine_destroy(engine);
}
BENCHMARK(BM_EventThroughBridge)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
