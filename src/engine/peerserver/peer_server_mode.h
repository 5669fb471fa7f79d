// One-to-one calls through a peer server instead of a channel: signing in to
// the server, its peer list and presence, the call messages (offer, answer,
// ICE, bye) that set up and end a call, ringing and answering, hanging up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvan/interactive_engine.h"

namespace orvan {

class PcServerClient;

// A call runs over the peer holder keyed by the decimal text of the remote
// peer id and is attached to the session "default", which is in channel while
// the call lasts.
//
// Threads: the public operations may be called from any thread and only
// check and post to "engine_ctrl"; the rest runs on "engine_ctrl" (release on
// the releasing thread once "engine_ctrl" is shut down).
class IPeerServerMode {
 public:
  virtual ~IPeerServerMode() = default;

  // ---- public operations ----
  // 1 when the id is not 1 to 128 of a-z, A-Z, 0-9, "-" and "_"; else 0,
  // and the next connect uses it.
  virtual ErrorCode configure(const std::string& deviceId) = 0;
  // `caFile`: authorities trusted for https:// besides the system's.
  virtual void connect(const std::string& serverUrl, const std::string& deviceName,
                       const std::string& apiKey, const std::string& caFile) = 0;
  // Hangs up and signs out, so that the other peers see the device leave at
  // once (onPeerServerDisconnected follows the server's confirmation).
  virtual void disconnect() = 0;
  virtual void call(int32_t peerId, const ChannelMediaOptions& options) = 0;
  // Acts only on the ringing peer's pending offer.
  virtual void answer(int32_t peerId, bool accept) = 0;
  virtual void hangup() = 0;

  // ---- the peer coordinator's side ("engine_ctrl") ----
  // A client exists (signed in or not): peer connection states belong to the call.
  virtual bool hasClient() const = 0;
  // `peerId` is the decimal text of the active call's peer.
  virtual bool isCallPeer(const std::string& peerId) const = 0;
  // False when the message does not take the peer-server road (not signed
  // in); true when it did: sent when it belongs to the call, else dropped.
  virtual bool routeOffer(const std::string& peerId, const std::string& sdp) = 0;
  virtual bool routeAnswer(const std::string& peerId, const std::string& sdp) = 0;
  virtual bool routeIceCandidate(const std::string& peerId, const std::string& candidate,
                                 const std::string& sdpMid, int sdpMLineIndex) = 0;
  // The call's peer connection moved to `state` (reported to "default");
  // `ended` (failed or closed) hangs the call up.
  virtual void onCallConnectionState(const std::string& peerId, ConnectionState state,
                                     bool ended) = 0;
  // The call's peer connection stayed disconnected too long: error 400 and hang-up.
  virtual void onCallNotRecovered(const std::string& peerId) = 0;

  // ---- release: the call is forgotten and the client handed over, to be
  // closed by the caller ----
  virtual std::unique_ptr<PcServerClient> release() = 0;
};

}  // namespace orvan
