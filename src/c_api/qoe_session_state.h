// The QoE bookkeeping of one engine session: which connection feeds QoE (the
// first to join; on its leave the remaining connection whose id sorts first),
// what each join recorded, and the remote users seen per connection. The
// event bridge calls it from the engine's event thread; the join exports from
// the caller's. Free-threaded; no lock is held while the sink runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "c_api/qoe_call_sink.h"

namespace orvan::capi {

// Labels of the QoE reports, by the engine's reason values.
std::string QoeRemoteLeaveLabel(int32_t reason);
std::string QoeRemoteMediaLabel(int32_t reason);
// (code, label) of a local device failure.
std::pair<int32_t, std::string> QoeLocalVideoError(int32_t reason);
std::pair<int32_t, std::string> QoeLocalAudioError(int32_t reason);
// "ONE_TO_ONE" for 0, "GROUP" for 1, "MESH" for 2 (others: "ONE_TO_ONE").
std::string QoeCallTypeName(int32_t callType);

class QoeSessionState {
 public:
  explicit QoeSessionState(std::shared_ptr<IQoeCallSink> sink);

  IQoeCallSink& sink() { return *sink_; }

  // Join exports.
  void recordJoin(const std::string& connection, int32_t callType, const std::string& token);
  void beginJoin(const std::string& connection, const std::string& channelId,
                 const std::string& userId);
  void failJoin(const std::string& connection, int32_t code);

  bool isOwner(const std::string& connection) const;
  // The owner, in a call recorded as GROUP.
  bool ownsGroup(const std::string& connection) const;

  // Event hooks.
  void onJoinSuccess(const std::string& connection, const std::string& channelId,
                     const std::string& userId, int32_t elapsedMs);
  void onLeave(const std::string& connection);
  void onUserJoined(const std::string& connection, const std::string& userId);
  void onUserLeft(const std::string& connection, const std::string& userId, int32_t reason);

  // The connection that owns QoE (empty when none), its recorded call type
  // name and its remote users.
  struct OwnerView {
    std::string connection;
    std::string callType;
    std::vector<std::string> remoteUsers;
  };
  OwnerView ownerView() const;

  bool active() const { return active_.load(); }
  // The session is going: stops QoE with "USER_STOP" and shuts the sink down.
  void stop();

 private:
  struct JoinRecord {
    std::string callType;
    std::string appName;
  };
  struct Connection {
    std::string channelId;
    std::string userId;
    std::set<std::string> remoteUsers;
    std::string callType;
    std::string appName;
  };

  const std::shared_ptr<IQoeCallSink> sink_;
  mutable std::mutex mutex_;
  std::string owner_;
  std::map<std::string, Connection> connections_;
  std::map<std::string, JoinRecord> joins_;
  std::set<std::string> remoteUsers_;  // the owner's
  std::atomic<bool> active_{false};
};

}  // namespace orvan::capi
