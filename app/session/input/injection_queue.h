// Plays the host's input through an injector on a thread of its own, in the
// order it was given, so that a long text being typed never holds up the
// thread that receives input (the main thread, which also runs the host's
// menu and the kick). Commands return at once (true: queued); queries wait
// for what was queued before them. Text is typed one character at a time,
// and cancelText() drops what is left of every text queued so far (access
// revoked, controller kicked, channel left).
// A pointer move or button with nothing queued or playing ahead of it is
// played at once on the owner's thread when the injector says it will not
// wait (XTest requests written, no reply awaited): a click then costs no
// wake-up of the queue's thread, which on a busy machine was the longest
// step of its way to the screen.
// Threads: any thread; callers on several threads serialise their calls
// themselves when their order matters (the host's input lock), and a
// pointer command is played in place only under the queue's lock. The
// injector is used by one thread at a time, under that lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "session/input/input_injector.h"

namespace kestov {

class InjectionQueue : public IInputInjector {
 public:
  explicit InjectionQueue(std::unique_ptr<IInputInjector> injector);
  // Drops the texts not yet typed, plays the rest of the queue (releases) and
  // ends the thread; the injector goes with it.
  ~InjectionQueue() override;
  InjectionQueue(const InjectionQueue&) = delete;
  InjectionQueue& operator=(const InjectionQueue&) = delete;

  // The injector's bounds when the queue was made, answered at once: the
  // X11 injector reads them once, from its connection's start, and a query
  // through the queue would wait behind a stopped X server.
  RectF screenBounds() override { return bounds_; }
  std::optional<PointF> pointerPosition() override;
  bool moveTo(PointF p) override;
  bool button(int button, bool pressed) override;
  bool key(uint32_t keysym, bool pressed) override;
  bool typeText(const std::string& utf8) override;
  bool capsLockOn() override;
  bool setCapsLock(bool on) override;
  // Queued like a key: the caller does not wait for the answer of capsLockOn.
  bool toggleCapsLock() override;

  void cancelText();
  // Characters typed so far (for tests and the log).
  uint64_t charactersTyped() const { return typed_; }

 private:
  using Task = std::function<void(IInputInjector&)>;
  void post(Task task);
  // Plays `task` here when nothing is queued or playing and the injector's
  // pointer commands return at once, else queues it.
  void playPointer(Task task);
  // Runs `query` after everything queued before it and returns its answer.
  template <typename T>
  T ask(std::function<T(IInputInjector&)> query);
  void run();
  void typeOnQueue(IInputInjector& injector, const std::string& utf8, uint64_t generation);

  std::unique_ptr<IInputInjector> injector_;
  const RectF bounds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  // A task is being played (by the queue's thread or here).
  bool playing_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> textGeneration_{0};
  std::atomic<uint64_t> typed_{0};
  std::thread thread_;
};

}  // namespace kestov
