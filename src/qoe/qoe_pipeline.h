// One C API session's handle on QoE: its executor thread, its HTTP uploader
// and its runtime; the binders reach the session manager through it, the
// periodic sample tasks run on its executor, and at the session's end the
// last batches leave without waiting for answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_runtime.h"

namespace orvan::qoe {

// Free-threaded; flushNoWait and release not from a task of its executor.
class QoePipeline {
 public:
  QoePipeline() = default;
  ~QoePipeline();
  QoePipeline(const QoePipeline&) = delete;
  QoePipeline& operator=(const QoePipeline&) = delete;

  void start();
  std::shared_ptr<QoeRuntime> runtime() const;
  // Shares ownership with the runtime; empty without one.
  std::shared_ptr<QoeSessionManager> sessionManager() const;
  // Empty (and the task dropped) without an executor.
  std::shared_ptr<QoeScheduledHandle> scheduleAfterMs(int64_t delayMs, std::function<void()> task);
  int64_t livePeriodMs() const;
  int64_t vodCheckpointMs() const;
  int64_t currentSampleIntervalMs() const;
  // Hands the last encoded batches to the fire-and-forget transport; waits
  // only for the executor to have run (or dropped) that task.
  void flushNoWait();
  void release();

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
  std::shared_ptr<QoeThreadExecutor> executor_;
  std::shared_ptr<QoeHttpUploader> uploader_;
  std::shared_ptr<QoeRuntime> runtime_;
};

}  // namespace orvan::qoe
