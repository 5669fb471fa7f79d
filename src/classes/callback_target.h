// What the user_data of the C callbacks an engine class installs leads to:
// the handlers that object holds, and per kind of handler a generation that a
// clear advances, so that calls already queued on the main queue for the
// cleared handlers are dropped instead of run.
#ifndef ORVAN_CLASSES_CALLBACK_TARGET_H_
#define ORVAN_CLASSES_CALLBACK_TARGET_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "orvan/orvan_rtc_callbacks.h"

namespace orvan::internal {

class CallbackTarget : public std::enable_shared_from_this<CallbackTarget> {
 public:
  enum Kind { kChannel, kPeer, kData, kInput, kKindCount };

  // A handler as an SDK thread sees it: the value and the generation it
  // belongs to, read together.
  template <typename T>
  struct Held {
    std::shared_ptr<const T> value;
    uint64_t generation = 0;
    // The handler is called on the SDK thread that raised the event, not on
    // the main queue (input events only).
    bool onRaisingThread = false;
  };

  static std::shared_ptr<CallbackTarget> create();
  ~CallbackTarget();
  CallbackTarget(const CallbackTarget&) = delete;
  CallbackTarget& operator=(const CallbackTarget&) = delete;

  // The user_data value for the C callbacks: an id, not an address, so that
  // a callback racing with the target's end finds nothing rather than freed
  // memory. find() gives the target while it lives.
  void* userData() const;
  static std::shared_ptr<CallbackTarget> find(void* userData);

  // Setters run on the main thread. Setting null (or an empty function)
  // advances the kind's generation; a replacement keeps it, so calls queued
  // for the old handler still run.
  void setChannel(std::shared_ptr<const OrvanRTCCallbacksObjc> callbacks);
  void setPeer(std::shared_ptr<const OrvanRTCPeerCallbacksObjc> callbacks);
  void setData(OrvanRTCDataReceivedBlock block);
  // `onRaisingThread`: the input handler runs where the event is raised
  // (the SDK's input thread) instead of on the main queue.
  void setInput(OrvanRTCInputEventBlock block, bool onRaisingThread = false);
  // The member-arrival handler: it always runs on the raising thread (the
  // SDK's input thread).
  void setArrival(OrvanRTCMemberArrivalBlock block);
  // Clears every handler and drops everything queued (invalidate, shutdown).
  void clearAll();

  // Any thread.
  Held<OrvanRTCCallbacksObjc> channel() const;
  Held<OrvanRTCPeerCallbacksObjc> peer() const;
  Held<OrvanRTCDataReceivedBlock> data() const;
  Held<OrvanRTCInputEventBlock> input() const;
  std::shared_ptr<const OrvanRTCMemberArrivalBlock> arrival() const;

  // Queues `call` on orvan::MainQueue; it runs there unless the kind's
  // generation has moved past `generation` by then. Any thread.
  void post(Kind kind, uint64_t generation, std::function<void()> call);

  // Hands the last reference to a handler to the main queue, so that the
  // client's closures are never destroyed on an SDK thread.
  template <typename T>
  static void releaseOnMainQueue(Held<T> held) {
    if (held.value) releaseOnMainQueue(std::shared_ptr<const void>(std::move(held.value)));
  }
  static void releaseOnMainQueue(std::shared_ptr<const void> value);
  // Lets go of an input handler called on an SDK thread: at once while it is
  // still the installed one (the target keeps it), else on the main queue.
  void releaseInput(Held<OrvanRTCInputEventBlock> held);
  // As releaseInput, for the arrival handler.
  void releaseArrival(std::shared_ptr<const OrvanRTCMemberArrivalBlock> held);

 private:
  explicit CallbackTarget(uint64_t id);
  // Under mutex_.
  void advanceLocked(Kind kind);

  const uint64_t id_;
  mutable std::mutex mutex_;
  std::shared_ptr<const OrvanRTCCallbacksObjc> channel_;
  std::shared_ptr<const OrvanRTCPeerCallbacksObjc> peer_;
  std::shared_ptr<const OrvanRTCDataReceivedBlock> data_;
  std::shared_ptr<const OrvanRTCInputEventBlock> input_;
  std::shared_ptr<const OrvanRTCMemberArrivalBlock> arrival_;
  bool inputOnRaisingThread_ = false;
  std::array<uint64_t, kKindCount> generations_{};
};

}  // namespace orvan::internal

#endif  // ORVAN_CLASSES_CALLBACK_TARGET_H_
