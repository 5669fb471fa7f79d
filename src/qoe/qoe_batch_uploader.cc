#include "qoe/qoe_batch_uploader.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

constexpr size_t kMaxPayloadBytes = 131072;
constexpr int64_t kInitialBackoffMs = 1000;
constexpr int64_t kDeferMs = 30000;
constexpr size_t kMaxDeferred = 32;

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

QoeUploadPolicy clamp(QoeUploadPolicy p) {
  p.uploadIntervalMs = std::clamp<int64_t>(p.uploadIntervalMs, 1000, 60000);
  p.batchSize = std::clamp<int32_t>(p.batchSize, 1, 64);
  p.maxAttempts = std::clamp<int32_t>(p.maxAttempts, 1, 3);
  p.batchMaxAgeMs = std::clamp<int64_t>(p.batchMaxAgeMs, 30000, 60000);
  p.retryMaxDelayMs = std::clamp<int64_t>(p.retryMaxDelayMs, 1000, 30000);
  return p;
}

}  // namespace

class QoeBatchUploader::Callback final : public OrvanQoEUploadCallback {
 public:
  Callback(QoeBatchUploader* owner, int64_t flightId, Prepared batch, std::shared_ptr<std::atomic<bool>> done)
      : owner_(owner), flightId_(flightId), batch_(std::move(batch)), done_(std::move(done)) {}

  void onSuccess(const std::optional<std::string>& body) override {
    if (done_->exchange(true)) return;
    QoeBatchUploader* owner = owner_;
    const int64_t id = flightId_;
    const std::string batchId = batch_->batch.batchId;
    owner->post([owner, id, batchId, body] { owner->handleSuccess(id, batchId, body); });
  }

  void onFailure(int32_t status, const std::optional<std::string>& message,
                 std::optional<int64_t> retryAfterMs) override {
    if (done_->exchange(true)) return;
    QoeBatchUploader* owner = owner_;
    const int64_t id = flightId_;
    Prepared batch = batch_;
    owner->post([owner, id, batch, status, message, retryAfterMs] {
      owner->handleFailure(id, batch, status, message, retryAfterMs);
    });
  }

 private:
  QoeBatchUploader* const owner_;
  const int64_t flightId_;
  const Prepared batch_;
  const std::shared_ptr<std::atomic<bool>> done_;
};

QoeBatchUploader::QoeBatchUploader(QoeBatchUploaderConfig config) : config_(std::move(config)) {}

QoeBatchUploader::~QoeBatchUploader() {
  release();
  alive_->store(false);
}

void QoeBatchUploader::post(std::function<void()> task) {
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  config_.executor->post([alive, task = std::move(task)] {
    if (alive->load()) task();
  });
}

bool QoeBatchUploader::isRetryable(int32_t status, const std::optional<std::string>& message) {
  if (status < 0 || status >= 500) return true;
  if (status == 408 || status == 425 || status == 429) return true;
  return status == 409 && message && *message == "batch_in_progress";
}

int64_t QoeBatchUploader::nextRetryDelay(int64_t backoffMs, int64_t capMs) {
  return std::min(2 * backoffMs, capMs);
}

QoeUploadPolicy QoeBatchUploader::policyLocked() const {
  return clamp(config_.policyProvider ? config_.policyProvider() : config_.defaultPolicy);
}

QoeUploadPolicy QoeBatchUploader::currentPolicy() const { return policyLocked(); }

int32_t QoeBatchUploader::deferredCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(deferred_.size());
}

void QoeBatchUploader::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    running_ = true;
    startTimerLocked();
    armDeferredWakeLocked();
  }
  triggerFlush();
}

void QoeBatchUploader::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  if (roundTimer_) roundTimer_->cancel();
  roundTimer_.reset();
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_.reset();
  retryPending_ = false;
  cancelDeferredWakeLocked();
  if (flightActive_) {
    parked_ = inFlight_;
    clearFlightLocked();
  }
}

void QoeBatchUploader::release() {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  parked_.reset();
  deferred_.clear();
}

void QoeBatchUploader::triggerFlush() {
  post([this] { doFlush(); });
}

std::optional<int32_t> QoeBatchUploader::enqueue(const QoeRecord& record) {
  int32_t n = 0;
  bool flushNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || stopped_) return std::nullopt;
    if (!config_.queue->enqueue(record, nowMs())) return std::nullopt;
    n = config_.queue->size();
    if (flushOnNextEnqueue_) {
      flushOnNextEnqueue_ = false;
      flushNow = true;
    } else {
      flushNow = n >= policyLocked().batchSize || record.isImmediateTrigger();
    }
  }
  if (flushNow) triggerFlush();
  return n;
}

QoeBatchUploader::Flight QoeBatchUploader::startFlightLocked(const Prepared& batch) {
  Flight flight{nextFlightId_++, batch};
  flightActive_ = true;
  currentFlightId_ = flight.id;
  inFlight_ = batch;
  return flight;
}

void QoeBatchUploader::clearFlightLocked() {
  flightActive_ = false;
  inFlight_.reset();
  currentFlightId_ = 0;
}

bool QoeBatchUploader::isStaleLocked(int64_t flightId) const {
  return !flightActive_ || flightId != currentFlightId_;
}

std::optional<QoeBatchUploader::Flight> QoeBatchUploader::beginPreparation(std::vector<QoeQueuedRecord>& records) {
  Prepared expired;
  std::optional<Flight> flight;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || released_ || stopped_ || preparing_ || flightActive_ || retryPending_) return std::nullopt;
    const int64_t now = nowMs();
    if (parked_) {
      Prepared p = std::move(parked_);
      parked_.reset();
      if (now >= p->expiresAtMs) {
        expired = p;
        backoffMs_ = kInitialBackoffMs;
      } else if (now >= p->nextAttemptAtMs) {
        flight = startFlightLocked(p);
      } else {
        parked_ = p;
      }
    }
    if (!flight) {
      for (auto it = deferred_.begin(); it != deferred_.end();) {
        if (now >= (*it)->expiresAtMs) {
          if (!expired) {
            expired = *it;
            deferred_.erase(it);
          }
          break;
        }
        if (now >= (*it)->nextAttemptAtMs) {
          Prepared p = *it;
          deferred_.erase(it);
          flight = startFlightLocked(p);
          break;
        }
        ++it;
      }
    }
    if (!flight) {
      records = config_.queue->takeBatch(policyLocked().batchSize, now);
      if (records.empty()) {
        armDeferredWakeLocked();
      } else {
        preparing_ = true;
      }
    }
  }
  if (expired) deferForNextRound(expired, "retry window expired");
  return flight;
}

QoeBatch QoeBatchUploader::createBatch(std::vector<QoeQueuedRecord> records) const {
  QoeBatch batch;
  batch.batchId = config_.batchIdProvider ? config_.batchIdProvider() : generateUuidV4();
  batch.appPackage = config_.appPackage;
  batch.appName = config_.appName;
  batch.appVersion = config_.appVersion;
  batch.sdkVersion = config_.sdkVersion;
  batch.installId = config_.installIdProvider ? config_.installIdProvider() : std::string();
  batch.sentTs = config_.clock->currentTimeMillis();
  batch.records = std::move(records);
  return batch;
}

void QoeBatchUploader::doFlush() {
  std::vector<QoeQueuedRecord> records;
  std::optional<Flight> flight = beginPreparation(records);
  if (flight) {
    uploadBatch(*flight);
    return;
  }
  if (records.empty()) return;
  const size_t count = records.size();
  Prepared prepared;
  try {
    const int64_t now = nowMs();
    prepared = std::make_shared<PreparedBatch>();
    prepared->batch = createBatch(std::move(records));
    prepared->payload = config_.encoder->encode(prepared->batch);
    while (prepared->payload->size() > kMaxPayloadBytes && prepared->batch.records.size() >= 2) {
      std::vector<QoeQueuedRecord>& all = prepared->batch.records;
      const size_t keep = all.size() / 2;
      std::vector<QoeQueuedRecord> back(std::make_move_iterator(all.begin() + keep),
                                        std::make_move_iterator(all.end()));
      all.resize(keep);
      config_.queue->requeueFront(back);
      prepared->payload = config_.encoder->encode(prepared->batch);
    }
    const QoeUploadPolicy policy = policyLocked();
    prepared->expiresAtMs = saturatingAdd(now, policy.batchMaxAgeMs);
    prepared->nextAttemptAtMs = now;
    prepared->maxAttempts = policy.maxAttempts;
    prepared->retryMaxDelayMs = policy.retryMaxDelayMs;
  } catch (const std::exception& e) {
    handlePreparationFailure(count, e.what());
    return;
  } catch (...) {
    handlePreparationFailure(count, "unknown");
    return;
  }
  if (std::optional<Flight> started = finishPreparation(prepared)) uploadBatch(*started);
}

std::optional<QoeBatchUploader::Flight> QoeBatchUploader::finishPreparation(const Prepared& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  preparing_ = false;
  if (released_) return std::nullopt;
  if (running_ && !stopped_) return startFlightLocked(batch);
  parked_ = batch;
  return std::nullopt;
}

void QoeBatchUploader::handlePreparationFailure(size_t records, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    preparing_ = false;
  }
  config_.metrics->addDropped(QoeDropReason::kPreparationFailed, static_cast<int64_t>(records));
  config_.metrics->batchRejected.fetch_add(1);
  RTC_LOG(LS_ERROR) << "[QoE] prepare qoe batch failed: " << text;
  triggerFlush();
}

void QoeBatchUploader::uploadBatch(const Flight& flight) {
  const Prepared& batch = flight.batch;
  if (!batch->payload) {
    try {
      batch->payload = config_.encoder->encode(batch->batch);
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[QoE] encode qoe batch failed: " << e.what();
      handleFailure(flight.id, batch, 400, std::string("encode failed: ") + e.what(), std::nullopt);
      return;
    } catch (...) {
      handleFailure(flight.id, batch, 400, std::string("encode failed"), std::nullopt);
      return;
    }
  }
  if (batch->payload->size() > kMaxPayloadBytes) {
    handleFailure(flight.id, batch, 413, std::string("payload_too_large"), std::nullopt);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (isStaleLocked(flight.id)) return;
    if (batch->attempts >= batch->maxAttempts) {
      backoffMs_ = kInitialBackoffMs;
      clearFlightLocked();
      lock.unlock();
      deferForNextRound(batch, "attempts exhausted");
      triggerFlush();
      return;
    }
    batch->attempts += 1;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto callback = std::make_shared<Callback>(this, flight.id, batch, done);
  try {
    if (!config_.uploaderProvider) throw std::runtime_error("no uploader");
    OrvanQoEUploader* uploader = config_.uploaderProvider();
    if (uploader == nullptr) throw std::runtime_error("no uploader");
    uploader->upload(*batch->payload, callback);
  } catch (const std::exception& e) {
    if (!done->exchange(true)) {
      const int64_t id = flight.id;
      Prepared b = batch;
      const std::string message = e.what();
      post([this, id, b, message] { handleFailure(id, b, -1, message, std::nullopt); });
    }
  }
}

void QoeBatchUploader::handleSuccess(int64_t flightId, const std::string& batchId,
                                     const std::optional<std::string>& body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isStaleLocked(flightId)) return;
    clearFlightLocked();
  }
  try {
    const QoeUploadResponse response = config_.responseParser->parse(body.value_or(""));
    if (config_.responseListener) config_.responseListener->onUploadResponse(response);
  } catch (...) {
    RTC_LOG(LS_WARNING) << "[QoE] parse qoe upload response failed";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    backoffMs_ = kInitialBackoffMs;
  }
  config_.metrics->batchSuccess.fetch_add(1);
  config_.metrics->logSnapshot("batch_success");
  RTC_LOG(LS_VERBOSE) << "[QoE] qoe batch uploaded: batchId=" << batchId;
  triggerFlush();
}

void QoeBatchUploader::handleFailure(int64_t flightId, const Prepared& batch, int32_t status,
                                     const std::optional<std::string>& message,
                                     std::optional<int64_t> retryAfterMs) {
  const std::string text = message.value_or("");
  const std::string& batchId = batch->batch.batchId;
  const auto records = static_cast<int64_t>(batch->batch.records.size());
  std::unique_lock<std::mutex> lock(mutex_);
  if (isStaleLocked(flightId)) return;
  const int64_t now = nowMs();
  const int64_t remaining = batch->expiresAtMs - now;
  if (status == 401 || status == 403 || status == 415) {
    stopped_ = true;
    parked_.reset();
    retryPending_ = false;
    if (retryTimer_) retryTimer_->cancel();
    retryTimer_.reset();
    if (roundTimer_) roundTimer_->cancel();
    roundTimer_.reset();
    int64_t deferredRecords = 0;
    for (const Prepared& d : deferred_) deferredRecords += static_cast<int64_t>(d->batch.records.size());
    deferred_.clear();
    cancelDeferredWakeLocked();
    const int32_t cleared = config_.queue->clear();
    clearFlightLocked();
    lock.unlock();
    config_.metrics->batchRejected.fetch_add(1);
    config_.metrics->addDropped(QoeDropReason::kTerminalFailure, deferredRecords + cleared + records);
    if (config_.onTerminalFailure) config_.onTerminalFailure();
    config_.metrics->logSnapshot("terminal_failure");
    RTC_LOG(LS_ERROR) << "[QoE] stop qoe collection for terminal upload failure: batchId=" << batchId
                      << " code=" << status << " cleared=" << cleared;
    return;
  }
  if (isRetryable(status, message)) {
    if (remaining <= 0) {
      parked_.reset();
      backoffMs_ = kInitialBackoffMs;
      clearFlightLocked();
      lock.unlock();
      RTC_LOG(LS_WARNING) << "[QoE] qoe batch round expired: batchId=" << batchId << " code=" << status
                          << " message=" << text;
      deferForNextRound(batch, "retry window expired");
      triggerFlush();
      return;
    }
    parked_ = batch;
    int64_t delay = 0;
    if (retryAfterMs && *retryAfterMs > 0) {
      delay = std::max<int64_t>(1, std::min(remaining, *retryAfterMs));
    } else {
      const int64_t d = config_.retryDelay ? config_.retryDelay(backoffMs_) : backoffMs_;
      delay = std::max<int64_t>(1, std::min(remaining, d));
      backoffMs_ = std::min(batch->retryMaxDelayMs, 2 * backoffMs_);
    }
    retryPending_ = true;
    clearFlightLocked();
    lock.unlock();
    config_.metrics->batchRetry.fetch_add(1);
    RTC_LOG(LS_VERBOSE) << "[QoE] retry qoe batch: batchId=" << batchId << " code=" << status
                        << " attempt=" << batch->attempts << "/" << batch->maxAttempts << " delayMs=" << delay
                        << " message=" << text;
    scheduleRetry(delay);
    return;
  }
  backoffMs_ = kInitialBackoffMs;
  clearFlightLocked();
  lock.unlock();
  config_.metrics->batchRejected.fetch_add(1);
  config_.metrics->addDropped(QoeDropReason::kPoisonBatch, records);
  RTC_LOG(LS_ERROR) << "[QoE] drop qoe poison batch: batchId=" << batchId << " code=" << status
                    << " message=" << text;
  triggerFlush();
}

void QoeBatchUploader::deferForNextRound(const Prepared& batch, const std::string& reason) {
  Prepared dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    const int64_t now = nowMs();
    const QoeUploadPolicy policy = policyLocked();
    batch->attempts = 0;
    batch->nextAttemptAtMs = saturatingAdd(now, kDeferMs);
    batch->expiresAtMs = saturatingAdd(batch->nextAttemptAtMs, policy.batchMaxAgeMs);
    batch->maxAttempts = policy.maxAttempts;
    batch->retryMaxDelayMs = policy.retryMaxDelayMs;
    deferred_.remove(batch);
    deferred_.push_back(batch);
    if (deferred_.size() > kMaxDeferred) {
      dropped = deferred_.front();
      deferred_.pop_front();
    }
    flushOnNextEnqueue_ = true;
    armDeferredWakeLocked();
  }
  config_.metrics->batchDeferred.fetch_add(1);
  RTC_LOG(LS_VERBOSE) << "[QoE] defer qoe batch to next round: batchId=" << batch->batch.batchId
                      << " reason=" << reason << " inMs=" << kDeferMs;
  if (dropped) {
    config_.metrics->addDropped(QoeDropReason::kRetryExpired, static_cast<int64_t>(dropped->batch.records.size()));
    RTC_LOG(LS_WARNING) << "[QoE] drop oldest deferred qoe batch: batchId=" << dropped->batch.batchId;
  }
}

void QoeBatchUploader::scheduleRetry(int64_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (retryTimer_) retryTimer_->cancel();
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  retryTimer_ = config_.executor->schedule(delayMs, [this, alive] {
    if (!alive->load()) return;
    {
      std::lock_guard<std::mutex> inner(mutex_);
      if (released_ || !retryPending_) return;
      retryPending_ = false;
      retryTimer_.reset();
    }
    doFlush();
  });
}

void QoeBatchUploader::startTimerLocked() {
  if (config_.timerEnabled && !roundTimer_) scheduleTimerTickLocked();
}

void QoeBatchUploader::scheduleTimerTickLocked() {
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  roundTimer_ = config_.executor->schedule(policyLocked().uploadIntervalMs, [this, alive] {
    if (alive->load()) onTimerTick();
  });
}

void QoeBatchUploader::onTimerTick() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || !running_) {
      roundTimer_.reset();
      return;
    }
  }
  doFlush();
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ && !released_) scheduleTimerTickLocked();
}

void QoeBatchUploader::armDeferredWakeLocked() {
  if (!running_ || released_) return;
  const int64_t now = nowMs();
  std::optional<int64_t> target;
  for (const Prepared& d : deferred_) {
    if (d->nextAttemptAtMs > now && (!target || d->nextAttemptAtMs < *target)) target = d->nextAttemptAtMs;
  }
  if (!target) {
    cancelDeferredWakeLocked();
    return;
  }
  if (deferredWake_ && deferredWakeAtMs_ == *target) return;
  if (deferredWake_) deferredWake_->cancel();
  deferredWakeAtMs_ = *target;
  const int64_t at = *target;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  deferredWake_ = config_.executor->schedule(at - now, [this, alive, at] {
    if (!alive->load()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_ || deferredWakeAtMs_ != at) return;
      deferredWake_.reset();
      deferredWakeAtMs_ = 0;
      flushOnNextEnqueue_ = false;
      armDeferredWakeLocked();
    }
    doFlush();
  });
}

void QoeBatchUploader::cancelDeferredWakeLocked() {
  if (deferredWake_) deferredWake_->cancel();
  deferredWake_.reset();
  deferredWakeAtMs_ = 0;
}

std::vector<std::string> QoeBatchUploader::takeFinalPayloads() {
  std::vector<std::string> payloads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopped_) return payloads;
    if (flightActive_ && inFlight_ && inFlight_->payload) payloads.push_back(*inFlight_->payload);
  }
  try {
    const int32_t batchSize = policyLocked().batchSize;
    for (;;) {
      std::vector<QoeQueuedRecord> records = config_.queue->takeBatch(batchSize, nowMs());
      if (records.empty()) break;
      QoeBatch batch = createBatch(std::move(records));
      std::string text = config_.encoder->encode(batch);
      while (text.size() > kMaxPayloadBytes && batch.records.size() >= 2) {
        const size_t keep = batch.records.size() / 2;
        std::vector<QoeQueuedRecord> back(batch.records.begin() + keep, batch.records.end());
        batch.records.resize(keep);
        config_.queue->requeueFront(back);
        batch = createBatch(std::move(batch.records));
        text = config_.encoder->encode(batch);
      }
      payloads.push_back(std::move(text));
    }
  } catch (...) {
  }
  return payloads;
}

}  // namespace orvan::qoe
