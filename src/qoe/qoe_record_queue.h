// The records of one runtime waiting for upload: bounded in count and age;
// when full, periodic reports and ordinary events go first, session
// boundaries and errors last. Every drop is reported with its reason.
// Free-threaded (one mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "qoe/qoe_batch_json.h"

namespace orvan::qoe {

class QoeRecordQueue {
 public:
  // Called with the queue's lock held during enqueue: must not call back.
  using DropCallback = std::function<void(QoeDropReason, int32_t)>;

  QoeRecordQueue(int32_t capacity, int64_t maxAgeMs, DropCallback onDrop);

  bool enqueue(const QoeRecord& record, int64_t nowElapsedMs);
  // Up to maxCount records from the front; records older than the maximum age are dropped.
  std::vector<QoeQueuedRecord> takeBatch(int32_t maxCount, int64_t nowElapsedMs);
  // Puts a batch back at the front; overflow drops the newest.
  void requeueFront(const std::vector<QoeQueuedRecord>& records);
  int64_t expiresAtElapsedMs(const std::vector<QoeQueuedRecord>& records) const;
  int32_t size() const;
  std::vector<QoeQueuedRecord> snapshot() const;
  // Removes everything without reporting; the count removed.
  int32_t clear();

  static bool isLowPriority(const QoeRecord& record);

 private:
  bool makeRoomForNewRecordLocked(const QoeRecord& record);
  int32_t findLowPriorityDropIndexLocked() const;

  const int32_t capacity_;
  const int64_t maxAgeMs_;
  const DropCallback onDrop_;
  mutable std::mutex mutex_;
  std::deque<QoeQueuedRecord> records_;
};

}  // namespace orvan::qoe
