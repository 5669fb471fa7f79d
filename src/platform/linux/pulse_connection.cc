#include "platform/linux/pulse_connection.h"

#include <stdexcept>

namespace orvan::internal {

PulseConnection::Lock::Lock(pa_threaded_mainloop* loop)
    : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
  if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection(std::string server, std::string name)
    : server_(std::move(server)), name_(std::move(name)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) throw std::runtime_error("pa_threaded_mainloop_new failed");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("pa_threaded_mainloop_start failed");
  }
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(loop_);
    dropContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::dropContext() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseConnection::onLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

pa_context* PulseConnection::context() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_
                                                                                 : nullptr;
}

void PulseConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::ensureConnected() {
  if (context() != nullptr) return true;
  if (onLoopThread()) return false;  // cannot wait here
  dropContext();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name_.c_str());
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContext();
    return false;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      dropContext();
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (subscribe_) {
    pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }
  // Whatever happened while we were away is news to the watchers.
  if (eventHandler_) eventHandler_();
  return true;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

bool PulseConnection::wait(pa_operation* op) {
  if (op == nullptr) return false;
  // Wake on completion even when the operation's own callback does not.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      loop_);
  const bool finished = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

void PulseConnection::onContextState(pa_context* context, void* opaque) {
  auto* self = static_cast<PulseConnection*>(opaque);
  const pa_context_state_t state = pa_context_get_state(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->eventHandler_) {
    self->eventHandler_();
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t, uint32_t,
                                     void* opaque) {
  auto* self = static_cast<PulseConnection*>(opaque);
  if (self->eventHandler_) self->eventHandler_();
}

}  // namespace orvan::internal
