// The call statistics the application reads: per session, the uplink, the
// downlink and one record per remote user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvan/stream_stats.h"

namespace orvan {

class ChannelSession;

// Producers write a session's stores and publish an immutable snapshot;
// readers copy from the snapshot without a lock.
//
// Threads: onPeerStats on the thread that delivers peer statistics (the
// WebRTC signaling thread); requestPeerStats on any thread; the getters
// free-threaded.
class ICallStatistics {
 public:
  virtual ~ICallStatistics() = default;

  // Asks every peer connection of the engine for one report.
  virtual void requestPeerStats() = 0;
  // Reads every GROUP controller's receive and uplink figures into its
  // session's stores (the call timer's thread).
  virtual void sampleGroupStats() = 0;
  // One peer connection's records: `inbound` received from the peer,
  // `outbound` sent to it. Stored in the peer-call session.
  virtual void onPeerStats(const std::string& peerId, const StreamStats& inbound,
                           const StreamStats& outbound) = 0;

  // An empty connection id reads "default"; an unknown connection, no
  // snapshot yet or an unknown user give an empty record.
  virtual StreamStats localStats(const std::string& connectionId) const = 0;
  virtual StreamStats remoteStats(const std::string& userId,
                                  const std::string& connectionId) const = 0;
  virtual StreamStats downlinkStats(const std::string& connectionId) const = 0;
};

}  // namespace orvan
