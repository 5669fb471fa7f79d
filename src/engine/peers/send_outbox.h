// The queue between the threads that send on a data channel without waiting
// and the one thread libwebrtc sends on.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace orvan {

// Messages queued by any thread and sent, in the order queued, by drain
// passes on the channel's thread: one pass is posted for a run of messages
// however many there are, so a burst (mouse moves arrive every few hundred
// microseconds) costs that thread one wake-up and one task instead of one per
// message. A pass sends at most kMaxPerPass before it gives the thread back to
// its other tasks (the receipts of the same channels among them), then goes
// on in a new pass. Free-threaded.
template <typename Message>
class SendOutbox {
 public:
  static constexpr size_t kMaxPerPass = 64;

  // Queues `message`; true when the caller must post a drain pass (none is
  // posted or running).
  bool push(Message message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
    if (passPending_) return false;
    passPending_ = true;
    return true;
  }

  // In a pass: the next messages to send, oldest first, at most
  // kMaxPerPass; empty once the pass has sent its share or nothing is left.
  // Call until it is empty, then call endPass.
  std::deque<Message> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Message> batch;
    const size_t room = kMaxPerPass - takenInPass_;
    if (queue_.size() <= room) {
      batch.swap(queue_);
    } else {
      for (size_t i = 0; i < room; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    takenInPass_ += batch.size();
    return batch;
  }

  // Everything queued, oldest first, outside the share of a pass: for a
  // send that must go after what was queued before it.
  std::deque<Message> takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Message> all;
    all.swap(queue_);
    return all;
  }

  // Ends a pass; true when messages are left and the caller must post the
  // next pass, false when the outbox is idle again (the next push posts).
  bool endPass() {
    std::lock_guard<std::mutex> lock(mutex_);
    takenInPass_ = 0;
    passPending_ = !queue_.empty();
    return passPending_;
  }

  size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  bool passPending_ = false;
  size_t takenInPass_ = 0;
};

}  // namespace orvan
