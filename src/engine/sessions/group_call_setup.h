// The GROUP side of a join's acceptance: the room's publish limit, and on the
// first JOIN_OK the call's controller (its callbacks, the local publish state,
// the WHIP publish and the participants already in the room).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/core/engine_context.h"

namespace orvan {

struct StreamConfig;

// Threads: "engine_ctrl".
class GroupCallSetup {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  explicit GroupCallSetup(IEngineContext& context) : context_(context) {}

  // Every JOIN_OK of a GROUP session.
  void applyPublishLimit(const SessionPtr& session, const nlohmann::json& payload);
  // The first JOIN_OK of a GROUP session.
  void setUp(const SessionPtr& session, const nlohmann::json& payload);
  // The local publish state once the server accepted the join.
  void settlePublish(const SessionPtr& session);
  // Hands the roster's participants with a play URL to the controller.
  void addKnownParticipants(const SessionPtr& session, GroupSessionController& group);

  // The publisher's configuration from the encoder and dual-stream settings.
  static StreamConfig PublishConfig(const VideoEncoderConfig& encoder, bool lowStream, int32_t lowWidth,
                                    int32_t lowHeight, int32_t lowFps, int32_t lowKbps,
                                    const std::string& hostHeader);

 private:
  void installCallbacks(const SessionPtr& session, GroupSessionController& group);

  IEngineContext& context_;
};

}  // namespace orvan
