// The task that carries out one accepted log-upload request: archive within
// the budget, PUT with retries (30, 60, 120 s, cut short by the SDK's stop),
// the JSON result report and the handled-request record.
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/log_collector.h"

namespace orvan::diagnostics {

enum class TaskResult {
  kUploaded,
  kNoLogs,
  kZipFailed,
  kTooLarge,
  kRejected,
  kExpiredByServer,
  kGaveUpTransient,
  kGaveUpTls,
};

// The task body; releases the request id from the runtime's active set last.
void RunLogUploadTask(const logupload::Task& task);
// For tests: the waits between attempts, in milliseconds (30000, 60000, 120000).
void SetLogUploadRetryDelaysForTesting(int64_t first, int64_t second, int64_t third);

}  // namespace orvan::diagnostics
