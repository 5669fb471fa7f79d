// File log sink: lines per second to disk (plain and encrypted) and what a
// logging thread pays per line.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/file_log_sink.h"
#include "internal/webrtc_compat.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using orvan::FileLogSinkImpl;

constexpr size_t kMaxFileBytes = 5 * 1048576;  // the logger's default limit
constexpr int kLinesPerBatch = 1000;
// Below the queue bound, so the caller-cost loops never measure dropped lines.
constexpr int kLinesBetweenDrains = 4096;
constexpr int32_t kFlushLimitMs = 60000;

const std::string kMessage =
    "(peer_connection.cc:1234): [default] session state changed: connecting -> connected, "
    "ice=checking";

std::unique_ptr<FileLogSinkImpl> MakeSink(const std::string& folder, bool encrypted) {
  return std::make_unique<FileLogSinkImpl>(
      folder, kMaxFileBytes, encrypted ? orvan::test::TestKeys().publicPem : std::string(),
      nullptr);
}

// Lines queued and written to disk: each iteration queues a batch and waits
// for flushNow. Rotation and cleanup happen as in production.
void BM_LogSinkEndToEnd(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  orvan::test::TempDir dir;
  auto sink = MakeSink(dir.path(), encrypted);
  for (auto _ : state) {
    for (int i = 0; i < kLinesPerBatch; ++i) sink->OnLogMessage(kMessage, webrtc::LS_WARNING);
    sink->flushNow(kFlushLimitMs);
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
}
BENCHMARK(BM_LogSinkEndToEnd)
    ->ArgNames({"encrypted"})
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Time spent in OnLogMessage by the calling thread (filter, format, queue);
// the queue is drained outside the timed region. With writer_held the writer
// does not run beside the caller, which isolates filtering and formatting from
// contention with it (shared queue lock, lines freed by the writer).
void BM_LogSinkCallerCost(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const bool writerHeld = state.range(1) != 0;
  orvan::test::TempDir dir;
  auto sink = MakeSink(dir.path(), encrypted);
  int sinceDrain = 0;
  sink->holdWriterForTesting(writerHeld);
  for (auto _ : state) {
    sink->OnLogMessage(kMessage, webrtc::LS_WARNING);
    if (++sinceDrain == kLinesBetweenDrains) {
      state.PauseTiming();
      sink->holdWriterForTesting(false);
      sink->flushNow(kFlushLimitMs);
      sink->holdWriterForTesting(writerHeld);
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSinkCallerCost)
    ->ArgNames({"encrypted", "writer_held"})
    ->ArgsProduct({{0, 1}, {0, 1}});

// The same through libwebrtc's log statement with the sink registered as a
// log stream (console output off), as the SDK's code logs.
void BM_LogSinkThroughRtcLog(benchmark::State& state) {
  orvan::test::TempDir dir;
  auto sink = MakeSink(dir.path(), false);
  webrtc::LogMessage::SetLogToStderr(false);
  webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
  webrtc::LogMessage::AddLogToStream(sink.get(), webrtc::LS_INFO);
  int sinceDrain = 0;
  int64_t n = 0;
  for (auto _ : state) {
    RTC_LOG(LS_WARNING) << "[default] session state changed: connecting -> connected, n=" << ++n;
    if (++sinceDrain == kLinesBetweenDrains) {
      state.PauseTiming();
      sink->flushNow(kFlushLimitMs);
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  webrtc::LogMessage::RemoveLogToStream(sink.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSinkThroughRtcLog);

// A libwebrtc info line that the noise filter examines and keeps: every
// table entry is searched.
void BM_LogSinkNoiseFilterWorstCase(benchmark::State& state) {
  const std::string line = "(peer_connection.cc:1234): nothing noisy in this line at all, n=1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvan::IsNoisyLogLine(line, webrtc::LS_INFO));
  }
}
BENCHMARK(BM_LogSinkNoiseFilterWorstCase);

}  // namespace
