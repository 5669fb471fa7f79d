// What stands behind one streaming handle of the C interface: the streaming
// manager, the callback record behind its gate, the listener that turns the
// manager's events into C callbacks, and the delivery of captured screen
// frames, and the push's quality telemetry. Owned by the streaming handle
// table.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "c_api/callback_gate.h"
#include "c_api/frame_delivery.h"
#include "c_api/handle_table.h"
#include "orvan/orvan_streaming_c.h"
#include "orvan/streaming_manager.h"
#include "qoe/qoe_live_session_observer.h"
#include "streaming_manager/streaming_manager_impl.h"

namespace orvan::capi {

class StreamingManagerSession {
 public:
  using Entry = SessionEntry<StreamingManagerSession>;

  static std::shared_ptr<StreamingManagerSession> create();
  ~StreamingManagerSession();
  StreamingManagerSession(const StreamingManagerSession&) = delete;
  StreamingManagerSession& operator=(const StreamingManagerSession&) = delete;

  IStreamingManager& manager() { return *manager_; }
  const SessionRef<StreamingManagerSession>& selfEntry() const { return selfEntry_; }

  // Null clears; the manager's events still reach the telemetry.
  void setCallbacks(const OrvanStreamingEventCallbacks* callbacks);
  // Fills `out`, its texts pointing into this session's copies.
  void fillConfig(const StreamConfig& config, OrvanStreamConfig* out);

  // Starts and stops publishing, opening and ending the push's telemetry
  // session with it.
  int startStreaming();
  void stopStreaming();

 private:
  class Listener;
  StreamingManagerSession();
  void reportState(StreamingState state, const std::string& message);
  void reportError(const StreamingError& error);

  // Registered with the process's device choice for its life
  // (orvan_set_recording_device, orvan_streaming_set_audio_device).
  std::unique_ptr<internal::StreamingManagerImpl> manager_;
  CallbackGate<OrvanStreamingEventCallbacks> gate_;
  std::unique_ptr<Listener> listener_;
  // Held while a start opens the telemetry session, so the manager's first
  // events reach the session opened for them.
  std::mutex qoeMutex_;
  std::unique_ptr<qoe::QoeLiveSessionObserver> qoe_;
  FrameDelivery frames_{"orvan-capture-frame"};
  std::mutex textsMutex_;
  std::unique_ptr<std::string[]> texts_;
  SessionRef<StreamingManagerSession> selfEntry_;
};

using StreamingHandleTable = HandleTable<StreamingManagerSession, HandleKind::kStreaming>;

}  // namespace orvan::capi
