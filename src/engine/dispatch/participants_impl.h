// The participants handler.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/dispatch/participants.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Holds no state of its own: the records are the session's. See
// IParticipants for the thread contract.
class ParticipantsImpl final : public IParticipants {
 public:
  explicit ParticipantsImpl(IEngineContext& context);
  ParticipantsImpl(const ParticipantsImpl&) = delete;
  ParticipantsImpl& operator=(const ParticipantsImpl&) = delete;

  void onUserJoined(const SessionPtr& session, const std::string& userId) override;
  void onUserLeft(const SessionPtr& session, const std::string& userId, int32_t reason) override;
  void seedRemoteMediaState(const SessionPtr& session, const std::string& userId,
                            const nlohmann::json& seed) override;
  void announceSeededMediaState(const SessionPtr& session, const std::string& userId) override;
  void setRemoteVideoState(const SessionPtr& session, const std::string& userId,
                           RemoteVideoState state, RemoteMediaStateReason reason) override;
  void setRemoteAudioState(const SessionPtr& session, const std::string& userId,
                           RemoteAudioState state, RemoteMediaStateReason reason) override;

 private:
  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
