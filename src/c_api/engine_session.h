// What stands behind one engine handle of the C API: the engine, the callback
// records and gates through which it reaches the caller, the remote-frame
// delivery and the QoE bookkeeping. Owned by the engine handle table; everyone
// else reaches it through its SessionEntry (selfEntry) and pins it per call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "c_api/callback_gate.h"
#include "c_api/frame_delivery.h"
#include "c_api/handle_table.h"
#include "c_api/qoe_session_state.h"
#include "engine/core/atomic_shared_ptr.h"
#include "orvan/interactive_engine.h"
#include "orvan/orvan_c.h"
#include "platform/scoped_video_renderer.h"

namespace orvan::capi {

class EngineEventBridge;

class InteractiveEngineSession {
 public:
  using Entry = SessionEntry<InteractiveEngineSession>;
  using Record = OrvanEngineEventCallbacks;
  using RecordSlot = internal::AtomicSharedPtr<const Record>;

  struct DataTable {
    OrvanDataCallback function = nullptr;
    void* userData = nullptr;
  };
  struct InputEventTable {
    OrvanInputEventCallback function = nullptr;
    void* userData = nullptr;
  };
  struct MemberArrivalTable {
    OrvanMemberArrivalCallback function = nullptr;
    void* userData = nullptr;
  };
  struct RemoteFrameTable {
    OrvanRemoteVideoFrameCallback function = nullptr;
    void* userData = nullptr;
  };
  // Shared by the session and every queued frame job.
  struct RemoteFrameDelivery {
    CallbackGate<RemoteFrameTable> gate;
    FrameDelivery delivery;
  };

  // A session around `engine` with its entry set; null engine: an engine of
  // this SDK. The caller publishes it in the handle table.
  static std::shared_ptr<InteractiveEngineSession> create(
      std::unique_ptr<IInteractiveEngine> engine = nullptr);
  ~InteractiveEngineSession();
  InteractiveEngineSession(const InteractiveEngineSession&) = delete;
  InteractiveEngineSession& operator=(const InteractiveEngineSession&) = delete;

  IInteractiveEngine& engine() { return *engine_; }
  const SessionRef<InteractiveEngineSession>& selfEntry() const { return selfEntry_; }
  QoeSessionState& qoe() { return qoe_; }

  // The record an event of `connectionSlot` runs with: the connection's own,
  // else the engine-wide one, else all zero. A copy, so a swap cannot tear it.
  Record recordFor(const RecordSlot* connectionSlot) const;

  // ---- callback setters ----
  void setEventRecord(const Record* record);
  // The connection-handler step: the handler of `key`, whose record slot now
  // holds a copy of `record` (or nothing for null).
  EngineEventBridge* connectionHandler(const std::string& key, const Record* record);
  // Registers the engine-wide handler and re-registers every connection handler.
  void registerHandlers();
  EngineEventBridge* engineHandler() { return engineHandler_.get(); }
  void setPeerServerRecord(const OrvanPeerServerCallbacks* record);
  void setDataCallback(OrvanDataCallback function, void* userData);
  void setInputEventCallback(OrvanInputEventCallback function, void* userData);
  void setMemberArrivalCallback(OrvanMemberArrivalCallback function, void* userData);
  void setRemoteFrameCallback(OrvanRemoteVideoFrameCallback function, void* userData);

  // ---- view bindings (under the renderer mutex, never across an engine call) ----
  // The binding key of a remote view: connection id, 0x1F, user id.
  static std::string rendererKey(const std::string& connectionId, const std::string& userId);
  // Rebinds the local view to `view`; the renderer now bound, or null.
  std::shared_ptr<IVideoRenderer> bindLocalView(void* view);
  // Rebinds the remote view of `key`; null `view` erases the binding.
  std::shared_ptr<IVideoRenderer> bindRemoteView(const std::string& key, void* view);
  // The renderer of `key` when `view` (not null) is what it is bound to; else null.
  std::shared_ptr<IVideoRenderer> boundRemoteRenderer(const std::string& key, void* view) const;

  CallbackGate<OrvanPeerServerCallbacks>& peerServerGate() { return peerServerGate_; }
  // Runs one frame on the delivery thread: for the interceptor and for tests.
  const std::shared_ptr<RemoteFrameDelivery>& remoteFrames() { return remoteFrames_; }
  // Offers `frame` of `userId` for delivery; true in every case, so that the
  // engine's own rendering proceeds.
  static bool interceptFrame(const SessionRef<InteractiveEngineSession>& entry,
                             const std::shared_ptr<RemoteFrameDelivery>& delivery,
                             const std::shared_ptr<IVideoFrame>& frame, const std::string& userId);

 private:
  struct ConnHandler {
    RecordSlot record;
    std::unique_ptr<EngineEventBridge> handler;
  };

  InteractiveEngineSession();
  QoeCallSources qoeSources();

  std::unique_ptr<IInteractiveEngine> engine_;
  RecordSlot eventRecord_;
  std::mutex handlerMutex_;  // guards connHandlers_
  CallbackGate<OrvanPeerServerCallbacks> peerServerGate_;
  CallbackGate<InputEventTable> inputGate_;
  CallbackGate<MemberArrivalTable> arrivalGate_;
  CallbackGate<DataTable> dataGate_;
  std::shared_ptr<RemoteFrameDelivery> remoteFrames_;
  QoeSessionState qoe_;
  std::unique_ptr<EngineEventBridge> engineHandler_;
  std::map<std::string, std::unique_ptr<ConnHandler>> connHandlers_;
  mutable std::mutex rendererMutex_;  // guards the view bindings
  std::unique_ptr<ScopedVideoRenderer> localView_;
  std::map<std::string, std::unique_ptr<ScopedVideoRenderer>> remoteViews_;
  SessionRef<InteractiveEngineSession> selfEntry_;
};

using EngineHandleTable = HandleTable<InteractiveEngineSession, HandleKind::kEngine>;

}  // namespace orvan::capi
