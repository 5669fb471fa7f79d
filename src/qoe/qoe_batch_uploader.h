// Moves the records of one runtime from its queue to the ingest service in
// rounds on the session's QoE executor: at most one batch in flight;
// delivered, retried with jittered back-off inside the batch's retry window,
// deferred to a later round, dropped as unprocessable, or, for refusals of
// authorisation and format, the end of uploading for the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_batch_json.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record_queue.h"
#include "qoe/qoe_session.h"
#include "qoe/qoe_uploader.h"

namespace orvan::qoe {

class QoeUploadResponseListener {
 public:
  virtual ~QoeUploadResponseListener() = default;
  virtual void onUploadResponse(const QoeUploadResponse& response) = 0;
};

struct QoeBatchUploaderConfig {
  QoeRecordQueue* queue = nullptr;
  QoeExecutor* executor = nullptr;
  QoeClock* clock = nullptr;
  std::string appPackage, appName, appVersion, sdkVersion;
  std::function<std::string()> installIdProvider;
  std::function<OrvanQoEUploader*()> uploaderProvider;
  const QoePayloadEncoder* encoder = nullptr;
  const QoeResponseParser* responseParser = nullptr;
  QoeUploadResponseListener* responseListener = nullptr;
  bool timerEnabled = true;
  QoeUploadPolicy defaultPolicy;
  std::function<QoeUploadPolicy()> policyProvider;
  std::function<std::string()> batchIdProvider;
  std::function<int64_t(int64_t)> retryDelay;
  std::function<void()> onTerminalFailure;
  QoeMetrics* metrics = nullptr;
};

// Public operations are free-threaded; the rounds run on the executor.
class QoeBatchUploader {
 public:
  explicit QoeBatchUploader(QoeBatchUploaderConfig config);
  ~QoeBatchUploader();
  QoeBatchUploader(const QoeBatchUploader&) = delete;
  QoeBatchUploader& operator=(const QoeBatchUploader&) = delete;

  void start();
  void stop();
  void release();
  // The queue length after the append, or none when refused.
  std::optional<int32_t> enqueue(const QoeRecord& record);
  void triggerFlush();
  // The encoded batches to send without waiting at session end.
  std::vector<std::string> takeFinalPayloads();
  QoeUploadPolicy currentPolicy() const;
  int32_t deferredCount() const;

  static bool isRetryable(int32_t status, const std::optional<std::string>& message);
  static int64_t nextRetryDelay(int64_t backoffMs, int64_t capMs);

 private:
  struct PreparedBatch {
    QoeBatch batch;
    std::optional<std::string> payload;
    int64_t expiresAtMs = 0;
    int64_t nextAttemptAtMs = 0;
    int32_t attempts = 0;
    int32_t maxAttempts = 3;
    int64_t retryMaxDelayMs = 30000;
  };
  using Prepared = std::shared_ptr<PreparedBatch>;
  struct Flight {
    int64_t id = 0;
    Prepared batch;
  };
  class Callback;
  friend class Callback;

  QoeUploadPolicy policyLocked() const;
  int64_t nowMs() const { return config_.clock->elapsedRealtime(); }
  void post(std::function<void()> task);
  void doFlush();
  std::optional<Flight> beginPreparation(std::vector<QoeQueuedRecord>& records);
  std::optional<Flight> finishPreparation(const Prepared& batch);
  void handlePreparationFailure(size_t records, const std::string& text);
  QoeBatch createBatch(std::vector<QoeQueuedRecord> records) const;
  void uploadBatch(const Flight& flight);
  void handleSuccess(int64_t flightId, const std::string& batchId, const std::optional<std::string>& body);
  void handleFailure(int64_t flightId, const Prepared& batch, int32_t status,
                     const std::optional<std::string>& message, std::optional<int64_t> retryAfterMs);
  void deferForNextRound(const Prepared& batch, const std::string& reason);
  void scheduleRetry(int64_t delayMs);
  void startTimerLocked();
  void scheduleTimerTickLocked();
  void onTimerTick();
  void armDeferredWakeLocked();
  void cancelDeferredWakeLocked();
  Flight startFlightLocked(const Prepared& batch);
  void clearFlightLocked();
  bool isStaleLocked(int64_t flightId) const;

  const QoeBatchUploaderConfig config_;
  // Lets posted tasks that outlive the uploader do nothing.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mutex_;
  bool running_ = false;
  bool released_ = false;
  bool stopped_ = false;
  bool preparing_ = false;
  bool flightActive_ = false;
  bool retryPending_ = false;
  int64_t currentFlightId_ = 0;
  int64_t nextFlightId_ = 1;
  Prepared inFlight_;
  Prepared parked_;
  std::shared_ptr<QoeScheduledHandle> roundTimer_;
  std::shared_ptr<QoeScheduledHandle> retryTimer_;
  std::shared_ptr<QoeScheduledHandle> deferredWake_;
  int64_t backoffMs_ = 1000;
  std::list<Prepared> deferred_;
  int64_t deferredWakeAtMs_ = 0;
  bool flushOnNextEnqueue_ = false;
};

}  // namespace orvan::qoe
