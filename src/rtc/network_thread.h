// The SDK's WebRTC network thread: every task it runs is one send batch.
#pragma once

#include <memory>

#include "absl/functional/any_invocable.h"
#include "api/function_view.h"
#include "api/units/time_delta.h"
#include "rtc/network_socket_server.h"
#include "rtc/run_ahead_lane.h"
#include "rtc_base/thread.h"

namespace orvan::internal {

// A webrtc::Thread on a NetworkSocketServer whose tasks (posted, delayed
// and blocking calls) each run inside a NetworkSocketServer::SendBatch: the
// datagrams one task sends (an SCTP burst) leave together, with one system
// call per socket, when the task returns. Nothing waits longer than the
// task that sent it.
class NetworkThread : public rtc::Thread {
 public:
  explicit NetworkThread(std::unique_ptr<NetworkSocketServer> server);
  ~NetworkThread() override;

  void PostTask(absl::AnyInvocable<void() &&> task) override;
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override;
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                    webrtc::TimeDelta delay) override;
  using rtc::Thread::BlockingCall;  // the forms returning a value
  void BlockingCall(rtc::FunctionView<void()> functor) override;

  // The immediate tasks and blocking calls of `control` (a stack's signaling
  // thread) run ahead of the tasks queued by others (run_ahead_lane.h).
  void runAheadFrom(rtc::Thread* control) { ahead_.takeFrom(control); }

 private:
  absl::AnyInvocable<void() &&> batched(absl::AnyInvocable<void() &&> task);

  NetworkSocketServer* const server_;  // owned by the base class
  RunAheadLane ahead_;
};

}  // namespace orvan::internal
