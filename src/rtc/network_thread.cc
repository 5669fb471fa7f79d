#include "rtc/network_thread.h"

#include <utility>

namespace orvan::internal {

// Initialised once the object is whole: the thread manager may use it as soon
// as DoInit registers it.
NetworkThread::NetworkThread(std::unique_ptr<NetworkSocketServer> server)
    : rtc::Thread(std::move(server), /*do_init=*/false),
      server_(static_cast<NetworkSocketServer*>(socketserver())) {
  DoInit();
}

// Required of every subclass: the thread must not run on into a partly
// destroyed object.
NetworkThread::~NetworkThread() { Stop(); }

void NetworkThread::PostTask(absl::AnyInvocable<void() &&> task) {
  // A task taken by the lane runs before the next one queued; this wakes an
  // idle thread for it.
  if (ahead_.offer(task)) task = [] {};
  rtc::Thread::PostTask(batched(std::move(task)));
}

void NetworkThread::PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) {
  rtc::Thread::PostDelayedTask(batched(std::move(task)), delay);
}

void NetworkThread::PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                                 webrtc::TimeDelta delay) {
  rtc::Thread::PostDelayedHighPrecisionTask(batched(std::move(task)), delay);
}

void NetworkThread::BlockingCall(rtc::FunctionView<void()> functor) {
  rtc::Thread::BlockingCall([this, functor] {
    NetworkSocketServer::SendBatch batch(*server_);
    functor();
  });
}

absl::AnyInvocable<void() &&> NetworkThread::batched(absl::AnyInvocable<void() &&> task) {
  return [this, task = std::move(task)]() mutable {
    NetworkSocketServer::SendBatch batch(*server_);
    ahead_.run();
    std::move(task)();
  };
}

}  // namespace orvan::internal
