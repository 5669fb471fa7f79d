#include "qoe/qoe_record_queue.h"

#include <algorithm>
#include <limits>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {

QoeRecordQueue::QoeRecordQueue(int32_t capacity, int64_t maxAgeMs, DropCallback onDrop)
    : capacity_(std::max(1, capacity)), maxAgeMs_(maxAgeMs), onDrop_(std::move(onDrop)) {}

bool QoeRecordQueue::isLowPriority(const QoeRecord& record) {
  return record.type == QoeRecordType::kPeriodReport ||
         (record.type == QoeRecordType::kEvent && !record.isErrorEvent());
}

int32_t QoeRecordQueue::findLowPriorityDropIndexLocked() const {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].record.type == QoeRecordType::kPeriodReport) return static_cast<int32_t>(i);
  }
  for (size_t i = 0; i < records_.size(); ++i) {
    const QoeRecord& r = records_[i].record;
    if (r.type == QoeRecordType::kEvent && !r.isErrorEvent()) return static_cast<int32_t>(i);
  }
  return -1;
}

bool QoeRecordQueue::makeRoomForNewRecordLocked(const QoeRecord& record) {
  int32_t victim = findLowPriorityDropIndexLocked();
  if (victim < 0) {
    if (isLowPriority(record)) {
      if (onDrop_) onDrop_(QoeDropReason::kQueueCapacity, 1);
      RTC_LOG(LS_WARNING) << "[QoE] reject qoe record by priority: type=" << toWireName(record.type);
      return false;
    }
    victim = 0;
  }
  const QoeRecordType removed = records_[victim].record.type;
  records_.erase(records_.begin() + victim);
  if (onDrop_) onDrop_(QoeDropReason::kQueueCapacity, 1);
  RTC_LOG(LS_WARNING) << "[QoE] drop qoe record by priority: type=" << toWireName(removed);
  return true;
}

bool QoeRecordQueue::enqueue(const QoeRecord& record, int64_t nowElapsedMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (static_cast<int32_t>(records_.size()) >= capacity_ && !makeRoomForNewRecordLocked(record)) return false;
  records_.push_back({record, nowElapsedMs});
  return true;
}

std::vector<QoeQueuedRecord> QoeRecordQueue::takeBatch(int32_t maxCount, int64_t nowElapsedMs) {
  std::vector<QoeQueuedRecord> batch;
  int32_t expired = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int32_t>(batch.size()) < maxCount && !records_.empty()) {
      QoeQueuedRecord front = std::move(records_.front());
      records_.pop_front();
      if (nowElapsedMs - front.enqueuedAtMs <= maxAgeMs_) {
        batch.push_back(std::move(front));
      } else {
        ++expired;
      }
    }
  }
  if (expired > 0) {
    if (onDrop_) onDrop_(QoeDropReason::kRecordExpired, expired);
    RTC_LOG(LS_WARNING) << "[QoE] drop expired qoe records: count=" << expired;
  }
  return batch;
}

void QoeRecordQueue::requeueFront(const std::vector<QoeQueuedRecord>& records) {
  if (records.empty()) return;
  int32_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records.rbegin(); it != records.rend(); ++it) records_.push_front(*it);
    while (static_cast<int32_t>(records_.size()) > capacity_) {
      records_.pop_back();
      ++removed;
    }
  }
  if (removed > 0) {
    if (onDrop_) onDrop_(QoeDropReason::kQueueCapacity, removed);
    RTC_LOG(LS_WARNING) << "[QoE] drop overflow qoe records after requeue: count=" << removed;
  }
}

int64_t QoeRecordQueue::expiresAtElapsedMs(const std::vector<QoeQueuedRecord>& records) const {
  if (records.empty()) return 0;
  int64_t oldest = records.front().enqueuedAtMs;
  for (const QoeQueuedRecord& r : records) oldest = std::min(oldest, r.enqueuedAtMs);
  if (maxAgeMs_ > 0 && oldest > std::numeric_limits<int64_t>::max() - maxAgeMs_) {
    return std::numeric_limits<int64_t>::max();
  }
  return oldest + maxAgeMs_;
}

int32_t QoeRecordQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(records_.size());
}

std::vector<QoeQueuedRecord> QoeRecordQueue::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {records_.begin(), records_.end()};
}

int32_t QoeRecordQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto n = static_cast<int32_t>(records_.size());
  records_.clear();
  return n;
}

}  // namespace orvan::qoe
