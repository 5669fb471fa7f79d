// JOIN_OK: the server's acceptance of a join.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/engine_context.h"
#include "engine/events/engine_events.h"

namespace orvan {

class ChannelSession;

// The acceptance steps of JOIN_OK, owned by the join flow: the session turns
// "in channel", takes its roster, permissions and peer media, and the
// application hears that it joined. No state of its own.
//
// Threads: every method runs on "engine_ctrl".
class JoinAcceptance {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  explicit JoinAcceptance(IEngineContext& context);
  JoinAcceptance(const JoinAcceptance&) = delete;
  JoinAcceptance& operator=(const JoinAcceptance&) = delete;

  // Validates the envelope, then applies it; a JOIN_OK that cannot be
  // applied ends the session through the join flow.
  void onJoinOk(const SessionPtr& session, const std::string& text);

 private:
  // The acceptance steps of a validated JOIN_OK payload; may throw, and
  // onJoinOk then ends the session.
  void applyJoinOk(const SessionPtr& session, const nlohmann::json& payload);
  // Marks the session joined and takes the payload's reconnect window, role
  // and permissions; returns whether it was joined already (a repeat).
  bool acceptJoin(const SessionPtr& session, const nlohmann::json& payload,
                  const std::string& role);
  // The participants and MESH members before a repeated acceptance.
  std::set<std::string> rosterBeforeRepeat(const SessionPtr& session, bool repeat) const;
  // Rebuilds the participants (and the MESH roster) from the payload's
  // `participants`; returns the usable user ids.
  std::set<std::string> applyJoinOkRoster(const SessionPtr& session,
                                          const nlohmann::json& payload);
  // Joins and leaves the application hears about for the new roster.
  void announceRoster(const SessionPtr& session, bool repeat,
                      const std::set<std::string>& previousRoster,
                      const std::set<std::string>& currentRoster);
  // A repeated MESH acceptance as a new member rebuilds every peer connection.
  void restartMeshPeers(const SessionPtr& session, const nlohmann::json& payload, bool repeat);
  void announceJoinSuccess(const SessionPtr& session, const std::string& channelId);

  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
};

}  // namespace orvan
