// Room synchronisation bound to the engine: the rules run on the session's
// room copy; JOIN and LEAVE go through the inbound dispatcher, CONTROL
// through the remote-control handler, ROOM_SYNC through the session's
// signaling client.
#include "engine/roomsync/room_sync_impl.h"

#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/control_thread.h"
#include "engine/dispatch/remote_control.h"
#include "engine/dispatch/signaling_dispatcher.h"
#include "engine/roomsync/room_sync_rules.h"
#include "engine/sessions/channel_session.h"
#include "internal/executor_checks.h"

namespace orvan {

// The effects of the rules for one session.
class RoomSyncImpl::SessionEffects final : public IRoomSyncEffects {
 public:
  SessionEffects(IEngineContext& context, const SessionPtr& session)
      : context_(context), session_(session) {}

  void dispatch(const std::string& type, const std::string& envelopeText) override {
    context_.dispatcher().onSignalingMessage(session_, type, envelopeText);
  }

  void applyControl(const std::string& userId, const std::string& payloadText) override {
    context_.remoteControl().onRemoteControl(session_, userId, payloadText);
  }

  bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) override {
    SignalingClient* client = session_->signaling();
    if (client == nullptr) return false;
    // The answer runs on "engine_ctrl" (the client's dispatcher); a session
    // gone meanwhile has nothing left to clear.
    std::weak_ptr<ChannelSession> weak = session_;
    IEngineContext& context = context_;
    client->sendRoomSync(epoch, needVer, fresh,
                         [&context, weak](int code, const std::string& message) {
                           const SessionPtr session = weak.lock();
                           if (!session) return;
                           ORVAN_DCHECK_RUN_ON(context.controlThread());
                           SessionEffects effects(context, session);
                           effects.rules().onSyncCompleted(code, message);
                         });
    return true;
  }

  RoomSyncRules rules() {
    return RoomSyncRules(session_->mutableRoomSync(), session_->userId(),
                         "[" + session_->connectionId() + "] ", *this);
  }

 private:
  IEngineContext& context_;
  const SessionPtr& session_;
};

RoomSyncImpl::RoomSyncImpl(IEngineContext& context) : context_(context) {}

void RoomSyncImpl::onRoomUpdate(const SessionPtr& session, const nlohmann::json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  SessionEffects effects(context_, session);
  effects.rules().onRoomUpdate(payload);
}

void RoomSyncImpl::onRoomSnapshot(const SessionPtr& session, const nlohmann::json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  SessionEffects effects(context_, session);
  effects.rules().onRoomSnapshot(payload);
}

void RoomSyncImpl::onRoomDigest(const SessionPtr& session, const nlohmann::json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  SessionEffects effects(context_, session);
  effects.rules().onRoomDigest(payload);
}

}  // namespace orvan
