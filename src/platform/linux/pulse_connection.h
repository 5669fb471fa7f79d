// One libpulse connection: a threaded main loop and a context on it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace orvan::internal {

// Threads: the main loop runs its own thread; every libpulse call on the
// context is made with the loop locked (`Lock`), and callbacks run on the loop
// thread with it locked.
class PulseConnection {
 public:
  // Scoped lock of the main loop; does nothing on the loop thread itself,
  // where the loop is already locked.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // `name` is the client name the server shows.
  PulseConnection(std::string server, std::string name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects when not connected (again after the server went away). With the
  // loop locked. False when the server cannot be reached.
  bool ensureConnected();
  // With the loop locked: the context, null when not connected.
  pa_context* context() const;
  pa_threaded_mainloop* loop() const { return loop_; }
  bool onLoopThread() const;

  // With the loop locked: waits until `done` holds, waking whenever a callback
  // signals the loop. False when the context failed first. Not on the loop
  // thread.
  bool waitUntil(const std::function<bool()>& done);
  // With the loop locked: waits for the operation to finish (or the context to
  // fail) and releases it. False when it did not complete.
  bool wait(pa_operation* op);

  // Called on the loop thread for every subscription event and when the
  // connection is (re)established or lost. Set before connecting.
  void setEventHandler(std::function<void()> handler) { eventHandler_ = std::move(handler); }
  // Subscribes to sink, source and server events after each connect.
  void setSubscribe(bool subscribe) { subscribe_ = subscribe; }

  // Wakes the waiters (for callbacks made by users of the connection).
  void signal();

 private:
  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             uint32_t index, void* self);
  void dropContext();

  const std::string server_;
  const std::string name_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool subscribe_ = false;
  std::function<void()> eventHandler_;
};

}  // namespace orvan::internal
